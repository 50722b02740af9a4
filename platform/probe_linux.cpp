// The host probe on Linux: one call sends an echo request to every address of
// the host and waits for the first reply that is really ours. How what comes
// back is read and judged: receive_linux.cpp.
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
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
  bool is_literal = false;
  address literal;       // a plain literal's address, its link asked once, after the drop
  bool sealed = false;   // nothing more to open: the addresses are known
  bool source_refused = false;  // the source asked for is no address or interface of this machine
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
// call, with sockets of the families it needs: its plain literals' own, or both
// where a name is among its hosts. The host texts are the same for every call
// of a run, and so are the families.
probe_state the_state;

probe_state& state(std::span<const char* const> hosts, families only, const char* source = nullptr) {
  probe_state& s = the_state;
  if (!s.opened) {
    s.opened = true;
    // The literals' families decide which sockets open; the link of an unscoped
    // link-local one, where the routing table must say, is asked only once
    // privileges are gone, as everything is that is not opening a socket.
    bool want_v4 = false, want_v6 = false;
    for (const char* host : hosts) {
      const address* literal = platform::plain_literal(host, false);
      want_v4 = want_v4 || literal == nullptr || literal->fam == family::v4;
      want_v6 = want_v6 || literal == nullptr || literal->fam == family::v6;
    }
    s.is_literal = platform::plain_literal(hosts[0], false) != nullptr;
    const randomness r = make_randomness();
    sent.set_secret(r.secret);
    // A source is an address where it reads as one, else an interface's name.
    platform::source from;
    address source_address;
    if (source != nullptr) {
      if (const address* a = platform::plain_literal(source, false); a != nullptr) {
        source_address = *a;
        from.address = &source_address;
      } else {
        from.device = source;
      }
    }
    s.dropped = platform::open_channels(s.v4, s.v6, want_v4 && only != families::v6_only,
                                        want_v6 && only != families::v4_only, r.raw_id, from, &s.source_refused);
    if (s.dropped && s.is_literal) s.literal = *platform::plain_literal(hosts[0]);
  }
  return s;
}

// Once the addresses are known, the rest of the run opens nothing and starts nothing.
void seal(probe_state& s) {
  if (s.sealed) return;
  s.sealed = true;
  platform::open_nothing_more();
}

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

// A series' rounds: round r's request to target i is the call's request r * targets + i.
// Every request counts, so that an address that does not answer (a family
// that is down) shows beside those that do.
struct round_book {
  std::uint32_t count = 0;    // 0: a call of one request an address
  std::uint32_t sent = 0;     // rounds sent so far
  std::uint32_t answered = 0;  // requests answered
  std::size_t open = 0;        // requests sent that an answer may still come to
  std::int64_t* sent_at = nullptr;    // when each round's first request went out
  std::int64_t* sent_wall = nullptr;  // the same on the clock of the kernel's stamps
  std::int64_t* open_in = nullptr;    // each round's open requests
  std::int64_t* rtt = nullptr;        // each request's round trip as read; -1 until answered, -2 never sent
  std::int64_t* arrived = nullptr;    // the kernel's stamp of each request's answer; 0 where none
  std::int64_t* left = nullptr;       // the kernel's stamp of each request's leaving; 0 where none
};

// One host of a call: its addresses are the call's targets from `begin` to `end`.
struct host_book {
  std::size_t begin = 0, end = 0;
  std::size_t failed = 0;           // how many of its addresses have a failure
  bool sent_any = false;            // a request to it went out
  std::int32_t failed_here = 0;     // a series' first refusal or failure of this machine's
  address reported_by;              // who proved an address unreachable, the first address's where it was
  bool reported = false;            // false: no ICMP error did, only this machine's routes
  bool reported_by_us = false;      // that error came from this machine's own stack
};

