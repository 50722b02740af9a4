#include "check.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <arpa/inet.h>

#include "host_text.h"

namespace netchk::plugin {
namespace {

constexpr std::uint32_t min_size = 16;         // a request's data must carry our whole secret, to prove replies ours
constexpr std::uint32_t max_size = 65507;
constexpr std::uint32_t max_interval_us = 60'000'000;
constexpr std::uint32_t max_packets = 100;
constexpr std::uint32_t max_budget_s = 86400;
constexpr std::uint32_t max_hosts = 10000;
constexpr std::uint32_t margin_ms = 100;       // of the budget, for starting and writing the line

constexpr char usage_line[] =
    "Usage: check_netchk [-4|-6] [-n PACKETS] [-w RTA,PL%] [-c RTA,PL%] [-m HOSTS] [-t SECONDS]\n"
    "                    [-R RTA,RTA] [-P PL%,PL%] [-J TIME,TIME] [-M MOS,MOS] [-S SCORE,SCORE] [-O]\n"
    "                    [-b BYTES] [-l TTL] [-s SOURCE] [-i INTERVAL] [-I INTERVAL] [-v] -H HOST [HOST...]\n";

constexpr char help_text[] =
    "check_netchk asks HOST with ICMP echo requests and reports, in one line, whether it answered,\n"
    "how fast and how many of its requests were lost, as a monitoring plugin: state OK, WARNING or\n"
    "CRITICAL for what the host did, UNKNOWN for a fault of this machine or of the command line.\n"
    "Only a reply that is really an answer to one of its requests counts.\n"
    "\n"
    " -H, --hostname=HOST     a host: an IPv4 or IPv6 address or a name; more may follow, each\n"
    "                         after -H or as an argument of its own, all asked at once\n"
    " -4, -6                  ask only its IPv4, or only its IPv6, addresses\n"
    " -n, --packets=PACKETS   requests to send, 1 to 100 (5)\n"
    " -w, --warning=RTA,PL%   WARNING from this round-trip average or loss on (200.0,40%)\n"
    " -c, --critical=RTA,PL%  CRITICAL from this round-trip average or loss on (500.0,80%)\n"
    "                         RTA is in milliseconds, or ends in us, ms or s\n"
    " -R, --rta=W,C           judge the round-trip average: WARNING from W, CRITICAL from C\n"
    " -P, --loss=W%,C%        judge the loss\n"
    " -J, --jitter=W,C        judge the jitter: how much a round trip differs from the one before\n"
    " -M, --mos=W,C           judge the MOS a voice call would have, 1 to 4.4: WARNING at W or below,\n"
    "                         CRITICAL at C or below\n"
    " -S, --score=W,C         judge the score, R of the E-model, 0 to 100, as -M\n"
    " -O, --out-of-order      CRITICAL where a reply comes after the reply to a later request\n"
    "                         Given any of -R, -P, -J, -M, -S and -O, only those judge the state;\n"
    "                         given none, -w and -c do; a host that answers nothing is CRITICAL\n"
    " -m, --min-alive=HOSTS   OK when this many hosts are OK, WARNING when this many are at\n"
    "                         least WARNING, whatever the others did (every host counts)\n"
    " -t, --timeout=SECONDS   the whole check's budget, 1 to 86400: it ends by then with its line (10)\n"
    " -b, --bytes=BYTES       data bytes a request, 16 to 65507 (56)\n"
    " -l, --ttl=TTL           the requests' TTL or hop limit, 1 to 255 (the system's)\n"
    " -s, --source=SOURCE     send from this address of this machine (and ask only its family),\n"
    "                         or out of this interface\n"
    " -i, --interval=TIME     the most between one request to a host and the next (80ms)\n"
    " -I, --host-interval=TIME  between requests to one host and the next, in a round (0)\n"
    "                         TIME is in milliseconds, or ends in us, ms or s\n"
    " -v, --verbose           a second line with what the check asked\n"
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

// A decimal time, in milliseconds or with us, ms or s after it, as check_icmp reads its times;
// at is left after it. False where there is none.
bool read_time(const char*& at, std::int64_t& us) {
  std::int64_t whole = 0, fraction = 0, scale = 1;
  const char* start = at;
  for (; *at >= '0' && *at <= '9'; ++at)
    if ((whole = whole * 10 + (*at - '0')) > 100'000'000) return false;
  if (at == start) return false;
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
  us = whole * unit_us + fraction * unit_us / scale;
  return true;
}

// A whole percentage up to 100, a '%' after it or not; at is left after it.
bool read_percent(const char*& at, std::uint32_t& pl) {
  const char* start = at;
  std::uint32_t v = 0;
  for (; *at >= '0' && *at <= '9'; ++at)
    if ((v = v * 10 + static_cast<std::uint32_t>(*at - '0')) > 100) return false;
  if (at == start) return false;
  if (*at == '%') ++at;
  pl = v;
  return true;
}

// A decimal up to `limit` thousandths, in thousandths (decimals past the third dropped); at is left after it.
bool read_thousandths(const char*& at, std::int64_t limit, std::int64_t& value) {
  const char* start = at;
  std::int64_t whole = 0, fraction = 0, scale = 1;
  for (; *at >= '0' && *at <= '9'; ++at)
    if ((whole = whole * 10 + (*at - '0')) * 1000 > limit) return false;
  if (at == start) return false;
  if (*at == '.') {
    const char* digits = ++at;
    for (; *at >= '0' && *at <= '9'; ++at)
      if (scale < 1000) fraction = fraction * 10 + (*at - '0'), scale *= 10;
    if (at == digits) return false;
  }
  value = whole * 1000 + fraction * 1000 / scale;
  return value <= limit;
}

// "RTA,PL%": a decimal round trip (ms, or with us, ms or s after it), then a whole percentage.
bool read_threshold(const char* text, threshold& t) {
  const char* at = text;
  return read_time(at, t.rta_us) && *at++ == ',' && read_percent(at, t.pl) && *at == '\0';
}

// "W,C": two values, each as `read` reads it, and nothing after them.
template <class value, class reader>
bool read_pair(const char* text, value& warning, value& critical, reader read) {
  const char* at = text;
  return read(at, warning) && *at++ == ',' && read(at, critical) && *at == '\0';
}

// An option's name in its short and long forms, and whether it takes a value.
struct option_name {
  char letter;
  const char* name;
  bool takes_value;
};
constexpr option_name known[] = {
    {'H', "hostname", true}, {'n', "packets", true}, {'w', "warning", true}, {'c', "critical", true},
    {'m', "min-alive", true}, {'b', "bytes", true}, {'l', "ttl", true}, {'s', "source", true},
    {'i', "interval", true}, {'I', "host-interval", true}, {'v', "verbose", false},
    {'t', "timeout", true},  {'h', "help", false},   {'V', "version", false}, {'4', nullptr, false},
    {'6', nullptr, false},   {'R', "rta", true},     {'P', "loss", true},     {'J', "jitter", true},
    {'M', "mos", true},      {'S', "score", true},   {'O', "out-of-order", false},
};

parsed refuse(parsed p, const char* problem, const char* detail) {
  p.what = parsed::usage;
  p.problem = problem;
  p.detail = detail;
  return p;
}

// Writes thousandths as a decimal with three places: microseconds as milliseconds, a MOS, a score.
void put_thousandths(std::FILE* out, std::int64_t n) {
  put_decimal(out, n / 1000);
  const char decimals[] = {'.', static_cast<char>('0' + n / 100 % 10), static_cast<char>('0' + n / 10 % 10),
                           static_cast<char>('0' + n % 10)};
  std::fwrite(decimals, 1, sizeof decimals, out);
}

void put_host(std::FILE* out, const char* host) { put_printable(out, host, '|'); }

// A performance-data label: the host's text before `name` where the check has
// several hosts, as check_icmp labels them. A label may hold neither '=' nor a
// single quote, and is quoted where it holds a blank.
void put_label(std::FILE* out, const char* host, const char* name) {
  if (host == nullptr) return (void)std::fputs(name, out);
  const bool quoted = std::strpbrk(host, " \t") != nullptr;
  if (quoted) std::fputs("'", out);
  for (const char* c = host; *c != '\0';) {
    // Escaped as in the line, one character at a time; '=' and a quote become '_'.
    const text_char ch = next_char(reinterpret_cast<const unsigned char*>(c), std::strlen(c));
    if (!ch.control && (*c == '=' || *c == '\'')) {
      std::fputs("_", out);
    } else {
      char one[5] = {};
      std::memcpy(one, c, std::min<std::size_t>(ch.length, 4));
      put_printable(out, one, '|');
    }
    c += ch.length;
  }
  if (quoted) std::fputs("'", out);
  std::fputs(name, out);
}

// A performance datum of thousandths (microseconds as milliseconds where `unit` is "ms"), with
// thresholds where they judge it, and its bounds. A figure for which lower is
// worse has thresholds of the range form that says so: "4.000:" alerts below 4.
void put_datum(std::FILE* out, const char* label, const char* name, std::int64_t value, const char* unit,
               const limits* thresholds, const char* bounds, bool lower_is_worse = false) {
  put_label(out, label, name);
  put_thousandths(out, value);
  std::fputs(unit, out);
  std::fputs(";", out);
  if (thresholds != nullptr) {
    put_thousandths(out, thresholds->warning);
    std::fputs(lower_is_worse ? ":;" : ";", out);
    put_thousandths(out, thresholds->critical);
    if (lower_is_worse) std::fputs(":", out);
  } else {
    std::fputs(";", out);
  }
  std::fputs(bounds, out);
}

// A round trip's performance datum in milliseconds, with the RTA thresholds where asked, and its bound.
void put_time_datum(std::FILE* out, const options& o, const char* label, const char* name, std::int64_t us,
                    bool thresholds) {
  const limits rta{o.warning.rta_us, o.critical.rta_us};
  put_datum(out, label, name, us, "ms", thresholds ? &rta : nullptr, ";0;");
}

std::int64_t rounded_us(std::int64_t ns) { return (ns + 500) / 1000; }

// The host's jitter, the mean of its differences; -1 where it has none (fewer than two answers from an address).
std::int64_t jitter_us(const series_result& r) {
  return r.jitter_count == 0 ? -1 : rounded_us(r.jitter_total_ns / r.jitter_count);
}

voice voice_from(const series_result& r) {
  const std::int64_t rta = r.answered == 0 ? 0 : rounded_us(r.rtt_total_ns / r.answered);
  return voice_of(rta, std::max<std::int64_t>(jitter_us(r), 0), r.requests - r.answered, r.requests);
}

// rta, pl, rtmax and rtmin, in check_icmp's order, with bounds. Where nothing
// answered, no time was measured and none is written: not U, which writers of
// time series refuse, nor a made-up 0. Then the jitter's, MOS's and score's,
// where they judge the state: the MOS and score of a host that answered
// nothing are those of a line that loses everything.
void put_perfdata(std::FILE* out, const options& o, const char* label, const series_result& r,
                  std::uint32_t lost_percent) {
  const auto put_time = [&](const char* name, std::int64_t ns, bool thresholds) {
    put_time_datum(out, o, label, name, rounded_us(ns), thresholds);
  };
  const auto put_loss = [&] {
    put_label(out, label, "pl=");
    put_decimal(out, lost_percent);
    std::fputs("%;", out);
    if (o.judge.loss) {
      put_decimal(out, o.warning.pl);
      std::fputs(";", out);
      put_decimal(out, o.critical.pl);
    } else {
      std::fputs(";", out);
    }
    std::fputs(";0;100", out);
  };
  if (r.answered > 0) {
    put_time("rta=", r.rtt_total_ns / r.answered, o.judge.rta);
    std::fputs(" ", out);
  }
  put_loss();
  if (r.answered > 0) {
    std::fputs(" ", out);
    put_time("rtmax=", r.rtt_max_ns, false);
    std::fputs(" ", out);
    put_time("rtmin=", r.rtt_min_ns, false);
  }
  if (o.judge.jitter && r.jitter_count > 0) {
    std::fputs(" ", out);
    put_datum(out, label, "jitter_avg=", jitter_us(r), "ms", &o.jitter, ";0;");
    std::fputs(" ", out);
    put_datum(out, label, "jitter_max=", rounded_us(r.jitter_max_ns), "ms", nullptr, ";0;");
    std::fputs(" ", out);
    put_datum(out, label, "jitter_min=", rounded_us(r.jitter_min_ns), "ms", nullptr, ";0;");
  }
  const voice v = voice_from(r);
  if (o.judge.mos) {
    std::fputs(" ", out);
    put_datum(out, label, "mos=", v.mos, "", &o.mos, ";0;5", true);
  }
  if (o.judge.score) {
    std::fputs(" ", out);
    put_datum(out, label, "score=", v.r, "", &o.score, ";0;100", true);
  }
}

constexpr const char* state_names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

void put_state(std::FILE* out, int state) {
  std::fputs("NETCHK ", out);
  std::fputs(state_names[state], out);
  std::fputs(" - ", out);
}

// The state of the host's answers: the worst that the figures judging it reach. A
// round trip, loss or jitter reaches a threshold at or above it; a MOS or score at or below.
// A reply out of order where -O asks, and a jitter asked for that the answers
// cannot give (fewer than two from any address), are CRITICAL.
int state_of(const options& o, const series_result& r) {
  const std::int64_t lost = r.requests - r.answered;
  const std::int64_t rta_ns = r.rtt_total_ns / r.answered;
  const voice v = voice_from(r);
  const auto reaches = [&](const threshold& t, bool critical) {
    const auto pick = [&](const limits& l) { return critical ? l.critical : l.warning; };
    return (o.judge.rta && rta_ns >= t.rta_us * 1000) || (o.judge.loss && lost * 100 >= std::int64_t{t.pl} * r.requests) ||
           (o.judge.jitter && jitter_us(r) >= pick(o.jitter)) || (o.judge.mos && v.mos <= pick(o.mos)) ||
           (o.judge.score && v.r <= pick(o.score));
  };
  if ((o.judge.order && r.out_of_order > 0) || (o.judge.jitter && r.jitter_count == 0)) return state_critical;
  return reaches(o.critical, true) ? state_critical : reaches(o.warning, false) ? state_warning : state_ok;
}

}  // namespace

// The E-model's simplified form for a call over this path: the delay that counts
// is the round trip with twice its jitter and 10 ms for the codec. R falls from
// 93.2 by a fortieth of that delay below 160 ms, beyond it by a tenth of what
// passes 120 ms, and by 2.5 for each percent lost. R is worked in millionths,
// so that every machine gets the same figures.
voice voice_of(std::int64_t rta_us, std::int64_t jitter_us, std::uint32_t lost, std::uint32_t requests) {
  const std::int64_t effective_us = rta_us + 2 * jitter_us + 10'000;
  std::int64_t r = effective_us < 160'000 ? 93'200'000 - effective_us * 25 : 93'200'000 - (effective_us - 120'000) * 100;
  r -= requests == 0 ? 250'000'000 : std::int64_t{250'000'000} * lost / requests;
  r = std::clamp<std::int64_t>(r, 0, 100'000'000);
  const double x = static_cast<double>(r) / 1e6;
  // The curve dips below 1 for the lowest R, where no call can be worse than 1.
  const double mos = std::max(1.0, 1 + 0.035 * x + 7e-6 * x * (x - 60) * (100 - x));
  return {(r + 500) / 1000, static_cast<std::int64_t>(mos * 1000 + 0.5)};
}

