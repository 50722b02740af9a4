#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"

namespace {

using netchk::families;
using netchk::series_result;

// What the scripted series returns, and what it was asked.
series_result next;
struct asked {
  std::string host;
  int size = 0;
  std::uint32_t rounds = 0;
  families only = families::both;
  std::uint32_t timeout_ms = 0;
  std::uint32_t budget_ms = 0;
  int calls = 0;
  netchk::series_settings settings;
  std::string source;  // the settings' source, kept: the arguments it points into go with the run
} last;

// Hosts after the first answer as `others` says, where it has an answer for them.
std::vector<series_result> others;
std::vector<std::string> hosts_asked;

void scripted(std::span<const char* const> hosts, const netchk::series_settings& s, std::span<series_result> out) {
  last = {hosts[0], s.size, s.rounds, s.only, s.timeout_ms, s.budget_ms, last.calls + 1, s,
          s.source != nullptr ? s.source : ""};
  hosts_asked.assign(hosts.begin(), hosts.end());
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    series_result& r = out[h] = h == 0 || h > others.size() ? next : others[h - 1];
    if (r.requests == 0) r.requests = s.rounds;
  }
}

// rounds answered of 5, each in rtt_us.
series_result answered(std::uint32_t count, std::int64_t rtt_us) {
  series_result r;
  r.result = netchk::probe_answered;
  r.answered = count;
  r.rtt_min_ns = rtt_us * 1000 - 5000;
  r.rtt_max_ns = rtt_us * 1000 + 5000;
  r.rtt_total_ns = count * rtt_us * 1000;
  return r;
}
// As answered, the round trips differing by jitter_us on average, from half of it to one and a half times it.
series_result jittery(std::uint32_t count, std::int64_t rtt_us, std::int64_t jitter_us) {
  series_result r = answered(count, rtt_us);
  r.jitter_count = count - 1;
  r.jitter_total_ns = r.jitter_count * jitter_us * 1000;
  r.jitter_min_ns = jitter_us * 500;
  r.jitter_max_ns = jitter_us * 1500;
  return r;
}
// Two addresses, five rounds: the first answered every request, the second none.
series_result dual_stack_half_silent() {
  series_result r = answered(5, 85);
  r.requests = 10;
  std::strcpy(r.silent, "2001:db8::1");
  return r;
}
series_result failed(std::int32_t code, bool no_socket = false, const char* by = "") {
  series_result r;
  r.result = code;
  r.no_socket = no_socket;
  std::strcpy(r.reported_by, by);
  return r;
}

// The state follows the plugin convention: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN. The line holds
// all the output, which for help and usage errors is more than one line.
struct outcome {
  int state;
  std::string line;
};

outcome run_with(std::vector<std::string> args, const series_result& r, const char* program = "check_netchk") {
  next = r;
  last = {};
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  const netchk::plugin::parsed p = netchk::plugin::parse(static_cast<int>(args.size()), argv.data());
  const int state = netchk::plugin::run(p, scripted, out);
  std::fclose(out);
  outcome o{state, std::string(buffer, length)};
  std::free(buffer);
  // The whole output fits the buffer the program gives it.
  EXPECT_LE(o.line.size() + 1, netchk::plugin::longest_line(p));
  return o;
}

constexpr char usage[] =
    "Usage: check_netchk [-4|-6] [-n PACKETS] [-w RTA,PL%] [-c RTA,PL%] [-m HOSTS] [-t SECONDS]\n"
    "                    [-R RTA,RTA] [-P PL%,PL%] [-J TIME,TIME] [-M MOS,MOS] [-S SCORE,SCORE] [-O]\n"
    "                    [-b BYTES] [-l TTL] [-s SOURCE] [-i INTERVAL] [-I INTERVAL] [-v] -H HOST [HOST...]\n";
constexpr char ok_perfdata[] =
    "|rta=0.085ms;200.000;500.000;0; pl=0%;40;80;0;100 rtmax=0.090ms;;;0; rtmin=0.080ms;;;0;\n";
// Nothing answered: no time was measured, and none is written.
constexpr char lost_perfdata[] = "|pl=100%;40;80;0;100\n";

// The arguments leave out the program name, which run_with adds.
struct case_ {
  std::vector<std::string> args;
  series_result result;
  int state;
  std::string line;
};

