// Opening the ICMP sockets, and giving up privileges once they are open.
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/icmp.h>  // and linux/if.h, for IFNAMSIZ
#include <netinet/icmp6.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "filter.h"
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// Whether a socket came on the number of a closed standard stream.
bool stream_closed = false;

int open_socket(int domain, int type, int protocol) {
  const int fd = ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  // It took the number of a closed standard stream: a report written there
  // would go out on the socket. Move it up; the numbers below are held once
  // privileges are gone. (A first socket numbered 3 or more shows all three
  // open, so most runs never look at them.)
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  stream_closed = true;
  return moved;
}

// The address a socket of `domain` binds to: `from` where it is of that family, else any, port 0.
socklen_t bind_address(int domain, const icmp::address* from, sockaddr_storage& out) {
  out = {};
  out.ss_family = static_cast<sa_family_t>(domain);
  const bool ours = from != nullptr && (from->fam == icmp::family::v4) == (domain == AF_INET);
  if (domain == AF_INET) {
    if (ours) std::memcpy(&reinterpret_cast<sockaddr_in&>(out).sin_addr, from->bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (ours) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(out);
    std::memcpy(&s6.sin6_addr, from->bytes.data(), 16);
    s6.sin6_scope_id = from->scope;
  }
  return sizeof(sockaddr_in6);
}

// Datagram sockets: the kernel delivers only replies that carry our identifier,
// the port the socket is bound to. Errors about our requests come through the
// error queue.
bool setup_datagram(int fd, int domain, channel& ch, const icmp::address* from) {
  const int on = 1;
  const bool v4 = domain == AF_INET;
  if (::setsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_RECVERR : IPV6_RECVERR, &on, sizeof on) != 0)
    return false;
  // Beside each error, the address it came to, so that one this machine sent
  // itself (its firewall's reject, a neighbour that did not answer) is told
  // apart from a router's. Without it, every error is taken for a router's.
  ::setsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_PKTINFO : IPV6_RECVPKTINFO, &on, sizeof on);
  // The kernel makes ping sockets with SO_REUSEADDR, and lets a second socket
  // bind to an identifier where both have it: then every reply and error goes
  // to the one bound last. Anyone in the group range who reads ours from
  // /proc/net/icmp could take them so. Without it on ours, that bind fails.
  const int off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) return false;
  // The kernel picks an identifier no other ping socket holds. A guessable
  // identifier costs nothing: the payload proves a reply ours.
  // Bound to the source asked for, where there is one: the requests leave from it.
  sockaddr_storage any{};
  const socklen_t any_len = bind_address(domain, from, any);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), any_len) != 0) return false;
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return false;
  ch.id = ntohs(v4 ? reinterpret_cast<sockaddr_in&>(bound).sin_port : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return true;
}

// Raw sockets: let through only the types that can answer or refuse an echo
// request. A kernel that refuses the type filter leaves the work to the socket
// filter and the checks in user space, which drop the same packets.
void setup_raw(int fd, int domain) {
  const icmp::family f = domain == AF_INET ? icmp::family::v4 : icmp::family::v6;
  if (f == icmp::family::v4) {
    icmp_filter filter{};
    filter.data = 1u << icmp::types_of(f).echo_reply;
    for (const std::uint8_t type : icmp::error_types(f)) filter.data |= 1u << type;
    filter.data = ~filter.data;  // the bits it sets are the types dropped
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
  } else {
    icmp6_filter filter{};
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(icmp::types_of(f).echo_reply, &filter);
    for (const std::uint8_t type : icmp::error_types(f)) ICMP6_FILTER_SETPASS(type, &filter);
    ::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  }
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

// Whether CAP_NET_RAW is ours to use: root, setuid root, or a file capability.
// The packages grant it permitted only: a file whose capability is also
// effective cannot even be run where the bounding set lacks it (a container
// with every capability dropped), so it is raised here, into the effective set
// where socket() looks for it, for as long as the sockets take to open.
bool may_open_raw() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  constexpr std::uint32_t net_raw = 1u << CAP_NET_RAW;
  if (::syscall(SYS_capget, &header, sets) != 0 || (sets[0].permitted & net_raw) == 0) return false;
  if ((sets[0].effective & net_raw) != 0) return true;
  sets[0].effective |= net_raw;
  return ::syscall(SYS_capset, &header, sets) == 0;
}

