#include "check.h"

#include <algorithm>
#include <cstring>

#include "host_text.h"

namespace netchk::plugin {
namespace {

constexpr int payload_size = 56;
constexpr std::uint32_t interval_ms = 80;      // between requests that get no answer, as check_icmp sends them
constexpr std::uint32_t max_packets = 100;
constexpr std::uint32_t max_budget_s = 86400;
constexpr std::uint32_t margin_ms = 100;       // of the budget, for starting and writing the line

constexpr char usage_line[] =
    "Usage: check_netchk [-4|-6] [-n PACKETS] [-w RTA,PL%] [-c RTA,PL%] [-t SECONDS] -H HOST\n";

constexpr char help_text[] =
    "check_netchk asks HOST with ICMP echo requests and reports, in one line, whether it answered,\n"
    "how fast and how many of its requests were lost, as a monitoring plugin: state OK, WARNING or\n"
    "CRITICAL for what the host did, UNKNOWN for a fault of this machine or of the command line.\n"
    "Only a reply that is really an answer to one of its requests counts.\n"
    "\n"
    " -H, --hostname=HOST     the host: an IPv4 or IPv6 address or a name (or the first argument)\n"
    " -4, -6                  ask only its IPv4, or only its IPv6, addresses\n"
    " -n, --packets=PACKETS   requests to send, 1 to 100 (5)\n"
    " -w, --warning=RTA,PL%   WARNING from this round-trip average or loss on (200.0,40%)\n"
    " -c, --critical=RTA,PL%  CRITICAL from this round-trip average or loss on (500.0,80%)\n"
    "                         RTA is in milliseconds, or ends in us, ms or s\n"
    " -t, --timeout=SECONDS   the whole check's budget, 1 to 86400: it ends by then with its line (10)\n"
    " -h, --help              this text\n"
    " -V, --version           the version\n";

// Digits only, no sign, within limit; false otherwise.
bool read_count(const char* text, std::uint32_t limit, std::uint32_t& value) {
  if (*text == '\0') return false;
  std::uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    if ((v = v * 10 + static_cast<std::uint64_t>(*text - '0')) > limit) return false;
  value = static_cast<std::uint32_t>(v);
  return *text == '\0';
}

// "RTA,PL%": a decimal round trip (ms, or with us, ms or s after it), then a whole percentage.
bool read_threshold(const char* text, threshold& t) {
  std::int64_t whole = 0, fraction = 0, scale = 1;
  const char* at = text;
  for (; *at >= '0' && *at <= '9'; ++at)
    if ((whole = whole * 10 + (*at - '0')) > 100'000'000) return false;
  if (at == text) return false;
  if (*at == '.') {
    const char* digits = ++at;
    for (; *at >= '0' && *at <= '9'; ++at)
      if (scale < 1'000'000) fraction = fraction * 10 + (*at - '0'), scale *= 10;
    if (at == digits) return false;
  }
  std::int64_t unit_us = 1000;
  if (std::strncmp(at, "us", 2) == 0) {
    unit_us = 1, at += 2;
  } else if (std::strncmp(at, "ms", 2) == 0) {
    at += 2;
  } else if (*at == 's') {
    unit_us = 1'000'000, ++at;
  }
  if (*at++ != ',') return false;
  t.rta_us = whole * unit_us + fraction * unit_us / scale;
  const char* percent = at;
  std::uint32_t pl = 0;
  while (*at >= '0' && *at <= '9') ++at;
  if (at == percent || (*at != '\0' && std::strcmp(at, "%") != 0)) return false;
  for (const char* d = percent; d != at; ++d)
    if ((pl = pl * 10 + static_cast<std::uint32_t>(*d - '0')) > 100) return false;
  t.pl = pl;
  return true;
}

// An option's name in its short and long forms, and whether it takes a value.
struct option_name {
  char letter;
  const char* name;
  bool takes_value;
};
constexpr option_name known[] = {
    {'H', "hostname", true}, {'n', "packets", true}, {'w', "warning", true}, {'c', "critical", true},
    {'t', "timeout", true},  {'h', "help", false},   {'V', "version", false}, {'4', nullptr, false},
    {'6', nullptr, false},
};

parsed refuse(parsed p, const char* problem, const char* detail) {
  p.what = parsed::usage;
  p.problem = problem;
  p.detail = detail;
  return p;
}

// Writes a duration of microseconds as milliseconds with three decimals.
void put_ms(std::FILE* out, std::int64_t us) {
  put_decimal(out, us / 1000);
  const char decimals[] = {'.', static_cast<char>('0' + us / 100 % 10), static_cast<char>('0' + us / 10 % 10),
                           static_cast<char>('0' + us % 10)};
  std::fwrite(decimals, 1, sizeof decimals, out);
}

void put_host(std::FILE* out, const char* host) { put_printable(out, host, '|'); }

// rta, pl, rtmin and rtmax, as check_icmp writes them, with bounds. Where nothing
// answered, no time was measured and none is written: not U, which writers of
// time series refuse, nor a made-up 0.
void put_perfdata(std::FILE* out, const options& o, const series_result& r, std::uint32_t lost_percent) {
  const auto put_time = [&](const char* label, std::int64_t ns, bool thresholds) {
    std::fputs(label, out);
    put_ms(out, (ns + 500) / 1000);
    std::fputs("ms;", out);
    if (thresholds) {
      put_ms(out, o.warning.rta_us);
      std::fputs(";", out);
      put_ms(out, o.critical.rta_us);
    } else {
      std::fputs(";", out);
    }
    std::fputs(";0;", out);
  };
  const auto put_loss = [&] {
    std::fputs("pl=", out);
    put_decimal(out, lost_percent);
    std::fputs("%;", out);
    put_decimal(out, o.warning.pl);
    std::fputs(";", out);
    put_decimal(out, o.critical.pl);
    std::fputs(";0;100", out);
  };
  std::fputs("|", out);
  if (r.answered == 0) return put_loss();
  put_time("rta=", r.rtt_total_ns / r.answered, true);
  std::fputs(" ", out);
  put_loss();
  std::fputs(" ", out);
  put_time("rtmin=", r.rtt_min_ns, false);
  std::fputs(" ", out);
  put_time("rtmax=", r.rtt_max_ns, false);
}

constexpr const char* state_names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

void put_state(std::FILE* out, int state) {
  std::fputs("NETCHK ", out);
  std::fputs(state_names[state], out);
  std::fputs(" - ", out);
}

// The state of the host's answers: the worse of what their average and their loss reach.
int state_of(const options& o, const series_result& r) {
  const std::int64_t lost = r.requests - r.answered;
  const std::int64_t rta_ns = r.rtt_total_ns / r.answered;
  const auto reaches = [&](const threshold& t) {
    return rta_ns >= t.rta_us * 1000 || lost * 100 >= std::int64_t{t.pl} * r.requests;
  };
  return reaches(o.critical) ? state_critical : reaches(o.warning) ? state_warning : state_ok;
}

}  // namespace

parsed parse(int argc, char** argv) {
  parsed p;
  const char* positional[2] = {nullptr, nullptr};
  int positionals = 0;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (options_end || arg[0] != '-' || arg[1] == '\0') {
      if (positionals == 2) return refuse(p, "one host only, and nothing after its seconds:", arg);
      positional[positionals++] = arg;
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      options_end = true;
      continue;
    }
    // -X, -XVALUE, --name, --name=VALUE, or a value in the next argument.
    const option_name* o = nullptr;
    const char* value = nullptr;
    if (arg[1] == '-') {
      const char* name = arg + 2;
      const char* equals = std::strchr(name, '=');
      const std::size_t length = equals != nullptr ? static_cast<std::size_t>(equals - name) : std::strlen(name);
      for (const option_name& k : known)
        if (k.name != nullptr && std::strlen(k.name) == length && std::strncmp(k.name, name, length) == 0) o = &k;
      if (o == nullptr || (equals != nullptr && !o->takes_value)) return refuse(p, "unknown option", arg);
      if (equals != nullptr) value = equals + 1;
    } else {
      for (const option_name& k : known)
        if (k.letter == arg[1]) o = &k;
      if (o == nullptr || (arg[2] != '\0' && !o->takes_value)) return refuse(p, "unknown option", arg);
      if (arg[2] != '\0') value = arg + 2;
    }
    if (o->takes_value && value == nullptr) {
      if (i + 1 == argc) return refuse(p, "a value is missing after", arg);
      value = argv[++i];
    }
    switch (o->letter) {
      case 'H':
        p.o.host = value;
        break;
      case 'n':
        if (!read_count(value, max_packets, p.o.packets) || p.o.packets == 0)
          return refuse(p, "-n takes a number of packets from 1 to 100, not", value);
        break;
      case 'w':
      case 'c':
        if (!read_threshold(value, o->letter == 'w' ? p.o.warning : p.o.critical))
          return refuse(p, o->letter == 'w' ? "-w takes RTA,PL% (as 200.0,40%), not" : "-c takes RTA,PL% (as 500.0,80%), not",
                        value);
        break;
      case 't':
        if (!read_count(value, max_budget_s, p.o.budget_s) || p.o.budget_s == 0)
          return refuse(p, "-t takes the check's seconds, from 1 to 86400, not", value);
        break;
      case 'h':
        p.what = parsed::help;
        return p;
      case 'V':
        p.what = parsed::version;
        return p;
      case '4':
        p.o.only = families::v4_only;
        break;
      case '6':
        p.o.only = families::v6_only;
        break;
    }
  }
  // Older definitions give the host first and netchk's seconds an attempt after
  // it: five attempts of those seconds were the most such a check could last.
  int next = 0;
  if (p.o.host == nullptr && positionals > 0) p.o.host = positional[next++];
  if (next < positionals) {
    std::uint32_t seconds = 0;
    if (!read_count(positional[next], max_budget_s / 5, seconds) || seconds == 0)
      return refuse(p, "after the host only an attempt's seconds (1 to 17280) may follow, not", positional[next]);
    p.o.budget_s = 5 * seconds;
  }
  // An empty host is a macro with nothing in it ($HOSTADDRESS$ unset): the command line's fault.
  if (p.o.host == nullptr || *p.o.host == '\0') return refuse(p, "no host given", nullptr);
  return p;
}