struct call final : platform::verdicts {
  std::span<const address> targets;
  std::int32_t* failure = nullptr;  // per target: 0 while an answer may still come
  std::size_t failed = 0;           // how many targets have a failure
  bool got_answer = false;
  round_book series;
  std::span<host_book> hosts;       // the hosts the targets are of, in order
  const std::uint32_t* host_of = nullptr;  // each target's host; nullptr: all are the first's
  bool stamps_sends = false;        // the kernel tells when each request left
  std::int64_t spacing_ns = 0;      // between one host's request and the next's in a round
  std::int64_t deadline = 0;        // when the wait for replies ends

  host_book& host(std::size_t i) const { return hosts[host_of != nullptr ? host_of[i] : 0]; }
  bool all_failed() const { return failed == targets.size(); }
  bool all_failed(const host_book& h) const { return h.failed == h.end - h.begin; }
  // At the deadline: unreachable when every address has failed now or been proven unreachable before.
  std::int32_t silence(const host_book& h) const {
    for (std::size_t i = h.begin; i < h.end; ++i)
      if (failure[i] == 0 && proof.proven[i] == 0) return probe_timed_out;
    return probe_unreachable;
  }
  void fail(std::size_t i, std::int32_t code) {
    host_book& h = host(i);
    const bool here = code == probe_not_permitted || code == probe_system_error;
    if (series.count != 0 && h.failed_here == 0 && here) {
      h.failed_here = code;
      // This machine's refusal or failure decides the host's answer: nothing more is waited for from it.
      for (std::size_t j = h.begin; j < h.end; ++j)
        if (j != i) fail(j, code);
    }
    if (code == 0 || failure[i] != 0) return;
    failure[i] = code;
    ++failed;
    ++h.failed;
    // No answer is waited for from a failed address; its requests stay lost.
    for (std::uint32_t r = 0; r < series.sent; ++r) close_request(r, i);
  }
  void close_request(std::uint32_t r, std::size_t i) {
    if (series.rtt[r * targets.size() + i] != -1) return;  // answered, or never sent
    --series.open_in[r];
    --series.open;
  }
  // Which target a request went to: this call's requests say so; an earlier
  // call's (a late reply) went to the same host text, so most likely to the
  // same place in the same list, and otherwise it is looked for.
  std::size_t target_of(const icmp::ledger::entry& request) const {
    if (series.count != 0) return request.call == sent.call() ? request.target % targets.size() : targets.size();
    if (request.call == sent.call()) return request.target;
    if (request.target < targets.size() && icmp::same_host(targets[request.target], request.to)) return request.target;
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (icmp::same_host(targets[i], request.to)) return i;
    return targets.size();
  }
  // A series reads on while a request sent may still be answered.
  bool answered() const override { return series.count == 0 ? got_answer : series.open == 0; }
  void apply(const icmp::judgement& j) override {
    if (j.what == icmp::verdict::ignore) return;
    const std::size_t i = target_of(*j.request);
    if (i == targets.size()) return;
    if (j.what == icmp::verdict::left) {
      if (series.count != 0 && j.request->target < series.sent * targets.size())
        series.left[j.request->target] = j.stamp_ns;
      return;
    }
    if (j.what == icmp::verdict::answered) {
      got_answer = true;
      if (series.count != 0) answer_request(j.request->target / targets.size(), i, j.stamp_ns);
    }
    if (j.what == icmp::verdict::unreachable) {
      // This machine's refusal, which the kernel gives a ping socket as an
      // error from itself and a raw one as a failed send: not the host's answer.
      if (j.refused_here) return fail(i, probe_not_permitted);
      // The host's first address's reporter where it has one: its failure is the one a host's answer reports.
      host_book& h = host(i);
      if (failure[i] == 0 && (!h.reported || i == h.begin)) h.reported_by = j.by, h.reported = true, h.reported_by_us = j.by_us;
      fail(i, probe_unreachable);
      proof.proven[i] = 1;
    }
  }
  void answer_request(std::size_t r, std::size_t i, std::int64_t received_wall) {
    const std::size_t q = r * targets.size() + i;
    if (r >= series.sent || series.rtt[q] != -1) return;  // a duplicate counts once
    if (failure[i] == 0) close_request(static_cast<std::uint32_t>(r), i);
    series.rtt[q] = platform::now_ns() - series.sent_at[r];
    series.arrived[q] = received_wall;
    ++series.answered;
  }
  // A request's round trip, from when it left to its answer's arrival, where
  // the kernel stamped them: a process held up (a busy machine, a stop) before
  // its send or its read takes the time it waits, and that is not the
  // network's. Else the clock read before the round's send, or at the read.
  // The request left after that clock was read; the answer came after it left
  // and before it was read: a stamp outside that (the wall clock set since) gives way.
  std::int64_t round_trip(std::size_t r, std::size_t q) const {
    const std::int64_t read = series.rtt[q], before = series.sent_wall[r];
    const std::int64_t arrived = series.arrived[q], left = series.left[q];
    const bool left_known = left != 0 && left >= before && left - before <= read;
    const bool arrived_known = arrived != 0 && arrived >= (left_known ? left : before) && arrived - before <= read;
    if (arrived_known) return arrived - (left_known ? left : before);
    return left_known ? read - (left - before) : read;
  }
};