// Sends out of the interface asked for; what it sends is then read from it alone.
// The kernel cuts a longer name to IFNAMSIZ - 1 bytes, which may name another interface.
bool bind_device(int fd, const char* device) {
  if (device == nullptr) return true;
  const std::size_t length = std::strlen(device);
  return length < IFNAMSIZ &&
         ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(length + 1)) == 0;
}

// A source that cannot be had is this machine's fault: the channel stays closed.
bool source_fails(channel& ch, bool* source_refused) {
  ch.failure = probe_system_error;
  if (source_refused != nullptr) *source_refused = true;
  return true;
}

bool open_raw(channel& ch, int domain, int protocol, std::uint16_t raw_id, const source& from, bool* source_refused) {
  unique_fd fd(open_socket(domain, SOCK_RAW, protocol));
  if (fd.get() < 0) return false;
  setup_raw(fd.get(), domain);
  sockaddr_storage at;
  const socklen_t at_length = bind_address(domain, from.address, at);
  if (!bind_device(fd.get(), from.device) ||
      (from.address != nullptr && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), at_length) != 0))
    return source_fails(ch, source_refused);
  ch.fd = fd.release();
  ch.raw = true;
  ch.id = raw_id;
  return true;
}

void open_channel(channel& ch, int domain, int protocol, bool privileged, std::uint16_t raw_id, const source& from,
                  bool* source_refused) {
  // With the capability, a raw socket at once: asking for a ping socket first
  // would be refused where the group range leaves root out. (In a user
  // namespace the capability may not reach the network's: then on as below.)
  if (privileged && open_raw(ch, domain, protocol, raw_id, from, source_refused)) return;
  // Unprivileged ping sockets first: they need no capability where
  // net.ipv4.ping_group_range covers our group (IPv6 uses the same range).
  unique_fd fd(open_socket(domain, SOCK_DGRAM, protocol));
  if (fd.get() >= 0) {
    if (!bind_device(fd.get(), from.device)) {
      source_fails(ch, source_refused);
      return;
    }
    if (!setup_datagram(fd.get(), domain, ch, from.address)) {
      if (from.address != nullptr && (errno == EADDRNOTAVAIL || errno == EINVAL)) source_fails(ch, source_refused);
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
  if (!open_raw(ch, domain, protocol, raw_id, from, source_refused) && ch.failure == 0) ch.failure = failure_for(errno);
}

// The id a root run becomes once its sockets are open: the kernel's overflow
// id, nobody, which owns no file and holds no capability.
constexpr uid_t unprivileged_id = 65534;

// What a run started with.
struct start_ids {
  uid_t uid, euid, suid;
  gid_t gid, egid, sgid;
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3];
  // Root, setuid or setgid, or a capability: something to give up, which a
  // process of the user the run ends as must never take over.
  bool privileged() const {
    return uid == 0 || euid != uid || suid != uid || egid != gid || sgid != gid || caps[0].permitted != 0 ||
           caps[1].permitted != 0;
  }
  bool permits(int cap) const { return (caps[cap / 32].permitted & (1u << (cap % 32))) != 0; }
};

bool read_start(start_ids& ids) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::getresuid(&ids.uid, &ids.euid, &ids.suid) == 0 && ::getresgid(&ids.gid, &ids.egid, &ids.sgid) == 0 &&
         ::syscall(SYS_capget, &header, ids.caps) == 0;
}

bool set_caps(const __user_cap_data_struct (&sets)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, sets) == 0;
}

// What exec could still grant is bounded by the bounding set: empty it where
// CAP_SETPCAP allows. True once no capability is left in it, and where the run
// was never permitted CAP_SETPCAP (a container that kept CAP_NET_RAW alone):
// no-new-privs, which follows, leaves an exec nothing to gain from it.
bool empty_bounding_set(const start_ids& ids) {
  for (int cap = 0;; ++cap) {
    const int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) return errno == EINVAL && cap > 0;  // past the last one
    if (held == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno == EPERM && !ids.permits(CAP_SETPCAP);
  }
}

