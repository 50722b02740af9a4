// The host probe on Linux: one call sends an echo request to every address of
// the host and waits for the first reply that is really ours.
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <linux/errqueue.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_probe.h"
#include "linux.h"

namespace netchk {
namespace {

using icmp::address;
using icmp::family;
using platform::channel;

// What was sent lives for the whole process: replies to an earlier call's
// requests still count. The ledger is all zero until used: kept apart from the
// state, which is not all zero, it stays in .bss and costs no start-up.
icmp::ledger sent;

struct probe_state {
  channel v4, v6;
  bool opened = false;
  bool dropped = false;  // privileges given up; nothing is sent or read before
  channel& of(family f) { return f == family::v4 ? v4 : v6; }
};

// The run's secret payload, and the echo identifier of its raw sockets.
struct randomness {
  icmp::token secret;
  std::uint16_t raw_id;
};

randomness make_randomness() {
  randomness r{};
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof r)) return r;
  // Only a kernel without getrandom, or one not yet seeded, gets here: the
  // clock still keeps concurrent runs apart, though it is no secret.
  std::uint64_t x = static_cast<std::uint64_t>(platform::now_ns()) ^ static_cast<std::uint64_t>(::getpid()) << 32;
  for (std::size_t i = 0; i < sizeof r; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    reinterpret_cast<std::uint8_t*>(&r)[i] = static_cast<std::uint8_t>(x >> 56);
  }
  return r;
}

// Constant-initialised, so it costs nothing at start-up; filled in by the first
// call, with sockets of the families it needs: a plain literal's own, or both.
// The host text is the same for every call of a run, and so are the families.
probe_state the_state;

probe_state& state(const address* literal) {
  probe_state& s = the_state;
  if (!s.opened) {
    s.opened = true;
    const randomness r = make_randomness();
    sent.set_secret(r.secret);
    s.dropped = platform::open_channels(s.v4, s.v6, literal == nullptr || literal->fam == family::v4,
                                        literal == nullptr || literal->fam == family::v6, r.raw_id);
  }
  return s;
}

// One packet's worth, and more than the largest IPv4 datagram.
std::uint8_t packet_buffer[65536];

socklen_t to_sockaddr(const address& a, sockaddr_storage& out) {
  out = {};
  if (a.fam == family::v4) {
    auto& s = reinterpret_cast<sockaddr_in&>(out);
    s.sin_family = AF_INET;
    std::memcpy(&s.sin_addr, a.bytes.data(), 4);
    return sizeof s;
  }
  auto& s = reinterpret_cast<sockaddr_in6&>(out);
  s.sin6_family = AF_INET6;
  std::memcpy(&s.sin6_addr, a.bytes.data(), 16);
  s.sin6_scope_id = a.scope;
  return sizeof s;
}

address from_sockaddr(const sockaddr_storage& in) {
  address a;
  if (in.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(in);
    a.fam = family::v6;
    std::memcpy(a.bytes.data(), &s.sin6_addr, 16);
    a.scope = s.sin6_scope_id;
  } else {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in&>(in).sin_addr, 4);
  }
  return a;
}

// Room for one failure code per address of a call; nullptr when memory runs out.
std::int32_t* failure_slots(std::size_t n) {
  static std::int32_t few[16];
  static std::int32_t* many = nullptr;
  static std::size_t room = 0;
  if (n <= std::size(few)) return few;
  if (n > room) {
    void* grown = std::realloc(many, n * sizeof *many);
    if (grown == nullptr) return nullptr;
    many = static_cast<std::int32_t*>(grown);
    room = n;
  }
  return many;
}

// Which addresses an ICMP error that quoted our payload has proven
// unreachable. Routers send a couple of errors and then keep quiet for a
// while: a later attempt that hears nothing has learnt nothing new, and must
// not report silence over the proof. Kept for one list of addresses, the one
// the last call probed.
struct proofs {
  address* list = nullptr;
  std::uint8_t* proven = nullptr;
  std::size_t count = 0;

  // Starts over when the list is not the one the proofs are about; false when memory runs out.
  bool about(std::span<const address> targets) const {
    return targets.size() == count && std::equal(targets.begin(), targets.end(), list);
  }
  bool follow(std::span<const address> targets) {
    if (about(targets)) return true;
    std::free(list);
    std::free(proven);
    count = 0;
    list = static_cast<address*>(std::malloc(targets.size() * sizeof(address)));
    proven = static_cast<std::uint8_t*>(std::calloc(targets.size(), 1));
    if (list == nullptr || proven == nullptr) return false;
    std::copy(targets.begin(), targets.end(), list);
    count = targets.size();
    return true;
  }
};
proofs proof;

