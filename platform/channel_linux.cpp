// Opening the ICMP sockets, and giving up privileges once they are open.
#include <netinet/in.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host_probe.h"
#include "linux.h"

namespace netchk::platform {
namespace {

// Owns a socket while it is being set up, and closes it if setting up fails.
class unique_fd {
 public:
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int open_socket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  // Started with a standard stream closed, we would get its number, and the
  // report would be written into the socket: move above them.
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = moved;
  }
  return fd;
}

// Datagram sockets: the kernel picks our identifier and delivers only replies
// that carry it. Errors about our requests come through the error queue.
bool setup_datagram(int fd, int domain, channel& ch) {
  const int on = 1;
  const bool v4 = domain == AF_INET;
  if (::setsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_RECVERR : IPV6_RECVERR, &on, sizeof on) != 0)
    return false;
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(domain);
  const socklen_t any_len = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // Binding to port 0 makes the kernel choose the identifier now, so we can read it back.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), any_len) != 0) return false;
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return false;
  const in_port_t port = v4 ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                            : reinterpret_cast<sockaddr_in6&>(bound).sin6_port;
  ch.id = ntohs(port);
  return true;
}

// Raw sockets see every ICMP packet the host receives: let through only the
// types that can answer or refuse an echo request.
bool setup_raw(int fd, int domain) {
  if (domain == AF_INET) {
    icmp_filter filter{};
    filter.data = ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED));
    return ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) == 0;
  }
  icmp6_filter filter{};
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
  ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &filter);
  ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &filter);
  return ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) == 0;
}

bool refused(int error) {
  return error == EACCES || error == EPERM || error == EPROTONOSUPPORT || error == EAFNOSUPPORT;
}

std::int32_t failure_for(int error) {
  if (error == EACCES || error == EPERM) return probe_not_permitted;
  // A family this kernel lacks cannot reach the host.
  if (error == EAFNOSUPPORT || error == EPROTONOSUPPORT) return probe_unreachable;
  return probe_system_error;
}

void open_channel(channel& ch, int domain, int protocol, std::uint16_t raw_id) {
  // Unprivileged ping sockets first: they need no capability where
  // net.ipv4.ping_group_range covers our group (IPv6 uses the same range).
  unique_fd fd(open_socket(domain, SOCK_DGRAM, protocol));
  if (fd.get() >= 0) {
    if (!setup_datagram(fd.get(), domain, ch)) {
      ch.failure = probe_system_error;
      return;
    }
    ch.fd = fd.release();
    return;
  }
  if (!refused(errno)) {
    ch.failure = probe_system_error;
    return;
  }
  fd.reset(open_socket(domain, SOCK_RAW, protocol));
  if (fd.get() < 0) {
    ch.failure = failure_for(errno);
    return;
  }
  if (!setup_raw(fd.get(), domain)) {
    ch.failure = probe_system_error;
    return;
  }
  ch.fd = fd.release();
  ch.raw = true;
  ch.id = raw_id;
}

// Setuid root or a file capability got us the sockets; nothing after needs them.
bool drop_privileges() {
  uid_t uid, euid, suid;
  gid_t gid, egid, sgid;
  if (::getresuid(&uid, &euid, &suid) != 0 || ::getresgid(&gid, &egid, &sgid) != 0) return false;
  // The group first: once the user id is given up, it could not be changed.
  if ((egid != gid || sgid != gid) && ::setresgid(gid, gid, gid) != 0) return false;
  if ((euid != uid || suid != uid) && ::setresuid(uid, uid, uid) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  // Empty permitted and effective sets; the ambient set follows the permitted one.
  return ::syscall(SYS_capset, &header, none) == 0;
}

}  // namespace

bool open_channels(channel& v4, channel& v6, std::uint16_t raw_id) {
  open_channel(v4, AF_INET, IPPROTO_ICMP, raw_id);
  open_channel(v6, AF_INET6, IPPROTO_ICMPV6, raw_id);
  return drop_privileges();
}

}  // namespace netchk::platform
