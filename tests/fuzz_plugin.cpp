// libFuzzer target: whatever command line a monitoring system hands the
// plugin, and whatever the probe says, the plugin writes one line the system
// reads as meant: no control character, at most one '|' (where its
// performance data starts), a state of 0 to 3; only usage, help and -v say more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"

namespace {

netchk::series_result scripted;

// Every host answers as scripted, the first one alone with its reporter.
void probe(std::span<const char* const> hosts, const netchk::series_settings& s,
           std::span<netchk::series_result> results) {
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    netchk::series_result& r = results[h] = scripted;
    r.requests = s.rounds;
    if (r.answered > s.rounds) r.answered = s.rounds;
    if (r.result == netchk::probe_answered && r.answered == 0) r.answered = 1;
    if (r.jitter_count >= r.answered) r.jitter_count = r.answered > 0 ? r.answered - 1 : 0;
    if (h > 0) r.reported_by[0] = '\0';
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // The probe's answer from the first bytes, the command line from the rest, split at NUL.
  static constexpr std::int32_t results[] = {0, -2, -3, -4, -5, -6, -7};
  scripted = {};
  scripted.result = results[data[0] % std::size(results)];
  scripted.no_socket = data[1] & 1;
  scripted.answered = data[2];
  scripted.rtt_min_ns = scripted.rtt_max_ns = std::int64_t{data[3]} * 1'000'000;
  scripted.rtt_total_ns = scripted.rtt_min_ns * data[2];
  if (data[1] & 2) std::strcpy(scripted.reported_by, "192.0.2.1");
  // Jitter of up to the largest round trip, and replies out of order.
  if (data[1] & 4) {
    scripted.jitter_count = data[2];
    scripted.jitter_max_ns = scripted.rtt_max_ns;
    scripted.jitter_total_ns = scripted.rtt_total_ns / 2;
  }
  scripted.out_of_order = data[1] >> 4;
  std::vector<std::string> args{"check_netchk"};
  args.emplace_back();
  for (std::size_t i = 4; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&text, &length);
  const netchk::plugin::parsed p = netchk::plugin::parse(static_cast<int>(args.size()), argv.data());
  const int state = netchk::plugin::run(p, probe, out);
  std::fclose(out);
  const std::string line(text, length);
  std::free(text);
  if (state < 0 || state > 3 || length + 1 > netchk::plugin::longest_line(p)) std::abort();
  const std::size_t end = line.find('\n');
  if (end == std::string::npos) std::abort();
  const std::string first = line.substr(0, end);
  if (first.find('|') != first.rfind('|')) std::abort();
  for (unsigned char c : line)
    if ((c < 0x20 && c != '\n') || c == 0x7f) std::abort();
  // A check says one line (and what it asked, with -v); a usage error its problem and the usage's three.
  const std::size_t lines = static_cast<std::size_t>(std::count(line.begin(), line.end(), '\n'));
  const std::size_t check_lines = p.o.verbose > 0 ? 2 : 1;
  if ((p.what == netchk::plugin::parsed::check && lines != check_lines) ||
      (p.what == netchk::plugin::parsed::usage && lines != 4))
    std::abort();
  return 0;
}