// What a send that failed locally says of the address; 0 for a request lost as the network might lose it.
std::int32_t send_failure(int error) {
  switch (error) {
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

// Sends one request of call c; 0 when it went out (sent_any) or was lost as the network might lose it.
std::int32_t send_request(probe_state& s, const address& to, std::size_t size, std::uint32_t target, call& c,
                          bool& sent_any) {
  channel& ch = s.of(to.fam);
  if (ch.fd < 0) return ch.failure;
  const std::uint16_t seq = sent.record(to, size, target);
  sockaddr_storage dst;
  const socklen_t dst_length = to_sockaddr(to, dst);
  // Built anew for each send: reading errors uses the same buffer.
  const auto send = [&] {
    const std::span<std::uint8_t> packet = platform::packet_buffer();
    const std::size_t length = icmp::build_echo_request(to.fam, ch.id, seq, sent.secret(), size, packet);
    if (::sendto(ch.fd, packet.data(), length, 0, reinterpret_cast<const sockaddr*>(&dst), dst_length) < 0) return false;
    sent_any = true;
    return true;
  };
  if (send()) return 0;
  const int error = errno;
  // A datagram socket's send fails, sending nothing, with the pending error
  // that an ICMP error about its identifier left: anyone who read the
  // identifier from /proc/net/icmp can set it, so the errno proves nothing.
  // A firewall's verdict on the packet (EPERM) is the one failure no ICMP
  // error gives: it stands, as on a raw socket, and is not sent again. Any
  // other may be an ICMP error's: what is queued is judged as every error is,
  // and the request goes once more with error reports off, which no ICMP error
  // can fail. What fails it then is the local system's refusal.
  if (ch.raw || error == EPERM) return send_failure(error);
  platform::read_errors(ch, to.fam, sent, c, 1024);  // all it holds: turning reports off drops the rest
  platform::report_errors(ch, to.fam, false);
  bool again = send();
  int local = errno;
  // An error already on its way when the reports went off may still fail a
  // send, once: a failure that holds after its pending error is taken again
  // is the local system's. (A lost request and the firewall's EPERM stand.)
  for (int tries = platform::tries_reports_off - 1; !again && tries > 0 && local != EPERM && send_failure(local) != 0;
       --tries) {
    platform::take_pending_error(ch);
    again = send();
    local = errno;
  }
  platform::report_errors(ch, to.fam, true);
  return again ? 0 : send_failure(local);
}

void on_continue(int) {}

}  // namespace

namespace platform {

void wake_on_continue() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // A process stopped in a wait (SIGSTOP, Ctrl-Z) and continued restarts the
  // wait. Linux's poll restarts with its original end time, so the time
  // stopped counts; but ppoll restarts with the time it had left when it was
  // stopped, and poll is ppoll where the kernel has no poll call (arm64,
  // riscv64) and under qemu-user, which makes every poll a ppoll: there a
  // stopped attempt would last the time stopped longer. With a handler the
  // wait returns instead, and the loop measures what is left against the
  // deadline, on every machine alike. Only a run that waits needs it.
  struct sigaction continued {};
  continued.sa_handler = on_continue;
  continued.sa_flags = SA_RESTART;
  ::sigaction(SIGCONT, &continued, nullptr);
}

}  // namespace platform