// Not dumpable, a process can be reached by no other of its user: not by
// ptrace, not by pidfd_getfd. But the kernel's check reads dumpable first and
// the capabilities after: one that read dumpable before this prctl and was
// then held up (a long interrupt, a preempted virtual processor) until after
// the drop would find the permitted set empty, and let the socket go. Each
// check holds the task lock from the one reading to the other, and getrlimit
// takes that lock as well: once it returns, every check begun before the
// prctl is over, having read the capability still held.
bool hide_from_own_user() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return true;
}

// Whether this user namespace forbids setgroups (an unprivileged one's
// creator wrote "deny"): its groups are the creator's, and stay.
bool setgroups_denied() {
  const int fd = ::open("/proc/self/setgroups", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n >= 4 && std::memcmp(text, "deny", 4) == 0;
}

// Whether a step of leaving root failed for a cause that lets the run stay
// uid 0: an id the user namespace does not map (EINVAL), or a root that was
// never permitted the capability the step needs (a container with every
// capability dropped). Any other failure is no reason to stay root.
bool may_stay_root(const start_ids& ids, int cap) {
  return errno == EINVAL || (errno == EPERM && !ids.permits(cap));
}

// A change of effective id makes the process dumpable anew, from
// fs.suid_dumpable: where that is 1, a process of the user the run ends as
// could take its sockets until it is hidden again. So the real and effective
// ids change first, the saved ones kept: while a saved id differs from its
// own, no process of that user passes the kernel's check. Then the process is
// hidden, and only then are the saved ids given up, which changes no effective id.
bool change_ids(uid_t uid, gid_t gid, const start_ids& ids) {
  const bool group = ids.gid != gid || ids.egid != gid || ids.sgid != gid;
  const bool user = ids.uid != uid || ids.euid != uid || ids.suid != uid;
  // The group first: once the user id is given up, it could not be changed.
  if (group && ::setresgid(gid, gid, static_cast<gid_t>(-1)) != 0) return false;
  if (user && ::setresuid(uid, uid, static_cast<uid_t>(-1)) != 0) return false;
  if ((group || user) && !hide_from_own_user()) return false;
  return (!group || ::setresgid(static_cast<gid_t>(-1), static_cast<gid_t>(-1), gid) == 0) &&
         (!user || ::setresuid(static_cast<uid_t>(-1), static_cast<uid_t>(-1), uid) == 0);
}

// A root run leaves uid 0 for good: a uid-0 process with no capability still
// owns every root file. Its bounding set stays: under no-new-privs, with every
// capability set empty and nobody's ids, it grants nothing, and emptying it
// costs a tenth of a run. False when it can neither leave nor, for a reason
// above, stay uid 0 with nothing to regain: then the bounding set must be
// emptied, for exec is all that uid 0 has left.
bool leave_root(const start_ids& ids) {
  if (::setgroups(0, nullptr) != 0 && !(errno == EPERM && (setgroups_denied() || !ids.permits(CAP_SETGID))))
    return false;
  // Whether the ids can change at all: an unmapped id or a root never
  // permitted CAP_SETGID fails the first step, before anything has changed.
  if (::setresgid(unprivileged_id, unprivileged_id, static_cast<gid_t>(-1)) != 0)
    return may_stay_root(ids, CAP_SETGID) && empty_bounding_set(ids);
  const bool stays = ::setresuid(unprivileged_id, unprivileged_id, static_cast<uid_t>(-1)) != 0;
  if (stays && !may_stay_root(ids, CAP_SETUID)) return false;
  // Hidden again before the saved ids go, as in change_ids.
  if (!hide_from_own_user() || ::setresgid(static_cast<gid_t>(-1), static_cast<gid_t>(-1), unprivileged_id) != 0)
    return false;
  return stays ? empty_bounding_set(ids) : ::setresuid(static_cast<uid_t>(-1), static_cast<uid_t>(-1), unprivileged_id) == 0;
}

// Root, setuid or setgid, or a capability got us the sockets; nothing after
// needs them, and nothing after may get them back. Every step that fails
// fails the run: it must not go on holding what it meant to give up.
bool drop_privileges(const start_ids& ids) {
  // The drop needs what the permitted set allows: a real uid 0 started with
  // another effective one has an empty effective set.
  __user_cap_data_struct raised[_LINUX_CAPABILITY_U32S_3];
  for (std::size_t i = 0; i < std::size(raised); ++i)
    raised[i] = {ids.caps[i].permitted, ids.caps[i].permitted, ids.caps[i].inheritable};
  if (ids.privileged() && !set_caps(raised)) return false;
  if (!(ids.uid == 0 ? leave_root(ids) : change_ids(ids.uid, ids.gid, ids))) return false;
  // Empty permitted, effective and inheritable sets; the ambient set follows them.
  const __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
  if (!set_caps(none)) return false;
  // No exec from here on gains anything: not a file's capability, not a setuid bit.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

}  // namespace

bool open_channels(channel& v4, channel& v6, bool want_v4, bool want_v6, std::uint16_t raw_id, const source& from,
                   bool* source_refused) {
  start_ids ids;
  if (!read_start(ids)) return false;
  // What was given up must not be taken over either, nor what is about to
  // be: a process of the same user could otherwise ptrace this one, or take
  // its raw socket with pidfd_getfd, at any moment from the socket's opening
  // to the drop. (A file or an ambient capability leaves the process
  // dumpable; root's was dumpable by root alone, who is gone after the drop.)
  if (ids.privileged() && !hide_from_own_user()) return false;
  const bool privileged = may_open_raw();
  // A family not asked for has no socket, and once privileges are gone it cannot have one.
  v4.failure = v6.failure = probe_system_error;
  if (want_v4) v4.failure = 0, open_channel(v4, AF_INET, IPPROTO_ICMP, privileged, raw_id, from, source_refused);
  if (want_v6) v6.failure = 0, open_channel(v6, AF_INET6, IPPROTO_ICMPV6, privileged, raw_id, from, source_refused);
  const bool dropped = drop_privileges(ids);
  // Before anything else opens a file: the resolver's socket must not take 1.
  if (stream_closed) hold_standard_streams();
  return dropped;
}

void open_nothing_more() {
  // Under AddressSanitizer the leak check at exit starts a thread and reads
  // /proc: the limits would fail it. (RLIMIT_FSIZE is left alone: a report
  // to a file past it would end the run with SIGXFSZ.)
  if (sanitized) return;
  // poll refuses more entries than RLIMIT_NOFILE: its two stay allowed, and
  // as 0 to 2 are always held (hold_standard_streams), no number is free below it.
  const rlimit two{2, 2}, none{0, 0};
  ::setrlimit(RLIMIT_NOFILE, &two);
  ::setrlimit(RLIMIT_NPROC, &none);
}

// A raw socket sees every ICMP packet the host receives. The kernel's filter
// keeps echo replies that carry our identifier and errors that quote a
// request with it; anything it cannot place goes on to the checks in user
// space. Without it a flood of other programs' replies or of forged errors
// would cost us CPU and crowd our reply out of the queue. Attaching it costs
// more than the rest of a check (the kernel compiles the program), and most
// checks never see a packet not theirs: so only once one comes.
void filter_foreign(channel& ch, icmp::family f) {
  if (!ch.raw || ch.filtered) return;
  ch.filtered = true;
  const icmp::filter_program program = icmp::foreign_filter(f, ch.id);
  if (program.size == 0) return;
  sock_fprog prog{static_cast<unsigned short>(program.size), const_cast<sock_filter*>(program.code.data())};
  // Without the filter we read and judge every packet: slower, not wrong.
  ::setsockopt(ch.fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

bool set_hops(const channel& ch, icmp::family f, int hops) {
  const bool v4 = f == icmp::family::v4;
  return ch.fd < 0 || ::setsockopt(ch.fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TTL : IPV6_UNICAST_HOPS, &hops,
                                   sizeof hops) == 0;
}

void report_errors(const channel& ch, icmp::family f, bool on) {
  // With IP_RECVERR off, an ICMP error about an unconnected ping socket sets
  // no pending error and is not queued; turning it off empties the queue. The
  // pending error an earlier one left is taken with SO_ERROR.
  const bool v4 = f == icmp::family::v4;
  const int value = on ? 1 : 0;
  ::setsockopt(ch.fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_RECVERR : IPV6_RECVERR, &value, sizeof value);
  if (!on) take_pending_error(ch);
}

void take_pending_error(const channel& ch) {
  int pending = 0;
  socklen_t length = sizeof pending;
  ::getsockopt(ch.fd, SOL_SOCKET, SO_ERROR, &pending, &length);
}

}  // namespace netchk::platform