struct call {
  std::span<const address> targets;
  std::int32_t* failure = nullptr;  // per target: 0 while an answer may still come
  std::size_t failed = 0;           // how many targets have a failure
  bool answered = false;

  bool all_failed() const { return failed == targets.size(); }
  // At the deadline: unreachable when every address has failed now or been proven unreachable before.
  std::int32_t silence() const {
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (failure[i] == 0 && proof.proven[i] == 0) return probe_timed_out;
    return probe_unreachable;
  }
  void fail(std::size_t i, std::int32_t code) {
    if (code == 0 || failure[i] != 0) return;
    failure[i] = code;
    ++failed;
  }
  // Which target a request went to: this call's requests say so; an earlier
  // call's (a late reply) went to the same host text, so most likely to the
  // same place in the same list, and otherwise it is looked for.
  std::size_t target_of(const icmp::ledger::entry& request) const {
    if (request.call == sent.call()) return request.target;
    if (request.target < targets.size() && icmp::same_host(targets[request.target], request.to)) return request.target;
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (icmp::same_host(targets[i], request.to)) return i;
    return targets.size();
  }
  void apply(const icmp::judgement& j) {
    if (j.what == icmp::verdict::ignore) return;
    const std::size_t i = target_of(*j.request);
    if (i == targets.size()) return;
    if (j.what == icmp::verdict::answered) answered = true;
    if (j.what == icmp::verdict::unreachable) {
      fail(i, probe_unreachable);
      proof.proven[i] = 1;
    }
  }
};

std::int32_t send_request(probe_state& s, const address& to, std::size_t size, std::uint32_t target) {
  channel& ch = s.of(to.fam);
  if (ch.fd < 0) return ch.failure;
  const std::uint16_t seq = sent.record(to, size, target);
  const std::size_t length = icmp::build_echo_request(to.fam, ch.id, seq, sent.secret(), size, packet_buffer);
  sockaddr_storage dst;
  const socklen_t dst_length = to_sockaddr(to, dst);
  if (::sendto(ch.fd, packet_buffer, length, 0, reinterpret_cast<const sockaddr*>(&dst), dst_length) >= 0)
    return 0;
  switch (errno) {
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EINVAL:  // a blackhole route, or a link-local address on no link
      return probe_unreachable;
    case EACCES:  // a broadcast address, a prohibit route or a firewall's verdict
    case EPERM:
      return probe_not_permitted;
    case EAGAIN:  // a full queue loses the request as the network might: wait for it all the same
    case ENOBUFS:
    case EINTR:
      return 0;
    default:
      return probe_system_error;
  }
}

// Reads what has arrived, a bounded amount at a time so that a flood of
// unrelated packets cannot hold us past the deadline.
void read_replies(probe_state& s, family f, call& c, int budget = 256) {
  channel& ch = s.of(f);
  if (ch.fd < 0) return;
  for (; budget > 0 && !c.answered; --budget) {
    sockaddr_storage from{};
    iovec iov{packet_buffer, sizeof packet_buffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(ch.fd, &msg, 0);
    if (n < 0) {
      // A datagram socket also reports a pending ICMP error here, once; the
      // error queue says which request it was about.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;
    }
    const icmp::bytes data(packet_buffer, static_cast<std::size_t>(n));
    const icmp::event e = icmp::parse_packet(f, ch.raw && f == family::v4, data);
    const icmp::judgement j = icmp::judge(sent, ch.id, e, from_sockaddr(from));
    if (j.what == icmp::verdict::ignore) platform::filter_foreign(ch, f);
    c.apply(j);
  }
}

// Datagram sockets queue ICMP errors apart from the data, with a copy of the
// request they are about and the address it was sent to.
void read_errors(probe_state& s, family f, call& c) {
  channel& ch = s.of(f);
  if (ch.fd < 0 || ch.raw) return;
  for (int budget = 64; budget > 0; --budget) {
    sockaddr_storage to{};
    iovec iov{packet_buffer, sizeof packet_buffer};
    alignas(cmsghdr) std::uint8_t control[512];
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(ch.fd, &msg, MSG_ERRQUEUE);
    if (n < 0) return;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      const bool ours = f == family::v4 ? cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR
                                        : cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR;
      if (!ours || cm->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err err;
      std::memcpy(&err, CMSG_DATA(cm), sizeof err);
      if (err.ee_origin != (f == family::v4 ? SO_EE_ORIGIN_ICMP : SO_EE_ORIGIN_ICMP6)) continue;
      const address dest = from_sockaddr(to);
      const icmp::event e = icmp::parse_queued_error(f, err.ee_type, {packet_buffer, static_cast<std::size_t>(n)}, dest);
      c.apply(icmp::judge(sent, ch.id, e, dest));
    }
  }
}

void on_continue(int) {}

}  // namespace