std::uint32_t probe_budget_ms(const options& o) {
  return static_cast<std::uint32_t>(std::uint64_t{o.budget_s} * 1000 - std::min<std::uint64_t>(margin_ms, o.budget_s * 500));
}

std::uint32_t wait_ms(const options& o) {
  const std::uint64_t critical_ms = static_cast<std::uint64_t>(o.critical.rta_us + 999) / 1000;
  const std::uint64_t wanted = std::uint64_t{o.packets} * interval_ms + (o.packets + 1) * critical_ms;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, probe_budget_ms(o)));
}

std::size_t longest_line(const parsed& p) {
  // Each byte of a host or argument at most four once escaped, beside the longest fixed text.
  const char* shown = p.what == parsed::check ? p.o.host : p.detail;
  return sizeof usage_line + sizeof help_text + 512 + (shown != nullptr ? 4 * std::strlen(shown) : 0);
}

void write_out_of_time(const options& o, std::FILE* out) {
  put_state(out, state_unknown);
  put_host(out, o.host);
  std::fputs(": no result within the check's ", out);
  put_decimal(out, o.budget_s);
  std::fputs(" s (-t)\n", out);
}

int run(const parsed& p, series_fn probe, std::FILE* out) {
  switch (p.what) {
    case parsed::help:
      std::fputs(usage_line, out);
      std::fputs(help_text, out);
      return state_unknown;
    case parsed::version:
      std::fputs("check_netchk " NETCHK_VERSION "\n", out);
      return state_unknown;
    case parsed::usage:
      put_state(out, state_unknown);
      std::fputs(p.problem, out);
      if (p.detail != nullptr) {
        std::fputs(" ", out);
        put_host(out, p.detail);
      }
      std::fputs("\n", out);
      std::fputs(usage_line, out);
      return state_unknown;
    case parsed::check:
      break;
  }
  const options& o = p.o;
  const series_result r = probe(o.host, payload_size, o.packets, o.only, interval_ms, wait_ms(o), probe_budget_ms(o));
  const std::uint32_t lost_percent = r.requests == 0 ? 100 : (r.requests - r.answered) * 100 / r.requests;
  int state = state_critical;
  bool asked = true;  // requests went out, and the performance data says what came of them
  switch (r.result) {
    case probe_answered:
      put_state(out, state = state_of(o, r));
      put_host(out, o.host);
      std::fputs(" answered: rta ", out);
      put_ms(out, (r.rtt_total_ns / r.answered + 500) / 1000);
      std::fputs(" ms, lost ", out);
      put_decimal(out, lost_percent);
      std::fputs("%", out);
      // An address of the host that answered nothing: a family that is down.
      if (r.silent[0] != '\0') {
        std::fputs(" (no reply from ", out);
        std::fputs(r.silent, out);
        if (r.also_silent > 0) {
          std::fputs(" and ", out);
          put_decimal(out, r.also_silent);
          std::fputs(" more", out);
        }
        std::fputs(")", out);
      }
      break;
    case probe_timed_out:
      put_state(out, state);
      put_host(out, o.host);
      std::fputs(" did not answer: ", out);
      put_decimal(out, r.requests);
      std::fputs(r.requests == 1 ? " request, no reply" : " requests, no reply", out);
      break;
    case probe_unreachable:
      put_state(out, state);
      put_host(out, o.host);
      std::fputs(" is unreachable, as ", out);
      if (r.reported_here) {
        std::fputs("this machine reported", out);
      } else if (r.reported_by[0] == '\0') {
        std::fputs("this machine's routes say", out);
      } else {
        std::fputs(r.reported_by, out);
        std::fputs(" reported", out);
      }
      break;
    case probe_unresolved:
      asked = false;
      put_state(out, state);
      put_host(out, o.host);
      std::fputs(o.only == families::both     ? ": no such host"
                 : o.only == families::v4_only ? ": no such host with an IPv4 address"
                                               : ": no such host with an IPv6 address",
                 out);
      break;
    case probe_lookup_failed:
      asked = false;
      put_state(out, state);
      put_host(out, o.host);
      std::fputs(": the name server failed, or did not answer in time; try again", out);
      break;
    case probe_not_permitted:
      asked = false;
      put_state(out, state = state_unknown);
      if (r.no_socket) {
        std::fputs("not permitted to send echo requests: grant check_netchk cap_net_raw "
                   "(setcap cap_net_raw=p) or let its group use ping sockets (net.ipv4.ping_group_range)",
                   out);
      } else {
        put_host(out, o.host);
        std::fputs(": this machine refused to send the request (a firewall rule or a prohibit route)", out);
      }
      break;
    default:
      asked = false;
      put_state(out, state = state_unknown);
      put_host(out, o.host);
      std::fputs(": the check failed on this machine (a system failure)", out);
      break;
  }
  if (asked) put_perfdata(out, o, r, lost_percent);
  std::fputs("\n", out);
  return state;
}

}  // namespace netchk::plugin
