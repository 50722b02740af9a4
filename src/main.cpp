#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "host_probe.h"
#include "netchk.h"

int main(int argc, char** argv) {
  // A reader that went away must not kill us before the exit status is set.
  std::signal(SIGPIPE, SIG_IGN);
  // One line is all we write, in one write at exit, however long the host:
  // lines of runs sharing a file never interleave. A buffer of our own spares
  // stdio its allocation; a longer line gets one of its size, where memory allows.
  static char line[4096];
  const std::size_t size = netchk::longest_line(argc, argv);
  char* buffer = size <= sizeof line ? line : static_cast<char*>(std::malloc(size));
  if (buffer != nullptr) std::setvbuf(stdout, buffer, _IOFBF, buffer == line ? sizeof line : size);
  const int status = netchk::run(argc, argv, netchk::host_probe, stdout);
  netchk::end_probe();
  return status;
}