namespace platform {

void wake_on_continue() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // A process stopped in a wait (SIGSTOP, Ctrl-Z) resumes it, when continued,
  // with the time it had left; with a handler the wait returns instead, and
  // the loop measures what is left against the deadline. Only a run that
  // waits needs it.
  struct sigaction continued {};
  continued.sa_handler = on_continue;
  continued.sa_flags = SA_RESTART;
  ::sigaction(SIGCONT, &continued, nullptr);
}

}  // namespace platform

std::int32_t host_probe(const char* host, int size, std::uint32_t* timeout_ms) {
  if (host == nullptr || timeout_ms == nullptr || size < 0 || static_cast<std::size_t>(size) > icmp::max_payload)
    return probe_system_error;
  // One deadline for the whole call, lookup included; 64 bits hold the whole
  // unsigned range of milliseconds in nanoseconds. A plain literal needs no
  // lookup, and its deadline is taken only when there is something to wait
  // for: the clock is not read at all when the reply is there at once.
  const std::int64_t timeout_ns = static_cast<std::int64_t>(*timeout_ms) * 1'000'000;
  const address* literal = platform::plain_literal(host);
  std::int64_t deadline = literal == nullptr ? platform::now_ns() + timeout_ns : 0;
  probe_state& s = state(literal);
  if (!s.dropped) return probe_system_error;
  if (s.v4.fd < 0 && s.v6.fd < 0)
    return s.v4.failure == probe_not_permitted || s.v6.failure == probe_not_permitted ? probe_not_permitted
           : literal != nullptr                                                    ? s.of(literal->fam).failure
                                                                                   : s.v4.failure;

  call c;
  if (literal != nullptr) {
    c.targets = {literal, 1};
  } else if (const std::int32_t rc = platform::resolve(host, deadline, c.targets); rc != 0) {
    return rc;
  }
  if ((c.failure = failure_slots(c.targets.size())) == nullptr || !sent.begin_call(c.targets.size()) ||
      !proof.follow(c.targets))
    return probe_system_error;
  std::fill_n(c.failure, c.targets.size(), 0);
  // Only the families the call has addresses of: a flood on the other one is none of its business.
  bool wanted[2] = {false, false};
  for (const address& a : c.targets) wanted[a.fam == family::v6] = true;
  // While the name was looked up nobody read the raw sockets: a flood of other
  // programs' packets may have filled their queues, where our reply would find
  // no room. Read what is there first (its first stranger has the kernel
  // filter the rest), a late answer to an earlier call included.
  if (literal == nullptr) {
    for (const family f : {family::v4, family::v6})
      if (wanted[f == family::v6] && s.of(f).raw) read_replies(s, f, c, 4096);
    if (c.answered) return probe_answered;
  }
  for (std::size_t i = 0; i < c.targets.size(); ++i)
    c.fail(i, send_request(s, c.targets[i], static_cast<std::size_t>(size), static_cast<std::uint32_t>(i)));

  pollfd fds[] = {{wanted[0] ? s.v4.fd : -1, POLLIN, 0}, {wanted[1] ? s.v6.fd : -1, POLLIN, 0}};
  for (;;) {
    // Replies first: on a live host ours is there already, and the error queue need not be read.
    for (const family f : {family::v4, family::v6})
      if (wanted[f == family::v6]) read_replies(s, f, c);
    if (c.answered) return probe_answered;
    for (const family f : {family::v4, family::v6})
      if (wanted[f == family::v6]) read_errors(s, f, c);
    // Every address refused: say so now rather than wait out the time-out.
    if (c.all_failed()) return c.failure[0];
    const std::int64_t now = platform::now_ns();
    if (deadline == 0) deadline = now + timeout_ns;
    const std::int64_t left = deadline - now;
    if (left <= 0) return c.silence();
    platform::wake_on_continue();
    // Whole milliseconds, rounded up so that we do not wake early and spin.
    // poll, not ppoll: glibc 2.36's fortified ppoll passes a 64-bit time_t's
    // timespec to the 32-bit call, which then reads a zero time-out.
    const std::int64_t ms = std::min<std::int64_t>((left + 999'999) / 1'000'000, INT_MAX);
    // Interrupted or woken by something unrelated, we loop against the same deadline.
    ::poll(fds, 2, static_cast<int>(ms));
  }
}

}  // namespace netchk
