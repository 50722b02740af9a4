// take_fd PID: what another process of the same user gets when it asks for
// PID's descriptors with pidfd_getfd, as a program that wants a raw socket
// without the capability would. Prints "got fd N: TYPE" for the first it
// gets, or else "EPERM" where one of 0-63 was refused, or the error they gave.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: take_fd PID\n");
    return 2;
  }
  const long pidfd = ::syscall(SYS_pidfd_open, std::atoi(argv[1]), 0);
  if (pidfd < 0) {
    std::printf("pidfd_open: %s\n", std::strerror(errno));
    return 1;
  }
  int error = 0;
  for (int fd = 0; fd < 64; ++fd) {
    const long got = ::syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    if (got < 0) {
      if (error == 0 || errno == EPERM) error = errno;
      continue;
    }
    int type = 0;
    socklen_t length = sizeof type;
    const char* name = "not a socket";
    if (::getsockopt(static_cast<int>(got), SOL_SOCKET, SO_TYPE, &type, &length) == 0)
      name = type == SOCK_RAW ? "SOCK_RAW" : type == SOCK_DGRAM ? "SOCK_DGRAM" : "another socket";
    std::printf("got fd %d: %s\n", fd, name);
    return 0;
  }
  std::printf("%s\n", error == EPERM ? "EPERM" : std::strerror(error));
  return 0;
}
