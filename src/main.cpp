#include <csignal>
#include <cstdio>

#include "host_probe.h"
#include "netchk.h"

int main(int argc, char** argv) {
  // A reader that went away must not kill us before the exit status is set.
  std::signal(SIGPIPE, SIG_IGN);
  const netchk::line_out line(netchk::longest_line(argc, argv));
  const int status = netchk::run(argc, argv, netchk::host_probe, line.stream());
  netchk::end_probe();
  line.seal();
  line.send();
  return status;
}
