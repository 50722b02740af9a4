// The host probe: ICMP echo to every address of a host, counting only replies
// that are really ours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace netchk {

// Result codes. -1 is never returned: it stays the command's usage error.
inline constexpr std::int32_t probe_answered = 0;
inline constexpr std::int32_t probe_timed_out = -2;       // the host was asked and did not answer in time
inline constexpr std::int32_t probe_unresolved = -3;      // the host text names no address
inline constexpr std::int32_t probe_unreachable = -4;     // the host or its network is unreachable
inline constexpr std::int32_t probe_not_permitted = -5;   // no socket may send echo requests
inline constexpr std::int32_t probe_system_error = -6;    // any other failure
inline constexpr std::int32_t probe_lookup_failed = -7;   // the name could not be resolved just now, or in time

// Opens /dev/null on any closed standard descriptor, so nothing opened later takes its number.
// The probe calls it when its first socket shows one closed.
void hold_standard_streams();

// The one line a run writes: held in memory until it is whole, then written to
// standard output in one call, so that lines of runs sharing a file never
// interleave, and again where a signal interrupted that call.
class line_out {
 public:
  explicit line_out(std::size_t longest);  // room for the longest line the run can write
  line_out(const line_out&) = delete;
  line_out& operator=(const line_out&) = delete;
  ~line_out();
  std::FILE* stream() const;  // where the line goes: the memory, or stdout where none was to be had
  void send() const;          // writes what the stream holds; safe in a signal handler once flushed
  void seal() const;          // flushes it, so that send needs nothing of stdio

 private:
  char small_[4096];
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_ = nullptr;
};

// Sends `size` payload bytes to each address of `host`, waits up to *timeout_ms for our reply.
std::int32_t host_probe(const char* host, int size, std::uint32_t* timeout_ms);

// Which addresses of a host a series asks.
enum class families : std::uint8_t { both, v4_only, v6_only };

// What a series heard from one host. Times run from each request's leaving to its reply's
// arrival, as the kernel stamped them, or else from the clock read before the send, or to the reading.
struct series_result {
  std::int32_t result = probe_system_error;  // probe_answered when any round was; else as host_probe says, and a
                                             // refusal or failure of this machine's whichever round it met
  bool no_socket = false;                    // probe_not_permitted: no socket at all, not a refused send
  std::uint32_t requests = 0;                // requests sent, one a round to each address: one never sent is not lost
  std::uint32_t answered = 0;                // requests answered
  std::int64_t rtt_min_ns = 0, rtt_max_ns = 0, rtt_total_ns = 0;
  // Jitter: how much each answered request's round trip differs from the one before it to the
  // same address (lost requests between them skipped).
  std::uint32_t jitter_count = 0;            // such differences; none below two answers from one address
  std::int64_t jitter_min_ns = 0, jitter_max_ns = 0, jitter_total_ns = 0;
  std::uint32_t out_of_order = 0;            // answers read after the answer to a later request to their address
  char reported_by[64] = "";                 // probe_unreachable: who said so, an address; empty for this machine
  bool reported_here = false;                // probe_unreachable: this machine's own stack said so (no neighbour)
  char silent[64] = "";                      // probe_answered: an address that answered none of its requests
  std::uint32_t also_silent = 0;             // how many more did the same
  bool source_refused = false;               // probe_system_error: the source is no address or interface here
  bool unasked = false;                      // probe_system_error: no request went before the wait ended
};

// What a series asks of its hosts.
struct series_settings {
  int size = 56;                    // payload bytes a request
  std::uint32_t rounds = 5;
  families only = families::both;
  std::uint32_t interval_us = 80'000;   // the next round goes when the last is answered, or after this
  std::uint32_t spacing_us = 0;         // between one address's request and the next's, in a round
  std::uint32_t timeout_ms = 0;     // the replies' wait, from the first round on
  std::uint32_t budget_ms = 0;      // the whole call, the lookups included
  int hops = 0;                     // the requests' TTL (IPv4) or hop limit (IPv6); 0: the system's
  const char* source = nullptr;     // an address of this machine to send from, or an interface's name
  bool first_answer_ends = false;   // a host check: the first answer, from any host, ends the series
};

// Asks every host at once: `rounds` rounds of requests, one to each address of each host a
// round, the next when the last is answered or `interval_us` has passed; waits for them at
// most timeout_ms from the first round on, and takes at most budget_ms in all, the lookups
// included (one after another, in the order given). What hosts[i] did goes to results[i].
// A run makes one series: once its addresses are known it opens nothing more.
void host_series(std::span<const char* const> hosts, const series_settings& settings,
                 std::span<series_result> results);

// Closes the probe's sockets. A process that ends drops its memory before its
// descriptors, and in between any process of its user may take them.
void end_probe();

}  // namespace netchk
