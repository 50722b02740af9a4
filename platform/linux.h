// What the Linux probe's files share with one another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

#include "packet.h"

namespace netchk::platform {

// One family's ICMP socket: a datagram ("ping") socket where the kernel allows it, else a raw one.
// It stays open until end_probe closes it, before the process ends.
struct channel {
  int fd = -1;
  bool raw = false;
  bool filtered = false;        // raw only: packets not about our identifier are dropped in the kernel
  bool stamped = false;         // arrivals carry the kernel's time stamp
  bool stamps_sends = false;    // each request's copy comes back on the error queue with the time it left
  std::uint16_t id = 0;         // the echo identifier our replies carry
  std::int32_t failure = 0;     // the probe result for this family when there is no socket
};

// Where requests leave from: an address of this machine (its family's channel is bound to
// it), or an interface (both are), or anywhere the routes say.
struct source {
  const icmp::address* address = nullptr;
  const char* device = nullptr;
};

// Opens the channels of the families asked for, then gives up every capability and raised id;
// false if that fails. Datagram channels get the identifier the kernel picks, raw ones raw_id.
// A source that cannot be bound to leaves no channel, and sets source_refused.
bool open_channels(channel& v4, channel& v6, bool want_v4, bool want_v6, std::uint16_t raw_id,
                   const source& from = {}, bool* source_refused = nullptr);

// Sets the TTL (IPv4) or hop limit (IPv6) of the requests ch sends; false where refused.
bool set_hops(const channel& ch, icmp::family f, int hops);

// Once a run's addresses are known it needs no new descriptor, process or thread: from
// then on none can be had (RLIMIT_NOFILE 2, below the numbers free, and RLIMIT_NPROC 0).
void open_nothing_more();

// Has the kernel drop, on a raw channel, packets that are not about our identifier.
void filter_foreign(channel& ch, icmp::family f);

// Where the judgements of what a channel received go: the call that waits for them.
class verdicts {
 public:
  virtual void apply(const icmp::judgement& j) = 0;
  virtual bool answered() const = 0;

 protected:
  ~verdicts() = default;
};

// One packet's worth of room, shared by sending and receiving.
std::span<std::uint8_t> packet_buffer();

// Reads up to `budget` packets that have arrived on ch, judges each and hands it on; stops at an
// answer. False when the socket cannot be read: receives failed again and again, nothing pending.
bool read_replies(channel& ch, icmp::family f, const icmp::ledger& sent, verdicts& out, int budget = 256);

// Reads up to `budget` of a channel's queued errors (a datagram channel's ICMP errors; any
// channel's looped requests, where it stamps sends), judges each and hands it on.
void read_errors(channel& ch, icmp::family f, const icmp::ledger& sent, verdicts& out, int budget = 64);

// Turns a datagram channel's ICMP error reports on or off. While they are off no ICMP error
// leaves a pending error that fails a send or a receive; turning them off drops the queue.
void report_errors(const channel& ch, icmp::family f, bool on);

// Takes the pending error an ICMP error left: one already on its way when the
// reports went off may still set it, once.
void take_pending_error(const channel& ch);

// Tries to send or receive with error reports off that a late ICMP error may still fail.
inline constexpr int tries_reports_off = 3;

// Has the kernel stamp each packet ch takes in with the time it arrived, which
// read_replies hands on: a round trip then runs to the reply's arrival, not to
// the moment a busy machine let the process read it.
void stamp_arrivals(channel& ch);

// Has the kernel hand back, on ch's error queue, a copy of each request it sends with the time the
// device took it, which read_errors hands on (verdict::left): a round trip then starts when the
// request left, not when a process that may be held up before its send read the clock. Off, it
// stops; where the kernel refuses, the time before the send stands in.
void stamp_sends(channel& ch, bool on);

// Has a stop and continue (SIGSTOP, Ctrl-Z) end the waits that follow, so they measure what is left.
void wake_on_continue();

// Nanoseconds on CLOCK_MONOTONIC.
std::int64_t now_ns();

// Nanoseconds on CLOCK_REALTIME, the clock of the kernel's arrival stamps.
std::int64_t wall_ns();

// A span of nanoseconds as the kernel's waits take it.
inline timespec to_timespec(std::int64_t ns) {
  return {static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The address of a plain IPv4 or IPv6 literal (inet_pton's forms), or nullptr; no lookup. Without
// route, an unscoped link-local one is left unscoped: the routing table is not asked.
const icmp::address* plain_literal(const char* host, bool route = true);

// An address as text, as inet_ntop writes it.
void address_text(const icmp::address& a, char (&out)[64]);

// The addresses of host, valid until resolve is next called; 0, or a probe result code.
std::int32_t resolve(const char* host, std::int64_t deadline_ns, std::span<const icmp::address>& out);

// The interface the kernel routes an IPv6 address through (for our own, the one that holds it), or 0.
std::uint32_t route_interface(const icmp::address& a);

}  // namespace netchk::platform
