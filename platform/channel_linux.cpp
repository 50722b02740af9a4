// Opening the ICMP sockets, and giving up privileges once they are open.
#include <netinet/in.h>

#include <cerrno>
#include <linux/capability.h>
#include <linux/filter.h>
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
  return ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

// Datagram sockets: the kernel delivers only replies that carry our identifier,
// the port the socket is bound to. Errors about our requests come through the
// error queue.
bool setup_datagram(int fd, int domain, channel& ch, id_choices ids) {
  const int on = 1;
  const bool v4 = domain == AF_INET;
  if (::setsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_RECVERR : IPV6_RECVERR, &on, sizeof on) != 0)
    return false;
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(domain);
  const socklen_t any_len = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  in_port_t& port = v4 ? reinterpret_cast<sockaddr_in&>(any).sin_port : reinterpret_cast<sockaddr_in6&>(any).sin6_port;
  // The kernel hands identifiers out in order, which lets anyone guess ours:
  // bind a random one, another if it is taken by a concurrent run.
  for (const std::uint16_t id : ids) {
    if (id == 0) continue;  // port 0 asks the kernel to choose
    port = htons(id);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), any_len) == 0) {
      ch.id = id;
      return true;
    }
    if (errno != EADDRINUSE) return false;
  }
  port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), any_len) != 0) return false;
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return false;
  ch.id = ntohs(v4 ? reinterpret_cast<sockaddr_in&>(bound).sin_port : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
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

void open_channel(channel& ch, int domain, int protocol, id_choices ids) {
  // Unprivileged ping sockets first: they need no capability where
  // net.ipv4.ping_group_range covers our group (IPv6 uses the same range).
  unique_fd fd(open_socket(domain, SOCK_DGRAM, protocol));
  if (fd.get() >= 0) {
    if (!setup_datagram(fd.get(), domain, ch, ids)) {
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
  ch.id = ids[0];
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

bool open_channels(channel& v4, channel& v6, id_choices ids) {
  open_channel(v4, AF_INET, IPPROTO_ICMP, ids);
  open_channel(v6, AF_INET6, IPPROTO_ICMPV6, ids);
  return drop_privileges();
}

// A raw socket wakes for every echo reply this host receives, and a flood of
// other programs' replies would cost us CPU and crowd ours out of the queue.
// The program is attached when the first foreign packet arrives, not up front,
// as most checks never see one and attaching costs start-up time.
void filter_foreign(channel& ch, icmp::family f) {
  if (!ch.raw || ch.filtered) return;
  ch.filtered = true;
  const bool v4 = f == icmp::family::v4;
  const std::uint32_t echo_reply = v4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY;
  const std::uint32_t unreachable = v4 ? ICMP_DEST_UNREACH : ICMP6_DST_UNREACH;
  const std::uint32_t time_exceeded = v4 ? ICMP_TIME_EXCEEDED : ICMP6_TIME_EXCEEDED;
  // X is where ICMP starts: IPv4 raw sockets see the IP header, IPv6 ones do not.
  const sock_filter icmp_start = v4 ? sock_filter BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0)
                                    : sock_filter BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 0);
  sock_filter program[] = {
      icmp_start,
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                  // the type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, echo_reply, 0, 2),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                  // an echo reply's identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ch.id, 2, 3),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unreachable, 1, 0),  // errors are matched to a request later
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, time_exceeded, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),                  // keep
      BPF_STMT(BPF_RET | BPF_K, 0),                           // drop
  };
  const sock_fprog prog{static_cast<unsigned short>(std::size(program)), program};
  // Without the filter we read and judge every packet, as before: slower, not wrong.
  ::setsockopt(ch.fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

}  // namespace netchk::platform
