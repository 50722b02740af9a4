#include <csignal>
#include <cstdio>

#include "host_probe.h"
#include "netchk.h"

int main(int argc, char** argv) {
  // A reader that went away must not kill us before the exit status is set.
  std::signal(SIGPIPE, SIG_IGN);
  // One line is all we write: a buffer of our own spares stdio its allocation.
  static char line[4096];
  std::setvbuf(stdout, line, _IOFBF, sizeof line);
  return netchk::run(argc, argv, netchk::host_probe, stdout);
}