TEST(Plugin, WhatTheHostDidIsTheStateTheLineAndThePerformanceData) {
  const std::vector<case_> cases = {
      {{"-H", "db"}, answered(5, 85), 0, std::string("NETCHK OK - db answered: rta 0.085 ms, lost 0%") + ok_perfdata},
      // A positional host, for older definitions, and the long option.
      {{"db"}, answered(5, 85), 0, std::string("NETCHK OK - db answered: rta 0.085 ms, lost 0%") + ok_perfdata},
      {{"--hostname=db"}, answered(5, 85), 0, std::string("NETCHK OK - db answered: rta 0.085 ms, lost 0%") + ok_perfdata},
      // Each threshold is reached at its value, by the average or by the loss.
      {{"-H", "db"}, answered(5, 200'000), 1,
       "NETCHK WARNING - db answered: rta 200.000 ms, lost 0%|rta=200.000ms;200.000;500.000;0; pl=0%;40;80;0;100 "
       "rtmax=200.005ms;;;0; rtmin=199.995ms;;;0;\n"},
      {{"-H", "db"}, answered(5, 199'999), 0,
       "NETCHK OK - db answered: rta 199.999 ms, lost 0%|rta=199.999ms;200.000;500.000;0; pl=0%;40;80;0;100 "
       "rtmax=200.004ms;;;0; rtmin=199.994ms;;;0;\n"},
      {{"-H", "db"}, answered(3, 85), 1,
       "NETCHK WARNING - db answered: rta 0.085 ms, lost 40%|rta=0.085ms;200.000;500.000;0; pl=40%;40;80;0;100 "
       "rtmax=0.090ms;;;0; rtmin=0.080ms;;;0;\n"},
      {{"-H", "db"}, answered(1, 85), 2,
       "NETCHK CRITICAL - db answered: rta 0.085 ms, lost 80%|rta=0.085ms;200.000;500.000;0; pl=80%;40;80;0;100 "
       "rtmax=0.090ms;;;0; rtmin=0.080ms;;;0;\n"},
      {{"-H", "db", "-w", "0.5,10%", "-c", "2s,90%"}, answered(4, 600), 1,
       "NETCHK WARNING - db answered: rta 0.600 ms, lost 20%|rta=0.600ms;0.500;2000.000;0; pl=20%;10;90;0;100 "
       "rtmax=0.605ms;;;0; rtmin=0.595ms;;;0;\n"},
      // Every request of every address counts: one address of two silent.
      {{"-H", "db"}, dual_stack_half_silent(), 1,
       "NETCHK WARNING - db answered: rta 0.085 ms, lost 50% (no reply from 2001:db8::1)|rta=0.085ms;200.000;500.000;0; "
       "pl=50%;40;80;0;100 rtmax=0.090ms;;;0; rtmin=0.080ms;;;0;\n"},
      // A threshold's decimals in its own unit: 1.5 s is 1500 ms.
      {{"-H", "db", "-w", "1.5s,40%", "-c", "3s,90%"}, answered(5, 1'499'000), 0,
       "NETCHK OK - db answered: rta 1499.000 ms, lost 0%|rta=1499.000ms;1500.000;3000.000;0; pl=0%;40;90;0;100 "
       "rtmax=1499.005ms;;;0; rtmin=1498.995ms;;;0;\n"},
      {{"-H", "db", "-w", "1.5s,40%", "-c", "2.25s,90%"}, answered(5, 2'250'000), 2,
       "NETCHK CRITICAL - db answered: rta 2250.000 ms, lost 0%|rta=2250.000ms;1500.000;2250.000;0; pl=0%;40;90;0;100 "
       "rtmax=2250.005ms;;;0; rtmin=2249.995ms;;;0;\n"},
      {{"-H", "db", "-c", "500us,90"}, answered(5, 600), 2,
       "NETCHK CRITICAL - db answered: rta 0.600 ms, lost 0%|rta=0.600ms;200.000;0.500;0; pl=0%;40;90;0;100 "
       "rtmax=0.605ms;;;0; rtmin=0.595ms;;;0;\n"},
      // The host's own answers are CRITICAL; a fault of this machine UNKNOWN.
      {{"-H", "db"}, failed(netchk::probe_timed_out), 2,
       std::string("NETCHK CRITICAL - db did not answer: 5 requests, no reply") + lost_perfdata},
      {{"-H", "db"}, failed(netchk::probe_unreachable, false, "192.0.2.1"), 2,
       std::string("NETCHK CRITICAL - db is unreachable, as 192.0.2.1 reported") + lost_perfdata},
      {{"-H", "db"}, failed(netchk::probe_unreachable), 2,
       std::string("NETCHK CRITICAL - db is unreachable, as this machine's routes say") + lost_perfdata},
      {{"-H", "db"}, failed(netchk::probe_unresolved), 2, "NETCHK CRITICAL - db: no such host\n"},
      {{"-6", "-H", "db"}, failed(netchk::probe_unresolved), 2,
       "NETCHK CRITICAL - db: no such host with an IPv6 address\n"},
      {{"-H", "db"}, failed(netchk::probe_lookup_failed), 2,
       "NETCHK CRITICAL - db: the name server failed, or did not answer in time; try again\n"},
      {{"-H", "db"}, failed(netchk::probe_not_permitted, true), 3,
       "NETCHK UNKNOWN - not permitted to send echo requests: grant check_netchk cap_net_raw (setcap cap_net_raw=p) "
       "or let its group use ping sockets (net.ipv4.ping_group_range)\n"},
      {{"-H", "db"}, failed(netchk::probe_not_permitted), 3,
       "NETCHK UNKNOWN - db: this machine refused to send the request (a firewall rule or a prohibit route)\n"},
      {{"-H", "db"}, failed(netchk::probe_system_error), 3,
       "NETCHK UNKNOWN - db: the check failed on this machine (a system failure)\n"},
      // Host text reaches the line escaped, and never as a '|' that starts performance data.
      {{"-H", "db|rta=1ms;2;3"}, failed(netchk::probe_unresolved), 2,
       "NETCHK CRITICAL - db\\x7crta=1ms;2;3: no such host\n"},
      {{"-H", "a\nNETCHK OK - b\r"}, failed(netchk::probe_unresolved), 2,
       "NETCHK CRITICAL - a\\x0aNETCHK OK - b\\x0d: no such host\n"},
      {{"-H", "caf\xc3\xa9|"}, answered(5, 85), 0,
       std::string("NETCHK OK - caf\xc3\xa9\\x7c answered: rta 0.085 ms, lost 0%") + ok_perfdata},
  };
  for (const case_& c : cases) {
    const outcome o = run_with(c.args, c.result);
    EXPECT_EQ(o.state, c.state) << c.args.back();
    EXPECT_EQ(o.line, c.line);
    EXPECT_EQ(last.calls, 1);
  }
}

// The E-model's R and MOS, in thousandths, from the public form of it: both of
// its delay branches, the loss's share, and the floor of a line that loses all.
TEST(Plugin, VoiceQualityIsTheEModels) {
  const struct {
    std::int64_t rta_us, jitter_us;
    std::uint32_t lost, requests;
    std::int64_t r, mos;
  } cases[] = {
      {0, 0, 0, 5, 92'950, 4404},          // the best there is: the codec's 10 ms alone
      {85, 20, 0, 5, 92'947, 4404},
      {60'000, 100'000, 0, 5, 78'200, 3954},  // jitter counts twice: 270 ms, past 160
      {130'000, 0, 0, 5, 89'700, 4332},       // 140 ms: a fortieth of it still
      {100'000, 25'000, 0, 5, 89'200, 4319},  // 160 ms, where the branches meet
      {280'000, 5'000, 0, 5, 75'200, 3830},
      {0, 0, 1, 5, 42'950, 2211},          // 20% lost
      {85, 0, 1, 3, 9'615, 1030},          // a third lost
      {0, 0, 2, 5, 0, 1000},               // R would go below 0
      {1'000'000, 0, 0, 5, 4'200, 1000},   // the curve would dip below 1
      {0, 0, 0, 0, 0, 1000},               // nothing asked is nothing heard
  };
  for (const auto& c : cases) {
    const netchk::plugin::voice v = netchk::plugin::voice_of(c.rta_us, c.jitter_us, c.lost, c.requests);
    EXPECT_EQ(v.r, c.r) << c.rta_us << " " << c.jitter_us << " " << c.lost;
    EXPECT_EQ(v.mos, c.mos) << c.rta_us << " " << c.jitter_us << " " << c.lost;
  }
}

// -R -P -J -M -S -O, as check_icmp's modes: given any, only those judge the
// state, each with its thresholds in the performance data; given none, -w and
// -c judge the round trip and loss. A host that answered nothing stays CRITICAL.
TEST(Plugin, TheFiguresAskedForJudgeTheState) {
  const std::string times = " rtmax=0.090ms;;;0; rtmin=0.080ms;;;0;";
  const std::string jitter_perf = " jitter_avg=0.020ms;40.000;50.000;0; jitter_max=0.030ms;;;0; jitter_min=0.010ms;;;0;";
  series_result out_of_order = answered(5, 85);
  out_of_order.out_of_order = 2;
  const std::vector<case_> cases = {
      {{"-H", "db", "-J", "40ms,50ms"}, jittery(5, 85, 20), 0,
       "NETCHK OK - db answered: rta 0.085 ms, lost 0%, jitter 0.020 ms|rta=0.085ms;;;0; pl=0%;;;0;100" + times +
           jitter_perf},
      // Its thresholds in check_icmp's default unit, and each reached at its value.
      {{"-H", "db", "-J", "0.02,1"}, jittery(5, 85, 20), 1, ""},
      {{"-H", "db", "--jitter=10us,20us"}, jittery(5, 85, 20), 2, ""},
      // Only what is asked judges: a slow, lossy host within its jitter is OK.
      {{"-H", "db", "-J", "40,50", "-w", "1,1%"}, jittery(2, 600'000, 20), 0, ""},
      // A jitter that the answers cannot give is no sign of health.
      {{"-H", "db", "-J", "40,50"}, jittery(1, 85, 0), 2,
       "NETCHK CRITICAL - db answered: rta 0.085 ms, lost 80%, jitter unknown (fewer than two replies from any "
       "address)|rta=0.085ms;;;0; pl=80%;;;0;100" + times},
      {{"-H", "db", "-R", "100ms,200ms"}, answered(1, 150'000), 1,
       "NETCHK WARNING - db answered: rta 150.000 ms, lost 80%|rta=150.000ms;100.000;200.000;0; pl=80%;;;0;100 "
       "rtmax=150.005ms;;;0; rtmin=149.995ms;;;0;"},
      {{"-H", "db", "-P", "10%,20%"}, answered(4, 600'000), 2, ""},
      {{"-H", "db", "-P", "30,50"}, answered(4, 600'000), 0, ""},
      {{"-H", "db", "-R", "1s,2s", "-P", "30%,50%"}, answered(2, 85), 2, ""},
      {{"-H", "db", "-M", "4.2,3.5"}, jittery(5, 60'000, 100'000), 1,
       "NETCHK WARNING - db answered: rta 60.000 ms, lost 0%, MOS 3.954|rta=60.000ms;;;0; pl=0%;;;0;100 "
       "rtmax=60.005ms;;;0; rtmin=59.995ms;;;0; mos=3.954;4.200:;3.500:;0;5"},
      {{"-H", "db", "-M", "4,3.954"}, jittery(5, 60'000, 100'000), 2, ""},
      {{"-H", "db", "-S", "80,70", "-J", "200,300"}, jittery(5, 60'000, 100'000), 1,
       "NETCHK WARNING - db answered: rta 60.000 ms, lost 0%, jitter 100.000 ms, score 78.200|rta=60.000ms;;;0; "
       "pl=0%;;;0;100 rtmax=60.005ms;;;0; rtmin=59.995ms;;;0; jitter_avg=100.000ms;200.000;300.000;0; "
       "jitter_max=150.000ms;;;0; jitter_min=50.000ms;;;0; score=78.200;80.000:;70.000:;0;100"},
      {{"-H", "db", "-S", "70,60"}, jittery(5, 60'000, 100'000), 0, ""},
      {{"-H", "db", "-O"}, out_of_order, 2,
       "NETCHK CRITICAL - db answered: rta 0.085 ms, lost 0%, 2 replies out of order|rta=0.085ms;;;0; pl=0%;;;0;100" +
           times},
      {{"-H", "db", "--out-of-order"}, answered(5, 85), 0, ""},
      {{"-H", "db"}, out_of_order, 0, std::string("NETCHK OK - db answered: rta 0.085 ms, lost 0%") + std::string(ok_perfdata, sizeof ok_perfdata - 2)},
      // What answered nothing is CRITICAL, with the MOS and score of a line that loses everything.
      {{"-H", "db", "-M", "3.5,3", "-S", "80,70"}, failed(netchk::probe_timed_out), 2,
       "NETCHK CRITICAL - db did not answer: 5 requests, no reply|pl=100%;;;0;100 mos=1.000;3.500:;3.000:;0;5 "
       "score=0.000;80.000:;70.000:;0;100"},
  };
  for (const case_& c : cases) {
    const outcome o = run_with(c.args, c.result);
    EXPECT_EQ(o.state, c.state) << c.args[2] << " " << c.args.back() << ": " << o.line;
    if (!c.line.empty()) EXPECT_EQ(o.line, c.line + "\n");
  }
  // Several hosts: each figure labelled with its host.
  others = {jittery(5, 85, 20)};
  const outcome two = run_with({"-H", "a", "-H", "b", "-J", "40,50", "-S", "80,70"}, jittery(5, 85, 20));
  others.clear();
  EXPECT_NE(two.line.find(" bjitter_avg=0.020ms;40.000;50.000;0; bjitter_max=0.030ms;;;0; bjitter_min=0.010ms;;;0; "
                          "bscore=92.947;80.000:;70.000:;0;100\n"),
            std::string::npos)
      << two.line;
}

// Several hosts, given as check_icmp's configurations give them: each is asked,
// in one series, and has its part of the line and its labelled performance
// data; the state is the worst host's, a host's own answer above a fault of
// this machine, unless -m says how many must be alive.
TEST(Plugin, EveryHostIsCheckedAndTheWorstOrEnoughAliveIsTheState) {
  const std::string a_ok = "a answered: rta 0.085 ms, lost 0%", b_ok = "b answered: rta 0.085 ms, lost 0%";
  const std::string a_perf = "arta=0.085ms;200.000;500.000;0; apl=0%;40;80;0;100 artmax=0.090ms;;;0; artmin=0.080ms;;;0;";
  const std::string b_perf = "brta=0.085ms;200.000;500.000;0; bpl=0%;40;80;0;100 brtmax=0.090ms;;;0; brtmin=0.080ms;;;0;";
  const std::string b_silent = "b did not answer: 5 requests, no reply";
  const series_result silent = failed(netchk::probe_timed_out), slow = answered(5, 300'000);
  const struct {
    std::vector<std::string> args;
    std::vector<series_result> others;  // the answers of the hosts after the first, which answers at once
    std::vector<std::string> asked;
    int state;
    std::string line;
  } cases[] = {
      {{"-H", "a", "-H", "b"}, {answered(5, 85)}, {"a", "b"}, 0, "NETCHK OK - " + a_ok + " :: " + b_ok + "|" + a_perf + " " + b_perf},
      // An array of addresses after one -H, as Icinga's own command passes it, and bare arguments.
      {{"-H", "a", "b", "-w", "100,40%"}, {answered(5, 85)}, {"a", "b"}, 0, ""},
      {{"a", "b", "c"}, {answered(5, 85), answered(5, 85)}, {"a", "b", "c"}, 0, ""},
      {{"-H", "a", "-H", "b"}, {silent}, {"a", "b"}, 2,
       "NETCHK CRITICAL - " + a_ok + " :: " + b_silent + "|" + a_perf + " bpl=100%;40;80;0;100"},
      {{"-H", "a", "-H", "b", "-m", "1"}, {silent}, {"a", "b"}, 0, ""},
      {{"-H", "a", "-H", "b", "-m", "2"}, {silent}, {"a", "b"}, 2, ""},
      {{"-H", "a", "-H", "b", "-H", "c", "-m", "2"}, {slow, silent}, {"a", "b", "c"}, 1, ""},
      {{"-H", "a", "-H", "b", "-m", "0"}, {silent}, {"a", "b"}, 0, ""},
      // This machine's refusal is no answer of the host's: above OK, below what a host really did.
      {{"-H", "a", "-H", "b"}, {failed(netchk::probe_not_permitted)}, {"a", "b"}, 3,
       "NETCHK UNKNOWN - " + a_ok + " :: b: this machine refused to send the request (a firewall rule or a prohibit "
       "route)|" + a_perf},
      {{"-H", "a", "-H", "b", "-H", "c"}, {failed(netchk::probe_not_permitted), slow}, {"a", "b", "c"}, 1, ""},
      {{"-H", "a", "-H", "b"}, {failed(netchk::probe_unresolved)}, {"a", "b"}, 2,
       "NETCHK CRITICAL - " + a_ok + " :: b: no such host|" + a_perf},
      // An older definition's seconds come last, after every host.
      {{"a", "b", "2"}, {answered(5, 85)}, {"a", "b"}, 0, ""},
  };
  for (const auto& c : cases) {
    others = c.others;
    const outcome o = run_with(c.args, answered(5, 85));
    others.clear();
    EXPECT_EQ(hosts_asked, c.asked) << c.args.back();
    EXPECT_EQ(o.state, c.state) << c.args.back() << ": " << o.line;
    if (!c.line.empty()) EXPECT_EQ(o.line, c.line + "\n");
    EXPECT_EQ(last.calls, 1);
  }
  // A label holds no '=' or quote, and is quoted where it holds a blank.
  others = {answered(5, 85)};
  const outcome labels = run_with({"-H", "a=b'c", "-H", "my host"}, answered(5, 85));
  others.clear();
  EXPECT_NE(labels.line.find("|a_b_crta=0.085ms;"), std::string::npos) << labels.line;
  EXPECT_NE(labels.line.find(" 'my host'rta=0.085ms;"), std::string::npos) << labels.line;
  // No socket at all is this machine's, said once whatever the hosts (a first
  // one of a family not asked had no need of one).
  others = {failed(netchk::probe_not_permitted, true)};
  const outcome none = run_with({"-H", "a", "-H", "b"}, failed(netchk::probe_unresolved));
  others.clear();
  EXPECT_EQ(none.state, 3);
  EXPECT_EQ(none.line.rfind("NETCHK UNKNOWN - not permitted to send echo requests: grant", 0), 0u) << none.line;
}

TEST(Plugin, TheProbeGetsTheHostPacketsFamilyAndAWaitWithinTheBudget) {
  struct wait_case {
    std::vector<std::string> args;
    std::uint32_t rounds;
    families only;
    std::uint32_t timeout_ms;
    std::uint32_t budget_ms;  // the whole check's, the lookup included
  };
  const std::vector<wait_case> cases = {
      // Five intervals of 80 ms and six critical round trips, well within ten seconds.
      {{"-H", "db"}, 5, families::both, 5 * 80 + 6 * 500, 9900},
      {{"-H", "db", "-n", "1", "-4"}, 1, families::v4_only, 80 + 2 * 500, 9900},
      {{"-H", "db", "-6", "-c", "1000,80%"}, 5, families::v6_only, 5 * 80 + 6 * 1000, 9900},
      // The budget bounds the wait, less a tenth of a second to write the line.
      {{"-H", "db", "-t", "1"}, 5, families::both, 900, 900},
      {{"-H", "db", "-c", "3s,80%", "-t", "12"}, 5, families::both, 11'900, 11'900},
      {{"--timeout=2", "-H", "db", "-n", "100"}, 100, families::both, 1900, 1900},
      {{"-H", "db", "-t", "30"}, 5, families::both, 5 * 80 + 6 * 500, 29'900},
      // An older definition's seconds an attempt: five attempts of them, at most.
      {{"db", "1"}, 5, families::both, 3400, 4900},
      {{"db", "2", "-c", "3s,80%"}, 5, families::both, 9900, 9900},
      {{"-n", "2", "--", "db"}, 2, families::both, 2 * 80 + 3 * 500, 9900},
  };
  for (const wait_case& c : cases) {
    const outcome o = run_with(c.args, answered(5, 85));
    EXPECT_EQ(last.calls, 1) << c.args.back();
    EXPECT_EQ(last.host, "db");
    EXPECT_EQ(last.size, 56);
    EXPECT_EQ(last.rounds, c.rounds);
    EXPECT_EQ(last.only, c.only);
    EXPECT_EQ(last.timeout_ms, c.timeout_ms) << c.args.back();
    EXPECT_EQ(last.budget_ms, c.budget_ms) << c.args.back();
  }
}

// check_icmp's options reach the series with their meaning: data bytes, TTL,
// source (whose family an address decides), the interval between a host's
// requests and the spacing between hosts, each time in its unit; the wait
// makes room for the spacing of every host.
TEST(Plugin, CheckIcmpsOptionsReachTheSeries) {
  const struct {
    std::vector<std::string> args;
    int size, hops;
    const char* source;
    families only;
    std::uint32_t interval_us, spacing_us, timeout_ms;
  } cases[] = {
      {{"-H", "db"}, 56, 0, nullptr, families::both, 80'000, 0, 5 * 80 + 6 * 500},
      {{"-H", "db", "-b", "68", "-l", "7"}, 68, 7, nullptr, families::both, 80'000, 0, 5 * 80 + 6 * 500},
      {{"-H", "db", "-b", "16"}, 16, 0, nullptr, families::both, 80'000, 0, 5 * 80 + 6 * 500},
      {{"-H", "db", "--bytes=65507", "--ttl=255"}, 65507, 255, nullptr, families::both, 80'000, 0, 5 * 80 + 6 * 500},
      {{"-H", "db", "-s", "192.0.2.1"}, 56, 0, "192.0.2.1", families::v4_only, 80'000, 0, 5 * 80 + 6 * 500},
      {{"-H", "db", "-s", "2001:db8::1", "-6"}, 56, 0, "2001:db8::1", families::v6_only, 80'000, 0, 5 * 80 + 6 * 500},
      {{"-H", "db", "-s", "eth0"}, 56, 0, "eth0", families::both, 80'000, 0, 5 * 80 + 6 * 500},
      {{"-H", "db", "-i", "200"}, 56, 0, nullptr, families::both, 200'000, 0, 5 * 200 + 6 * 500},
      {{"-H", "db", "-i", "1.5s", "-t", "20"}, 56, 0, nullptr, families::both, 1'500'000, 0, 5 * 1500 + 6 * 500},
      {{"-H", "db", "-i", "500us"}, 56, 0, nullptr, families::both, 500, 0, 5 * 1 + 6 * 500},
      {{"-H", "a", "b", "-I", "10ms", "-i", "0"}, 56, 0, nullptr, families::both, 0, 10'000, 5 * 20 + 6 * 500},
  };
  for (const auto& c : cases) {
    run_with(c.args, answered(5, 85));
    const netchk::series_settings& s = last.settings;
    EXPECT_EQ(s.size, c.size) << c.args.back();
    EXPECT_EQ(s.hops, c.hops) << c.args.back();
    EXPECT_EQ(last.source, c.source == nullptr ? "" : c.source);
    EXPECT_EQ(s.only, c.only) << c.args.back();
    EXPECT_EQ(s.interval_us, c.interval_us) << c.args.back();
    EXPECT_EQ(s.spacing_us, c.spacing_us) << c.args.back();
    EXPECT_EQ(s.timeout_ms, c.timeout_ms) << c.args.back();
  }
  // A source this machine lacks is its fault, said once; -v adds what was asked.
  series_result refused = failed(netchk::probe_system_error);
  refused.source_refused = true;
  const outcome o = run_with({"-H", "a", "-H", "b", "-s", "eth9"}, refused);
  EXPECT_EQ(o.state, 3);
  EXPECT_EQ(o.line, "NETCHK UNKNOWN - -s eth9: no such address or interface on this machine\n");
  const outcome v = run_with({"-H", "db", "-v", "-l", "9", "-s", "192.0.2.1"}, answered(5, 85));
  EXPECT_EQ(v.line.substr(v.line.find('\n') + 1),
            "1 host, 5 requests of 56 data bytes to each address, at most 80.000 ms apart, TTL 9, from 192.0.2.1; "
            "replies waited for 3400.000 ms, the check's budget 9900.000 ms\n");
}

// Called as check_host, the check is a host check as check_icmp's: a request
// a second, the first answer of any host ends it, and only a second's round
// trip or every request lost is CRITICAL.
TEST(Plugin, CalledAsCheckHostAnyAnswerIsEnough) {
  series_result one = answered(1, 85);
  one.requests = 2;
  others = {one};
  const outcome o = run_with({"-H", "a", "-H", "b"}, failed(netchk::probe_timed_out), "/usr/lib/nagios/plugins/check_host");
  EXPECT_EQ(o.state, 0);
  EXPECT_EQ(o.line, "NETCHK OK - b answered: rta 0.085 ms, at request 2 of 5|pkt=2;;;0;5 rta=0.085ms;1000.000;1000.000;0;\n");
  EXPECT_TRUE(last.settings.first_answer_ends);
  EXPECT_EQ(last.settings.interval_us, 1'000'000u);
  others.clear();
  series_result slow = answered(1, 1'000'000);
  slow.requests = 1;
  EXPECT_EQ(run_with({"-H", "a"}, slow, "check_host").state, 2);
  const outcome silent = run_with({"-H", "a"}, failed(netchk::probe_timed_out), "check_host");
  EXPECT_EQ(silent.line, "NETCHK CRITICAL - a did not answer: 5 requests, no reply|pl=100%;100;100;0;100\n");
  // Options still say otherwise; and by any other name the check is the plugin's own.
  EXPECT_EQ(run_with({"-H", "a", "-w", "10,20%", "-c", "20,40%"}, slow, "check_host").line.find("rta=1000.000ms;10.000;20.000;0;"),
            std::string("NETCHK CRITICAL - a answered: rta 1000.000 ms, at request 1 of 5|pkt=1;;;0;5 ").size());
  const outcome jitter = run_with({"-H", "a", "-J", "1,2"}, answered(1, 85), "check_host");
  EXPECT_EQ(jitter.state, 3);
  EXPECT_EQ(jitter.line.substr(0, jitter.line.find('\n')),
            "NETCHK UNKNOWN - -J compares a request's round trip with the one before: a host check ends at the first answer");
  run_with({"-H", "a"}, answered(5, 85), "check_hostx");
  EXPECT_FALSE(last.settings.first_answer_ends);
}

TEST(Plugin, ABadCommandLineIsUnknownWithAUsageLineAndAsksNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no host given"},
      {{"-4"}, "no host given"},
      // An empty $HOSTADDRESS$, as -H or as the first argument.
      {{"-H", ""}, "no host given"},
      {{""}, "no host given"},
      {{"-x", "-H", "db"}, "unknown option -x"},
      {{"--verbosity", "db"}, "unknown option --verbosity"},
      {{"-H", "db", "-b", "15"}, "-b takes the data bytes a request, from 16 to 65507, not 15"},
      {{"-H", "db", "-b", "65508"}, "-b takes the data bytes a request, from 16 to 65507, not 65508"},
      {{"-H", "db", "-l", "0"}, "-l takes a TTL from 1 to 255, not 0"},
      {{"-H", "db", "-l", "256"}, "-l takes a TTL from 1 to 255, not 256"},
      {{"-H", "db", "-i", "61s"}, "-i takes a time (as 80ms) up to 60 s, not 61s"},
      {{"-H", "db", "-i", "1m"}, "-i takes a time (as 80ms) up to 60 s, not 1m"},
      {{"-H", "db", "-I", "x"}, "-I takes a time (as 10ms) up to 60 s, not x"},
      {{"-H", "db", "-s", ""}, "-s takes an address of this machine or an interface, not "},
      {{"-6", "-H", "db", "-s", "192.0.2.1"}, "-6 asks IPv6, but -s is an IPv4 address: 192.0.2.1"},
      {{"-4", "-H", "db", "-s", "2001:db8::1"}, "-4 asks IPv4, but -s is an IPv6 address: 2001:db8::1"},
      {{"--help=1", "db"}, "unknown option --help=1"},
      {{"-4x", "db"}, "unknown option -4x"},
      {{"db", "-H"}, "a value is missing after -H"},
      {{"-H", "db", "-w", "abc"}, "-w takes RTA,PL% (as 200.0,40%), not abc"},
      {{"-H", "db", "-w", "200"}, "-w takes RTA,PL% (as 200.0,40%), not 200"},
      {{"-H", "db", "-w", "200,"}, "-w takes RTA,PL% (as 200.0,40%), not 200,"},
      {{"-H", "db", "-w", ",40%"}, "-w takes RTA,PL% (as 200.0,40%), not ,40%"},
      {{"-H", "db", "-w", "200.,40%"}, "-w takes RTA,PL% (as 200.0,40%), not 200.,40%"},
      {{"-H", "db", "-w", "-1,40%"}, "-w takes RTA,PL% (as 200.0,40%), not -1,40%"},
      {{"-H", "db", "-c", "200,101%"}, "-c takes RTA,PL% (as 500.0,80%), not 200,101%"},
      {{"-H", "db", "-c", "200min,10%"}, "-c takes RTA,PL% (as 500.0,80%), not 200min,10%"},
      {{"-H", "db", "-c", "200,10%%"}, "-c takes RTA,PL% (as 500.0,80%), not 200,10%%"},
      {{"-H", "db", "-n", "0"}, "-n takes a number of packets from 1 to 100, not 0"},
      {{"-H", "db", "-n", "101"}, "-n takes a number of packets from 1 to 100, not 101"},
      {{"-H", "db", "-n", "+5"}, "-n takes a number of packets from 1 to 100, not +5"},
      {{"-H", "db", "-t", "0"}, "-t takes the check's seconds, from 1 to 86400, not 0"},
      {{"-H", "db", "-t", "86401"}, "-t takes the check's seconds, from 1 to 86400, not 86401"},
      {{"-H", "db", "-t", "99999999999999999999"},
       "-t takes the check's seconds, from 1 to 86400, not 99999999999999999999"},
      {{"-H", "db", "-t", "1.5"}, "-t takes the check's seconds, from 1 to 86400, not 1.5"},
      {{"db", "0"}, "after the host only an attempt's seconds (1 to 17280) may follow, not 0"},
      {{"db", "1", "2"}, "one host only, and nothing after its seconds: 2"},
      {{"-H", "db", "-H", ""}, "no host given"},
      {{"-H", "db", "-m", "x"}, "-m takes how many hosts must be alive, not x"},
      {{"-H", "db", "-m", "-1"}, "-m takes how many hosts must be alive, not -1"},
      {{"-H", "db", "-R", "100"}, "-R takes WARNING,CRITICAL round trips (as 100ms,200ms), not 100"},
      {{"-H", "db", "-R", "100,200,"}, "-R takes WARNING,CRITICAL round trips (as 100ms,200ms), not 100,200,"},
      {{"-H", "db", "-P", "40%,101%"}, "-P takes WARNING,CRITICAL losses (as 40%,50%), not 40%,101%"},
      {{"-H", "db", "-J", "40ms,x"}, "-J takes WARNING,CRITICAL jitters (as 40ms,50ms), not 40ms,x"},
      {{"-H", "db", "-M", "3.5,5.001"}, "-M takes WARNING,CRITICAL MOS from 0 to 5 (as 3.5,3.0), not 3.5,5.001"},
      {{"-H", "db", "-M", "3.,3"}, "-M takes WARNING,CRITICAL MOS from 0 to 5 (as 3.5,3.0), not 3.,3"},
      {{"-H", "db", "-S", "80,101"}, "-S takes WARNING,CRITICAL scores from 0 to 100 (as 80,70), not 80,101"},
      {{"-H", "db", "-S", "80"}, "-S takes WARNING,CRITICAL scores from 0 to 100 (as 80,70), not 80"},
      {{"-H", "db", "-O1"}, "unknown option -O1"},
      {{"-H", "db", "-n", "1", "-J", "1,2"}, "-J compares a request's round trip with the one before: -n must be 2 or more"},
      // What is shown of a hostile argument is escaped as a host is.
      {{"-\x1b]0;x\x07"}, "unknown option -\\x1b]0;x\\x07"},
      {{"-H", "db", "-w", "1|a=1"}, "-w takes RTA,PL% (as 200.0,40%), not 1\\x7ca=1"},
  };
  for (const auto& [args, problem] : cases) {
    const outcome o = run_with(args, answered(5, 85));
    EXPECT_EQ(o.state, 3);
    EXPECT_EQ(o.line, "NETCHK UNKNOWN - " + problem + "\n" + usage);
    EXPECT_EQ(last.calls, 0) << problem;
  }
}

TEST(Plugin, HelpAndVersionAreUnknownAsMonitoringPluginsHaveThemAndAskNothing) {
  for (const char* option : {"-h", "--help"}) {
    const outcome o = run_with({"-H", "db", option}, answered(5, 85));
    EXPECT_EQ(o.state, 3);
    // rfind from position 0 can match only at the very start, so this tests that the help begins
    // with the usage line.
    EXPECT_EQ(o.line.rfind(usage, 0), 0u) << o.line;
    EXPECT_NE(o.line.find(" -t, --timeout=SECONDS"), std::string::npos);
    EXPECT_EQ(last.calls, 0);
  }
  for (const char* option : {"-V", "--version"}) {
    const outcome o = run_with({option}, answered(5, 85));
    EXPECT_EQ(o.state, 3);
    // NETCHK_VERSION must be a string literal, since it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(o.line, "check_netchk " NETCHK_VERSION "\n");
  }
}

TEST(Plugin, TheBudgetsOwnLineNamesTheHostEscaped) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  netchk::plugin::options o;
  o.hosts = {"db|x", "b"};
  o.budget_s = 7;
  netchk::plugin::write_out_of_time(o, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buffer, length), "NETCHK UNKNOWN - db\\x7cx, b: no result within the check's 7 s (-t)\n");
  std::free(buffer);
}

}  // namespace
