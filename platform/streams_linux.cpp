// Keeping the standard descriptors standard.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "host_probe.h"

namespace netchk {

void hold_standard_streams() {
  // Started with one closed, the next file opened would get its number: a
  // socket of the resolver on 1, and our report would go to the name server.
  // One poll tells all three apart: a closed descriptor reports POLLNVAL.
  pollfd fds[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (::poll(fds, 3, 0) <= 0) return;
  for (const pollfd& p : fds) {
    if ((p.revents & POLLNVAL) == 0) continue;
    // open() takes the lowest free number, which is this one. In a root without
    // /dev, a handle on the root directory holds the number as well: writes to
    // it fail, as they would to a closed stream, and nothing else can take it.
    if (::open("/dev/null", O_RDWR) < 0) ::open("/", O_PATH);
  }
}

}  // namespace netchk
