// check_netchk: the host probe as a monitoring plugin. Reads the options, asks
// the host a few times and writes one line: the state, what the host did, and
// performance data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>

#include "host_probe.h"

namespace netchk::plugin {

// The states a monitoring system reads from the exit status.
inline constexpr int state_ok = 0, state_warning = 1, state_critical = 2, state_unknown = 3;

// A threshold as -w and -c give it: a round-trip average and a share of requests lost.
struct threshold {
  std::int64_t rta_us;
  std::uint32_t pl;  // percent
};

// A pair of thresholds of one figure, in its own unit: microseconds for times, thousandths for MOS and score.
struct limits {
  std::int64_t warning = 0, critical = 0;
};

// The figures that decide a host's state. Given none of -R, -P, -J, -M, -S and
// -O, the round-trip average and the loss do, by -w and -c; given any, only those.
struct judged {
  bool rta = true, loss = true, jitter = false, mos = false, score = false, order = false;
};

// A voice line's quality as the E-model estimates it from a round trip, its jitter and
// the loss: R from 0 to 100 and the MOS it gives, from 1 to about 4.4, in thousandths.
struct voice {
  std::int64_t r = 0, mos = 0;
};
voice voice_of(std::int64_t rta_us, std::int64_t jitter_us, std::uint32_t lost, std::uint32_t requests);

// A check's hosts, in the order given: texts of the command line. It holds its
// own room, as a vector would, without the C++ library's share of a binary
// (its exceptions and their unwinder), which a plugin started for every check pays at each start.
class host_list {
 public:
  host_list() = default;
  host_list(std::initializer_list<const char*> hosts) { assign(hosts.begin(), hosts.size()); }
  host_list(const host_list& other) { assign(other.items_, other.size_); }
  host_list& operator=(const host_list& other) {
    if (this != &other) assign(other.items_, other.size_);
    return *this;
  }
  ~host_list() { std::free(items_); }
  bool push_back(const char* host);  // false when memory runs out
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* operator[](std::size_t i) const { return items_[i]; }
  const char* back() const { return items_[size_ - 1]; }
  const char* const* begin() const { return items_; }
  const char* const* end() const { return items_ + size_; }
  operator std::span<const char* const>() const { return {items_, size_}; }

 private:
  void assign(const char* const* from, std::size_t n);
  const char** items_ = nullptr;
  std::size_t size_ = 0, room_ = 0;
};

struct options {
  host_list hosts;                 // each checked, in the order given
  std::uint32_t min_alive = 0;     // -m: hosts that must be OK (0: every one counts)
  bool min_alive_given = false;
  families only = families::both;
  std::uint32_t packets = 5;
  threshold warning{200'000, 40}, critical{500'000, 80};
  judged judge;
  limits jitter, mos, score;     // -J, -M, -S; a MOS or score at or below its threshold reaches it
  std::uint32_t budget_s = 10;  // the whole check, lookup included
  int size = 56;                        // -b: data bytes a request
  int hops = 0;                         // -l: TTL or hop limit; 0 the system's
  const char* source = nullptr;         // -s: an address of this machine, or an interface
  std::uint32_t interval_us = 80'000;   // -i: the most between one request to an address and the next
  std::uint32_t spacing_us = 0;         // -I: between requests to one address and the next
  int verbose = 0;                      // -v, as many as given
  bool host_check = false;              // called as check_host: any answer of any host is enough
};

// What the command line asks for; `problem` and `detail` say what is wrong with it.
struct parsed {
  enum { check, help, version, usage } what = check;
  options o;
  const char* problem = nullptr;
  const char* detail = nullptr;  // the argument at fault, printed escaped
};
parsed parse(int argc, char** argv);

// How long the requests may be waited for: as long as the critical round trip
// allows each, after the last has gone, and never past the budget.
std::uint32_t wait_ms(const options& o);

// The whole check's time for the probe, the lookup included: the budget, less
// the time to start and write the line.
std::uint32_t probe_budget_ms(const options& o);

// The series the check asks for; host_series in the program, a script in tests.
using series_fn = void (*)(std::span<const char* const> hosts, const series_settings& settings,
                           std::span<series_result> results);

// The most bytes the line (or the help) can hold, so that it goes out in one write.
std::size_t longest_line(const parsed& p);

// The whole plugin: writes its line (more for help) and returns the state.
int run(const parsed& p, series_fn probe, std::FILE* out);

// The line for a check that the budget ended before it could say anything else.
void write_out_of_time(const options& o, std::FILE* out);

}  // namespace netchk::plugin