bool host_list::push_back(const char* host) {
  if (size_ == room_) {
    const std::size_t room = room_ == 0 ? 8 : 2 * room_;
    void* grown = std::realloc(items_, room * sizeof *items_);
    if (grown == nullptr) return false;
    items_ = static_cast<const char**>(grown);
    room_ = room;
  }
  items_[size_++] = host;
  return true;
}

void host_list::assign(const char* const* from, std::size_t n) {
  size_ = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!push_back(from[i])) return;
}

parsed parse(int argc, char** argv) {
  parsed p;
  // Called as check_host, as check_icmp is, a host check: a request a second,
  // and the first answer of any host ends it OK; unless options say otherwise,
  // only a round trip of a second or all lost is CRITICAL.
  const char* called = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (const char* slash = std::strrchr(called, '/')) called = slash + 1;
  if (std::strcmp(called, "check_host") == 0) {
    p.o.host_check = true;
    p.o.interval_us = 1'000'000;
    p.o.warning = p.o.critical = {1'000'000, 100};
  }
  host_list positional;
  bool options_end = false;
  // The first of -R -P -J -M -S -O given ends the judging by the round trip and the loss alone.
  bool judged_given = false;
  const auto judge = [&]() -> judged& {
    if (!judged_given) p.o.judge = {false, false};
    judged_given = true;
    return p.o.judge;
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (options_end || arg[0] != '-' || arg[1] == '\0') {
      if (!positional.push_back(arg)) return refuse(p, "no memory for the hosts", nullptr);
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
        if (!p.o.hosts.push_back(value)) return refuse(p, "no memory for the hosts", nullptr);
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
      case 'R':
        if (!read_pair(value, p.o.warning.rta_us, p.o.critical.rta_us, read_time))
          return refuse(p, "-R takes WARNING,CRITICAL round trips (as 100ms,200ms), not", value);
        judge().rta = true;
        break;
      case 'P':
        if (!read_pair(value, p.o.warning.pl, p.o.critical.pl, read_percent))
          return refuse(p, "-P takes WARNING,CRITICAL losses (as 40%,50%), not", value);
        judge().loss = true;
        break;
      case 'J':
        if (!read_pair(value, p.o.jitter.warning, p.o.jitter.critical, read_time))
          return refuse(p, "-J takes WARNING,CRITICAL jitters (as 40ms,50ms), not", value);
        judge().jitter = true;
        break;
      case 'M':
        if (!read_pair(value, p.o.mos.warning, p.o.mos.critical,
                       [](const char*& at, std::int64_t& v) { return read_thousandths(at, 5000, v); }))
          return refuse(p, "-M takes WARNING,CRITICAL MOS from 0 to 5 (as 3.5,3.0), not", value);
        judge().mos = true;
        break;
      case 'S':
        if (!read_pair(value, p.o.score.warning, p.o.score.critical,
                       [](const char*& at, std::int64_t& v) { return read_thousandths(at, 100'000, v); }))
          return refuse(p, "-S takes WARNING,CRITICAL scores from 0 to 100 (as 80,70), not", value);
        judge().score = true;
        break;
      case 'O':
        judge().order = true;
        break;
      case 'b': {
        std::uint32_t bytes = 0;
        if (!read_count(value, max_size, bytes) || bytes < min_size)
          return refuse(p, "-b takes the data bytes a request, from 16 to 65507, not", value);
        p.o.size = static_cast<int>(bytes);
        break;
      }
      case 'l': {
        std::uint32_t ttl = 0;
        if (!read_count(value, 255, ttl) || ttl == 0) return refuse(p, "-l takes a TTL from 1 to 255, not", value);
        p.o.hops = static_cast<int>(ttl);
        break;
      }
      case 's':
        if (*value == '\0') return refuse(p, "-s takes an address of this machine or an interface, not", value);
        p.o.source = value;
        break;
      case 'i':
      case 'I': {
        const char* at = value;
        std::int64_t us = 0;
        if (!read_time(at, us) || *at != '\0' || us > max_interval_us)
          return refuse(p, o->letter == 'i' ? "-i takes a time (as 80ms) up to 60 s, not" : "-I takes a time (as 10ms) up to 60 s, not",
                        value);
        (o->letter == 'i' ? p.o.interval_us : p.o.spacing_us) = static_cast<std::uint32_t>(us);
        break;
      }
      case 'v':
        ++p.o.verbose;
        break;
      case 'm':
        if (!read_count(value, max_hosts, p.o.min_alive))
          return refuse(p, "-m takes how many hosts must be alive, not", value);
        p.o.min_alive_given = true;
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
  // Arguments are hosts, as -H's array is passed, but for older definitions:
  // they give the host first and netchk's seconds an attempt after it, last;
  // five attempts of those seconds were the most such a check could last. No
  // host is all digits.
  const auto all_digits = [](const char* t) { return *t != '\0' && std::strspn(t, "0123456789") == std::strlen(t); };
  std::size_t host_args = positional.size();
  const bool seconds_given =
      host_args > 0 && all_digits(positional.back()) && (host_args > 1 || !p.o.hosts.empty());
  if (seconds_given) --host_args;
  for (std::size_t k = 0; k < host_args; ++k) {
    if (all_digits(positional[k]) && (k > 0 || !p.o.hosts.empty()))
      return refuse(p, "one host only, and nothing after its seconds:", positional[k + 1]);
    if (!p.o.hosts.push_back(positional[k])) return refuse(p, "no memory for the hosts", nullptr);
  }
  if (seconds_given) {
    std::uint32_t seconds = 0;
    if (!read_count(positional.back(), max_budget_s / 5, seconds) || seconds == 0)
      return refuse(p, "after the host only an attempt's seconds (1 to 17280) may follow, not", positional.back());
    p.o.budget_s = 5 * seconds;
  }
  // A source address sends one family: the hosts' addresses of that family are asked.
  if (p.o.source != nullptr) {
    unsigned char address[16];
    const families of = inet_pton(AF_INET, p.o.source, address) == 1    ? families::v4_only
                        : inet_pton(AF_INET6, p.o.source, address) == 1 ? families::v6_only
                                                                        : families::both;
    if (of != families::both && p.o.only != families::both && p.o.only != of)
      return refuse(p, of == families::v4_only ? "-6 asks IPv6, but -s is an IPv4 address:" : "-4 asks IPv4, but -s is an IPv6 address:",
                    p.o.source);
    if (of != families::both) p.o.only = of;
  }
  if (p.o.judge.jitter && p.o.packets < 2)
    return refuse(p, "-J compares a request's round trip with the one before: -n must be 2 or more", nullptr);
  if (p.o.judge.jitter && p.o.host_check)
    return refuse(p, "-J compares a request's round trip with the one before: a host check ends at the first answer", nullptr);
  // An empty host is a macro with nothing in it ($HOSTADDRESS$ unset): the command line's fault.
  if (p.o.hosts.empty() || std::any_of(p.o.hosts.begin(), p.o.hosts.end(), [](const char* h) { return *h == '\0'; }))
    return refuse(p, "no host given", nullptr);
  if (p.o.hosts.size() > max_hosts) return refuse(p, "at most 10000 hosts a check", nullptr);
  return p;
}

std::uint32_t probe_budget_ms(const options& o) {
  return static_cast<std::uint32_t>(std::uint64_t{o.budget_s} * 1000 - std::min<std::uint64_t>(margin_ms, o.budget_s * 500));
}

std::uint32_t wait_ms(const options& o) {
  const std::uint64_t critical_ms = static_cast<std::uint64_t>(o.critical.rta_us + 999) / 1000;
  // Each round may take its spacing of every host besides its interval.
  const std::uint64_t round_ms =
      (std::uint64_t{o.interval_us} + std::uint64_t{o.spacing_us} * o.hosts.size() + 999) / 1000;
  const std::uint64_t wanted = std::uint64_t{o.packets} * round_ms + (o.packets + 1) * critical_ms;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, probe_budget_ms(o)));
}

std::size_t longest_line(const parsed& p) {
  // Each byte of a host or argument at most four once escaped, beside the longest fixed text;
  // a host is shown once in the line and in up to nine labels.
  std::size_t shown = p.detail != nullptr ? 4 * std::strlen(p.detail) : 0;
  if (p.o.source != nullptr) shown += 2 * 4 * std::strlen(p.o.source) + 512;  // the -s line, the -v line
  if (p.what == parsed::check)
    for (const char* host : p.o.hosts) shown += 10 * 4 * std::strlen(host) + 1024;
  return sizeof usage_line + sizeof help_text + 512 + shown;
}

void write_out_of_time(const options& o, std::FILE* out) {
  put_state(out, state_unknown);
  for (std::size_t h = 0; h < o.hosts.size(); ++h) {
    if (h > 0) std::fputs(", ", out);
    put_host(out, o.hosts[h]);
  }
  std::fputs(": no result within the check's ", out);
  put_decimal(out, o.budget_s);
  std::fputs(" s (-t)\n", out);
}

namespace {

std::uint32_t lost_percent(const series_result& r) {
  return r.requests == 0 ? 100 : (r.requests - r.answered) * 100 / r.requests;
}

// Whether the host was asked, so that performance data says what came of it.
bool asked(const series_result& r) {
  return r.result == probe_answered || r.result == probe_timed_out || r.result == probe_unreachable;
}

// A host's state: what its answers reach, CRITICAL for the host's own other
// answers, UNKNOWN for a fault of this machine.
int host_state(const options& o, const series_result& r) {
  switch (r.result) {
    case probe_answered:
      return state_of(o, r);
    case probe_timed_out:
    case probe_unreachable:
    case probe_unresolved:
    case probe_lookup_failed:
      return state_critical;
    default:
      return state_unknown;
  }
}

// The figures beyond the round trip and loss that judge the state, for a host that answered.
void put_judged(std::FILE* out, const options& o, const series_result& r) {
  if (o.judge.jitter) {
    std::fputs(", jitter ", out);
    if (r.jitter_count == 0) {
      std::fputs("unknown (fewer than two replies from any address)", out);
    } else {
      put_thousandths(out, jitter_us(r));
      std::fputs(" ms", out);
    }
  }
  const voice v = voice_from(r);
  if (o.judge.mos) {
    std::fputs(", MOS ", out);
    put_thousandths(out, v.mos);
  }
  if (o.judge.score) {
    std::fputs(", score ", out);
    put_thousandths(out, v.r);
  }
  if (o.judge.order && r.out_of_order > 0) {
    std::fputs(", ", out);
    put_decimal(out, r.out_of_order);
    std::fputs(r.out_of_order == 1 ? " reply out of order" : " replies out of order", out);
  }
}

// What one host did, as the line tells it.
void put_host_part(std::FILE* out, const options& o, const char* host, const series_result& r) {
  switch (r.result) {
    case probe_answered:
      put_host(out, host);
      std::fputs(" answered: rta ", out);
      put_thousandths(out, (r.rtt_total_ns / r.answered + 500) / 1000);
      std::fputs(" ms, lost ", out);
      put_decimal(out, lost_percent(r));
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
      put_judged(out, o, r);
      return;
    case probe_timed_out:
      put_host(out, host);
      std::fputs(" did not answer: ", out);
      put_decimal(out, r.requests);
      std::fputs(r.requests == 1 ? " request, no reply" : " requests, no reply", out);
      return;
    case probe_unreachable:
      put_host(out, host);
      std::fputs(" is unreachable, as ", out);
      if (r.reported_here) {
        std::fputs("this machine reported", out);
      } else if (r.reported_by[0] == '\0') {
        std::fputs("this machine's routes say", out);
      } else {
        std::fputs(r.reported_by, out);
        std::fputs(" reported", out);
      }
      return;
    case probe_unresolved:
      put_host(out, host);
      std::fputs(o.only == families::both     ? ": no such host"
                 : o.only == families::v4_only ? ": no such host with an IPv4 address"
                                               : ": no such host with an IPv6 address",
                 out);
      return;
    case probe_lookup_failed:
      put_host(out, host);
      std::fputs(": the name server failed, or did not answer in time; try again", out);
      return;
    case probe_not_permitted:
      put_host(out, host);
      std::fputs(": this machine refused to send the request (a firewall rule or a prohibit route)", out);
      return;
    default:
      put_host(out, host);
      std::fputs(r.unasked ? ": not asked before the wait ended (-I spaces the hosts too far apart for -t)"
                           : ": the check failed on this machine (a system failure)",
                 out);
      return;
  }
}

// A host check's line where a host answered: its round trip, the request
// that got it and check_host's performance data.
int put_host_check(std::FILE* out, const options& o, const char* host, const series_result& r) {
  const int state = state_of(o, r);
  const std::int64_t rta_us = (r.rtt_total_ns / r.answered + 500) / 1000;
  put_state(out, state);
  put_host(out, host);
  std::fputs(" answered: rta ", out);
  put_thousandths(out, rta_us);
  std::fputs(" ms, at request ", out);
  put_decimal(out, r.requests);
  std::fputs(" of ", out);
  put_decimal(out, o.packets);
  std::fputs("|pkt=", out);
  put_decimal(out, r.requests);
  std::fputs(";;;0;", out);
  put_decimal(out, o.packets);
  std::fputs(" ", out);
  put_time_datum(out, o, nullptr, "rta=", rta_us, true);
  std::fputs("\n", out);
  return state;
}

// What the check asked, for -v: a second line.
void put_asked(std::FILE* out, const options& o, const series_settings& s) {
  put_decimal(out, static_cast<std::int64_t>(o.hosts.size()));
  std::fputs(o.hosts.size() == 1 ? " host, " : " hosts, ", out);
  put_decimal(out, s.rounds);
  std::fputs(" requests of ", out);
  put_decimal(out, s.size);
  std::fputs(" data bytes to each address, at most ", out);
  put_thousandths(out, s.interval_us);
  std::fputs(" ms apart", out);
  if (s.spacing_us > 0) {
    std::fputs(", ", out);
    put_thousandths(out, s.spacing_us);
    std::fputs(" ms between hosts", out);
  }
  if (s.hops > 0) {
    std::fputs(", TTL ", out);
    put_decimal(out, s.hops);
  }
  if (s.source != nullptr) {
    std::fputs(", from ", out);
    put_host(out, s.source);
  }
  std::fputs("; replies waited for ", out);
  put_thousandths(out, std::int64_t{s.timeout_ms} * 1000);
  std::fputs(" ms, the check's budget ", out);
  put_thousandths(out, std::int64_t{s.budget_ms} * 1000);
  std::fputs(" ms\n", out);
}

// How bad a state is among several hosts': a host's own answer outranks a
// fault of this machine, which outranks OK.
int rank(int state) {
  constexpr int ranks[] = {0, 2, 3, 1};
  return ranks[state];
}

// The check's line for what the hosts did; its state.
int put_check(std::FILE* out, const options& o, std::span<const series_result> results) {
  // No socket at all is this machine's, whatever the hosts.
  const auto no_socket = [](const series_result& r) { return r.result == probe_not_permitted && r.no_socket; };
  if (std::any_of(results.begin(), results.end(), no_socket)) {
    put_state(out, state_unknown);
    std::fputs("not permitted to send echo requests: grant check_netchk cap_net_raw "
               "(setcap cap_net_raw=p) or let its group use ping sockets (net.ipv4.ping_group_range)\n",
               out);
    return state_unknown;
  }
  if (std::any_of(results.begin(), results.end(), [](const series_result& r) { return r.source_refused; })) {
    put_state(out, state_unknown);
    std::fputs("-s ", out);
    put_host(out, o.source);
    std::fputs(": no such address or interface on this machine\n", out);
    return state_unknown;
  }
  int worst = state_ok;
  std::uint32_t ok = 0, warning = 0;
  for (std::size_t h = 0; h < o.hosts.size(); ++h) {
    const int state = host_state(o, results[h]);
    if (rank(state) > rank(worst)) worst = state;
    ok += state == state_ok;
    warning += state == state_warning;
  }
  // With -m, enough hosts alive make the check OK (or WARNING), whatever the others did.
  int state = worst;
  if (o.min_alive_given && ok >= o.min_alive) {
    state = state_ok;
  } else if (o.min_alive_given && ok + warning >= o.min_alive && rank(worst) > rank(state_warning)) {
    state = state_warning;
  }
  // A host check that heard from a host says so of the first that answered, as check_host does.
  if (o.host_check)
    for (std::size_t h = 0; h < o.hosts.size(); ++h)
      if (results[h].result == probe_answered) return put_host_check(out, o, o.hosts[h], results[h]);
  put_state(out, state);
  for (std::size_t h = 0; h < o.hosts.size(); ++h) {
    if (h > 0) std::fputs(" :: ", out);
    put_host_part(out, o, o.hosts[h], results[h]);
  }
  bool first = true;
  for (std::size_t h = 0; h < o.hosts.size(); ++h) {
    if (!asked(results[h])) continue;
    std::fputs(first ? "|" : " ", out);
    first = false;
    put_perfdata(out, o, o.hosts.size() > 1 ? o.hosts[h] : nullptr, results[h], lost_percent(results[h]));
  }
  std::fputs("\n", out);
  return state;
}

}  // namespace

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
  series_settings settings;
  settings.size = o.size;
  settings.rounds = o.packets;
  settings.only = o.only;
  settings.interval_us = o.interval_us;
  settings.spacing_us = o.spacing_us;
  settings.hops = o.hops;
  settings.source = o.source;
  settings.first_answer_ends = o.host_check;
  settings.timeout_ms = wait_ms(o);
  settings.budget_ms = probe_budget_ms(o);
  const std::size_t n = o.hosts.size();
  auto* results = static_cast<series_result*>(std::malloc(n * sizeof(series_result)));
  if (results == nullptr) {
    put_state(out, state_unknown);
    std::fputs("the check failed on this machine (a system failure)\n", out);
    return state_unknown;
  }
  for (std::size_t h = 0; h < n; ++h) new (&results[h]) series_result;
  probe(o.hosts, settings, {results, n});
  const int state = put_check(out, o, {results, n});
  if (o.verbose > 0) put_asked(out, o, settings);
  std::free(results);
  return state;
}

}  // namespace netchk::plugin