void end_probe() {
  for (channel* ch : {&the_state.v4, &the_state.v6}) {
    if (ch->fd < 0) continue;
    ::close(ch->fd);
    ch->fd = -1;
  }
}

namespace {

// Room for n of T, kept for the next call; nullptr when memory runs out.
template <typename T>
struct room {
  T* items = nullptr;
  std::size_t size = 0;
  T* hold(std::size_t n) {
    if (n <= size) return items;
    void* grown = std::realloc(items, n * sizeof(T));
    if (grown == nullptr) return nullptr;
    items = static_cast<T*>(grown);
    size = n;
    return items;
  }
};
room<address> of_family;
room<std::int64_t> round_times;

// The addresses of the families asked for, in the order given.
std::span<const address> only_of(std::span<const address> all, families only) {
  if (only == families::both) return all;
  const family wanted = only == families::v4_only ? family::v4 : family::v6;
  address* kept = of_family.hold(all.size());
  if (kept == nullptr) return {};
  std::size_t n = 0;
  for (const address& a : all)
    if (a.fam == wanted) kept[n++] = a;
  return {kept, n};
}

// Only the families the call has addresses of: a flood on the other one is none of its business.
bool wants(const call& c, family f) {
  return std::any_of(c.targets.begin(), c.targets.end(), [f](const address& a) { return a.fam == f; });
}

constexpr std::int32_t ready = 1;

// What a call does before it sends: the sockets and the drop, the host's
// addresses of the families asked for, room for `per_address` requests to
// each, and what a lookup left unread. `ready` when it may send; else its result.
std::int32_t prepare(const char* host, families only, std::int64_t deadline, std::size_t per_address, call& c,
                     bool& no_socket) {
  probe_state& s = state({&host, 1}, only);
  if (!s.dropped) return probe_system_error;
  const address* literal = s.is_literal ? &s.literal : nullptr;
  // A literal of a family not asked for has no address to ask, and no socket was opened for it.
  if (literal != nullptr && only_of({literal, 1}, only).empty()) return probe_unresolved;
  if (s.v4.fd < 0 && s.v6.fd < 0) {
    no_socket = true;
    return s.v4.failure == probe_not_permitted || s.v6.failure == probe_not_permitted ? probe_not_permitted
           : literal != nullptr                                                    ? s.of(literal->fam).failure
                                                                                   : s.v4.failure;
  }
  if (literal != nullptr) {
    c.targets = {literal, 1};
  } else if (const std::int32_t rc = platform::resolve(host, deadline, c.targets); rc != 0) {
    // No such host is as definite an answer as its addresses; a lookup that
    // failed just now is asked again in the next call.
    if (rc == probe_unresolved) seal(s);
    return rc;
  }
  seal(s);
  const std::size_t all = c.targets.size();
  c.targets = only_of(c.targets, only);
  if (c.targets.empty()) return all == 0 || only == families::both ? probe_system_error : probe_unresolved;
  if ((c.failure = failure_slots(c.targets.size())) == nullptr || !sent.begin_call(c.targets.size() * per_address) ||
      !proof.follow(c.targets))
    return probe_system_error;
  std::fill_n(c.failure, c.targets.size(), 0);
  // While the name was looked up nobody read the raw sockets: a flood of other
  // programs' packets may have filled their queues, where our reply would find
  // no room. Read what is there first (its first stranger has the kernel
  // filter the rest), a late answer to an earlier call included.
  if (literal == nullptr)
    for (const family f : {family::v4, family::v6})
      if (s.of(f).raw && wants(c, f) && !platform::read_replies(s.of(f), f, sent, c, 4096)) return probe_system_error;
  return ready;
}

// Reads what has come for c: replies first, as on a live host ours is there
// already and the error queue need not be read, unless that queue tells when
// the requests left: then it first, so that a reply finds its request's time.
// False when a socket cannot be read.
bool take_in(call& c) {
  probe_state& s = the_state;
  const auto read_errors = [&] {
    for (const family f : {family::v4, family::v6})
      if (wants(c, f)) platform::read_errors(s.of(f), f, sent, c);
  };
  if (c.stamps_sends) read_errors();
  for (const family f : {family::v4, family::v6})
    if (wants(c, f) && !platform::read_replies(s.of(f), f, sent, c)) return false;
  if (!c.answered() && !c.stamps_sends) read_errors();
  return true;
}

// Waits, until `until` at most, for something to read on c's sockets.
void wait_for(const call& c, std::int64_t now, std::int64_t until) {
  pollfd fds[] = {{wants(c, family::v4) ? the_state.v4.fd : -1, POLLIN, 0},
                  {wants(c, family::v6) ? the_state.v6.fd : -1, POLLIN, 0}};
  platform::wake_on_continue();
  // Whole milliseconds, rounded up so that we do not wake early and spin.
  // poll, not ppoll: glibc 2.36's fortified ppoll passes a 64-bit time_t's
  // timespec to the 32-bit call, which then reads a zero time-out. A time
  // already past (the process was held up since `until` was chosen) waits not
  // at all: a negative time-out would wait for ever.
  const std::int64_t ms = std::clamp<std::int64_t>((until - now + 999'999) / 1'000'000, 0, INT_MAX);
  // Interrupted or woken by something unrelated, the caller loops against the same deadline.
  ::poll(fds, 2, static_cast<int>(ms));
}

// Silence from a host that was never asked, every request lost before it
// left this machine, is no answer of the host's.
std::int32_t heard_nothing(const call& c, const host_book& h) {
  const std::int32_t heard = c.silence(h);
  return heard == probe_timed_out && !h.sent_any ? probe_system_error : heard;
}

// How many looped copies of requests may wait on a socket's error queue, and
// the room they may take of what the socket may hold (208 KiB by default).
constexpr std::size_t looped_batch = 16, looped_room = 32 * 1024, looped_overhead = 1024;

void sends_to_all(call& c, std::size_t size, std::uint32_t first) {
  for (std::size_t i = 0; i < c.targets.size(); ++i) {
    // Requests to one host and the next go the spacing asked for apart. One
    // that would leave after the wait has ended is not sent, and not lost.
    if (c.spacing_ns > 0 && i > 0 && c.host_of != nullptr && c.host_of[i] != c.host_of[i - 1]) {
      if (platform::now_ns() + c.spacing_ns >= c.deadline) {
        const std::uint32_t r = first / static_cast<std::uint32_t>(c.targets.size());
        for (std::size_t j = i; j < c.targets.size(); ++j) {
          if (c.failure[j] == 0) c.close_request(r, j);
          c.series.rtt[first + j] = -2;
        }
        return;
      }
      const timespec gap = platform::to_timespec(c.spacing_ns);
      ::nanosleep(&gap, nullptr);
    }
    c.fail(i, send_request(the_state, c.targets[i], size, first + static_cast<std::uint32_t>(i), c, c.host(i).sent_any));
    if (c.stamps_sends && (i + 1) % looped_batch == 0)
      for (const family f : {family::v4, family::v6})
        if (wants(c, f)) platform::read_errors(the_state.of(f), f, sent, c);
  }
}

}  // namespace

std::int32_t host_probe(const char* host, int size, std::uint32_t* timeout_ms) {
  if (host == nullptr || timeout_ms == nullptr || size < 0 || static_cast<std::size_t>(size) > icmp::max_payload)
    return probe_system_error;
  // One deadline for the whole call, lookup included; 64 bits hold the whole
  // unsigned range of milliseconds in nanoseconds. A plain literal needs no
  // lookup, and its deadline is taken only when there is something to wait
  // for: the clock is not read at all when the reply is there at once.
  const std::int64_t timeout_ns = static_cast<std::int64_t>(*timeout_ms) * 1'000'000;
  const bool is_literal = the_state.opened ? the_state.is_literal : platform::plain_literal(host, false) != nullptr;
  std::int64_t deadline = is_literal ? 0 : platform::now_ns() + timeout_ns;
  call c;
  host_book one;
  c.hosts = {&one, 1};
  bool no_socket = false;
  if (const std::int32_t rc = prepare(host, families::both, deadline, 1, c, no_socket); rc != ready) return rc;
  one.end = c.targets.size();
  if (c.answered()) return probe_answered;
  sends_to_all(c, static_cast<std::size_t>(size), 0);
  for (;;) {
    if (!take_in(c)) return probe_system_error;
    if (c.answered()) return probe_answered;
    // Every address refused: say so now rather than wait out the time-out.
    if (c.all_failed()) return c.failure[0];
    const std::int64_t now = platform::now_ns();
    if (deadline == 0) deadline = now + timeout_ns;
    if (now >= deadline) return heard_nothing(c, one);
    wait_for(c, now, deadline);
  }
}

namespace {

room<address> series_targets;
room<std::uint32_t> series_host_of;
room<host_book> series_hosts;

// What a host had at the start of a series when it has no address to ask: no
// socket at all, no address of the families asked, or a lookup that failed.
// Otherwise its addresses go on the call's list (false when memory runs out).
bool add_host(probe_state& s, const char* host, families only, std::int64_t end, std::uint32_t index,
              std::size_t& n, series_result& out) {
  address literal_copy;
  const address* literal = platform::plain_literal(host);
  if (literal != nullptr) literal_copy = *literal, literal = &literal_copy;
  // A literal of a family not asked for has no address to ask, and no socket was opened for it.
  if (literal != nullptr && only_of({literal, 1}, only).empty()) return out.result = probe_unresolved, true;
  if (s.v4.fd < 0 && s.v6.fd < 0) {
    out.no_socket = true;
    out.result = s.v4.failure == probe_not_permitted || s.v6.failure == probe_not_permitted ? probe_not_permitted
                 : literal != nullptr                                                    ? s.of(literal->fam).failure
                                                                                         : s.v4.failure;
    return true;
  }
  std::span<const address> found;
  if (literal != nullptr) {
    found = {literal, 1};
  } else if (const std::int32_t rc = platform::resolve(host, end, found); rc != 0) {
    return out.result = rc, true;
  }
  const std::span<const address> kept = only_of(found, only);
  if (kept.empty()) return out.result = found.empty() || only == families::both ? probe_system_error : probe_unresolved, true;
  address* targets = series_targets.hold(n + kept.size());
  std::uint32_t* host_of = series_host_of.hold(n + kept.size());
  if (targets == nullptr || host_of == nullptr) return false;
  std::copy(kept.begin(), kept.end(), targets + n);
  std::fill_n(host_of + n, kept.size(), index);
  n += kept.size();
  return true;
}

}  // namespace

void host_series(std::span<const char* const> hosts, const series_settings& set, std::span<series_result> results) {
  for (series_result& r : results) r = {};
  if (hosts.empty() || results.size() < hosts.size() || set.rounds == 0 || set.size < 0 ||
      static_cast<std::size_t>(set.size) > icmp::max_payload)
    return;
  const std::uint32_t rounds = set.rounds;
  const int size = set.size;
  // The lookups may take the whole budget; the replies' wait starts with the rounds.
  const std::int64_t end = platform::now_ns() + static_cast<std::int64_t>(set.budget_ms) * 1'000'000;
  const std::int64_t interval_ns = static_cast<std::int64_t>(set.interval_us) * 1'000;
  probe_state& s = state(hosts, set.only, set.source);
  if (s.source_refused) {
    for (series_result& r : results) r.source_refused = true;
    return;
  }
  if (!s.dropped) return;
  host_book* books = series_hosts.hold(hosts.size());
  if (books == nullptr) return;
  // Every host's addresses, one list, in the order given; a host without any has its answer already.
  std::size_t n = 0;
  bool looked_up = false;
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    books[h] = {};
    books[h].begin = n;
    looked_up = looked_up || platform::plain_literal(hosts[h], false) == nullptr;
    if (!add_host(s, hosts[h], set.only, end, static_cast<std::uint32_t>(h), n, results[h])) return;
    books[h].end = n;
  }
  // A series is the run's call: once its addresses are known it opens nothing more.
  seal(s);
  if (n == 0) return;
  call c;
  c.targets = {series_targets.items, n};
  c.hosts = {books, hosts.size()};
  c.host_of = series_host_of.items;
  if ((c.failure = failure_slots(n)) == nullptr || !sent.begin_call(n * rounds) || !proof.follow(c.targets)) return;
  std::fill_n(c.failure, n, 0);
  // While the names were looked up nobody read the raw sockets: a flood of other
  // programs' packets may have filled their queues, where our reply would find
  // no room. Read what is there first (its first stranger has the kernel
  // filter the rest), a late answer to an earlier call included.
  if (looked_up)
    for (const family f : {family::v4, family::v6})
      if (s.of(f).raw && wants(c, f) && !platform::read_replies(s.of(f), f, sent, c, 4096)) return;
  const std::int64_t deadline =
      std::min(end, platform::now_ns() + static_cast<std::int64_t>(set.timeout_ms) * 1'000'000);
  c.deadline = deadline;
  c.spacing_ns = static_cast<std::int64_t>(set.spacing_us) * 1'000;
  for (const family f : {family::v4, family::v6})
    if (set.hops > 0 && wants(c, f) && !platform::set_hops(s.of(f), f, set.hops)) return;
  const std::size_t requests = n * rounds;
  std::int64_t* times = round_times.hold(3 * std::size_t{rounds} + 3 * requests);
  if (times == nullptr) return;
  c.series = {rounds, 0, 0, 0, times, times + rounds, times + 2 * std::size_t{rounds}, times + 3 * std::size_t{rounds},
              times + 3 * std::size_t{rounds} + requests, times + 3 * std::size_t{rounds} + 2 * requests};
  std::fill_n(c.series.rtt, requests, -1);
  std::fill_n(c.series.left, requests, 0);
  // A looped request waits on the error queue until it is read, in the room the socket has
  // for what it receives: the copies are read every `looped_batch` sends, so that they leave
  // ample room for the replies however many addresses there are; longer requests go unstamped.
  const bool stamp_sends = looped_batch * (static_cast<std::size_t>(size) + looped_overhead) <= looped_room;
  for (const family f : {family::v4, family::v6}) {
    if (!wants(c, f)) continue;
    platform::stamp_arrivals(the_state.of(f));
    platform::stamp_sends(the_state.of(f), stamp_sends);
    c.stamps_sends = c.stamps_sends || the_state.of(f).stamps_sends;
  }
  bool readable = true;
  round_book& r = c.series;
  // Whether the last round sent has nothing more to wait for.
  const auto last_done = [&] { return r.open_in[r.sent - 1] == 0; };
  for (std::int64_t now = platform::now_ns();; now = platform::now_ns()) {
    // The next round goes once the last is answered or its interval is over.
    if (r.sent < r.count && (r.sent == 0 || last_done() || now >= r.sent_at[r.sent - 1] + interval_ns)) {
      r.sent_at[r.sent] = now;
      r.sent_wall[r.sent] = platform::wall_ns();
      r.open_in[r.sent] = static_cast<std::int64_t>(n - c.failed);
      r.open += n - c.failed;
      ++r.sent;
      sends_to_all(c, static_cast<std::size_t>(size), (r.sent - 1) * static_cast<std::uint32_t>(n));
    }
    if (!(readable = take_in(c)) || (r.sent == r.count && r.open == 0) || c.all_failed() ||
        (set.first_answer_ends && r.answered > 0))
      break;
    now = platform::now_ns();
    if (now >= deadline) break;
    if (r.sent < r.count && last_done()) continue;  // answered: the next round goes at once
    wait_for(c, now, r.sent < r.count ? std::min(deadline, r.sent_at[r.sent - 1] + interval_ns) : deadline);
  }
  // A request's copy is queued before its answer can come, but may have been queued after
  // the queue was last read: what is there now is all there will be.
  const auto unstamped = [&] {
    for (std::size_t q = 0; q < std::size_t{r.sent} * n; ++q)
      if (r.rtt[q] >= 0 && r.left[q] == 0) return true;
    return false;
  };
  if (c.stamps_sends && readable && unstamped())
    for (const family f : {family::v4, family::v6})
      if (wants(c, f)) platform::read_errors(the_state.of(f), f, sent, c);
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    const host_book& b = books[h];
    series_result& out = results[h];
    if (b.end == b.begin) continue;
    for (std::uint32_t k = 0; k < r.sent; ++k)
      for (std::size_t i = b.begin; i < b.end; ++i) out.requests += r.rtt[k * n + i] != -2;
    // The spacing between hosts left no time to ask it: no answer of the host's.
    if (out.requests == 0) {
      out.result = probe_system_error;
      out.unasked = true;
      continue;
    }
    // This machine's refusal or failure, whichever round it met, says nothing of the host.
    if (b.failed_here != 0) {
      out.result = b.failed_here;
      continue;
    }
    out.rtt_min_ns = out.jitter_min_ns = INT64_MAX;
    for (std::size_t i = b.begin; i < b.end; ++i) {
      bool heard = false;
      std::int64_t previous = 0;
      for (std::uint32_t k = 0; k < r.sent; ++k) {
        if (r.rtt[k * n + i] < 0) continue;
        const std::int64_t t = c.round_trip(k, k * n + i);
        if (heard) {
          const std::int64_t d = t > previous ? t - previous : previous - t;
          ++out.jitter_count;
          out.jitter_min_ns = std::min(out.jitter_min_ns, d);
          out.jitter_max_ns = std::max(out.jitter_max_ns, d);
          out.jitter_total_ns += d;
        }
        previous = t;
        heard = true;
        ++out.answered;
        out.rtt_min_ns = std::min(out.rtt_min_ns, t);
        out.rtt_max_ns = std::max(out.rtt_max_ns, t);
        out.rtt_total_ns += t;
      }
      // The address's answers are read from one socket, in the order they came: an answer
      // read after the one to a later request came out of order.
      std::int64_t earliest_later = INT64_MAX;
      for (std::uint32_t k = r.sent; k-- > 0;) {
        if (r.rtt[k * n + i] < 0) continue;
        const std::int64_t read_at = r.sent_at[k] + r.rtt[k * n + i];
        out.out_of_order += read_at > earliest_later;
        earliest_later = std::min(earliest_later, read_at);
      }
      if (heard) continue;
      if (out.silent[0] == '\0') {
        platform::address_text(c.targets[i], out.silent);
      } else {
        ++out.also_silent;
      }
    }
    if (out.jitter_count == 0) out.jitter_min_ns = 0;
    if (out.answered > 0) {
      out.result = probe_answered;
      continue;
    }
    out.rtt_min_ns = 0;
    out.silent[0] = '\0', out.also_silent = 0;
    out.result = !readable ? probe_system_error : c.all_failed(b) ? c.failure[b.begin] : heard_nothing(c, b);
    if (out.result == probe_unreachable && b.reported && !b.reported_by_us)
      platform::address_text(b.reported_by, out.reported_by);
    out.reported_here = out.result == probe_unreachable && b.reported && b.reported_by_us;
  }
}

}  // namespace netchk
