// Preloaded into netchk by the tests: the kernel refuses the ICMP type filter
// on raw sockets, as some kernels and sandboxes do. Everything else goes on
// to the C library.
#include <netinet/in.h>  // first: the kernel's headers then leave its types alone

#include <dlfcn.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  if ((level == SOL_RAW && name == ICMP_FILTER) || (level == IPPROTO_ICMPV6 && name == ICMP6_FILTER)) {
    errno = ENOPROTOOPT;
    return -1;
  }
  using real_fn = int (*)(int, int, int, const void*, socklen_t);
  static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "setsockopt"));
  return real(fd, level, name, value, length);
}
