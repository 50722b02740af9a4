#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "netchk.h"

namespace {

// A scripted probe: returns the next scripted result, optionally rewrites the
// time-out word, and records every call it gets.
struct call_record {
  const char* host;
  int size;
  std::uint32_t* word;
  std::uint32_t word_value;
};

struct script {
  std::vector<std::int32_t> results;
  std::vector<std::uint32_t> rewrite;  // value left in the word after call i, if given
  std::vector<call_record> calls;
};

script* current = nullptr;

std::int32_t scripted_probe(const char* host, int size, std::uint32_t* word) {
  const std::size_t i = current->calls.size();
  current->calls.push_back({host, size, word, *word});
  if (i < current->rewrite.size()) *word = current->rewrite[i];
  return current->results.at(i);
}

struct outcome {
  std::int32_t status;
  std::string out;
};

outcome run_with(script& s, std::vector<std::string> args) {
  current = &s;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  const std::int32_t status = netchk::run(static_cast<int>(args.size()), argv.data(), scripted_probe, out);
  std::fclose(out);
  outcome o{status, std::string(buffer, length)};
  std::free(buffer);
  // Every call gets the host text itself, 56 and one and the same word.
  for (const call_record& c : s.calls) {
    EXPECT_EQ(c.host, argv[1]);
    EXPECT_EQ(c.size, 56);
    EXPECT_EQ(c.word, s.calls.front().word);
  }
  return o;
}

TEST(Command, NoHostPrintsUsageAndNeverProbes) {
  script s;
  const outcome o = run_with(s, {"netchk"});
  EXPECT_EQ(o.out, "Usage: netchk ip_addr or hostname [timeout in sec]\n");
  EXPECT_EQ(o.status, -1);
  EXPECT_TRUE(s.calls.empty());
}

struct attempts_case {
  std::vector<std::int32_t> results;
  std::size_t calls;
  std::int32_t status;
  const char* out;
};

void PrintTo(const attempts_case& c, std::ostream* os) { *os << testing::PrintToString(c.results); }

class Attempts : public testing::TestWithParam<attempts_case> {};

TEST_P(Attempts, StopOnlyOnZeroAndReportTheLastResult) {
  const attempts_case& c = GetParam();
  script s{c.results, {}, {}};
  const outcome o = run_with(s, {"netchk", "example.test"});
  EXPECT_EQ(s.calls.size(), c.calls);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Results, Attempts,
    testing::Values(
        attempts_case{{0}, 1, 0, "Have example.test ok\n"},
        attempts_case{{-2, 0}, 2, 0, "Have example.test ok\n"},
        attempts_case{{-2, -2, -2, -2, -4}, 5, -4,
                      "Host example.test not responding timeout = 5 sec, rc = -4\n"},
        attempts_case{{7, 7, 7, 7, 7}, 5, 0, "Have example.test ok\n"},
        attempts_case{{-2, -2, -2, -2, 3}, 5, 0, "Have example.test ok\n"},
        attempts_case{{1, 2, 3, 4, -6}, 5, -6,
                      "Host example.test not responding timeout = 5 sec, rc = -6\n"},
        attempts_case{{-2, -2, -2, -2, INT32_MIN}, 5, INT32_MIN,
                      "Host example.test not responding timeout = 5 sec, rc = -2147483648\n"}));

struct seconds_case {
  const char* arg;
  std::uint32_t word;
  const char* shown;
};

// Escaped, as a string: test names hold no control characters.
void PrintTo(const seconds_case& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.arg)); }

class Seconds : public testing::TestWithParam<seconds_case> {};

TEST_P(Seconds, SetTheWordAndTheReportedTimeout) {
  const seconds_case& c = GetParam();
  script s{{-2, -2, -2, -2, -2}, {}, {}};
  const outcome o = run_with(s, {"netchk", "h", c.arg, "ignored"});
  ASSERT_EQ(s.calls.size(), 5u);
  EXPECT_EQ(s.calls[0].word_value, c.word);
  EXPECT_EQ(o.out, std::string("Host h not responding timeout = ") + c.shown + " sec, rc = -2\n");
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Seconds,
    testing::Values(seconds_case{"30", 30000, "30"}, seconds_case{"abc", 0, "0"},
                    seconds_case{" \t\n\v\f\r7x", 7000, "7"}, seconds_case{"+12", 12000, "12"},
                    seconds_case{"-1", 4294966296u, "4294966"}, seconds_case{"", 0, "0"},
                    seconds_case{"- 5", 0, "0"}, seconds_case{"--5", 0, "0"},
                    // the product wraps: 4294968 * 1000 is 704 modulo 2^32
                    seconds_case{"4294968", 704, "0"},
                    // 2^32 + 5 accumulates to 5; the seconds wrap before the product does
                    seconds_case{"4294967301", 5000, "5"},
                    seconds_case{"99999999999999999999", 4135582744u, "4135582"}));

TEST(Command, ParseSecondsWrapsLikeThirtyTwoBits) {
  EXPECT_EQ(netchk::parse_seconds("2147483647"), INT32_MAX);
  EXPECT_EQ(netchk::parse_seconds("2147483648"), INT32_MIN);
  EXPECT_EQ(netchk::parse_seconds("-2147483648"), INT32_MIN);
  EXPECT_EQ(netchk::parse_seconds("4294967295"), -1);
}

TEST(Command, ReportUsesTheTimeoutFromBeforeTheFirstCall) {
  script s{{-2, -2, -2, -2, -2}, {111, 222, 333, 444, 555}, {}};
  const outcome o = run_with(s, {"netchk", "h", "3"});
  ASSERT_EQ(s.calls.size(), 5u);
  const std::uint32_t seen[] = {3000, 111, 222, 333, 444};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(s.calls[i].word_value, seen[i]) << "call " << i;
  EXPECT_EQ(o.out, "Host h not responding timeout = 3 sec, rc = -2\n");
}

TEST(Command, HostTextIsPrintedAsGiven) {
  const std::string long_host(100000, 'a');
  for (const std::string& host : {std::string(""), std::string("%s%n%d"), long_host}) {
    script ok{{0}, {}, {}};
    EXPECT_EQ(run_with(ok, {"netchk", host}).out, "Have " + host + " ok\n");
    script fail{{-3, -3, -3, -3, -3}, {}, {}};
    EXPECT_EQ(run_with(fail, {"netchk", host}).out,
              "Host " + host + " not responding timeout = 5 sec, rc = -3\n");
  }
}

// A host text can hold anything: a control character must not reach a
// terminal or a log as it stands, and everything else must.
TEST(Command, ControlCharactersOfTheHostAreEscaped) {
  const struct {
    const char* host;
    const char* shown;
  } cases[] = {
      {"x\x1b]0;T\a\nHave db ok\r", "x\\x1b]0;T\\x07\\x0aHave db ok\\x0d"},
      {"\t\x01\x1f\x7f", "\\x09\\x01\\x1f\\x7f"},
      {" ~", " ~"},
      // C1 as UTF-8 (U+0085, U+009B), and lone bytes 0x80-0x9f that are no sequence's
      {"a\xc2\x85" "b\xc2\x9b", "a\\xc2\\x85b\\xc2\\x9b"},
      {"\x80\x9b\x9f", "\\x80\\x9b\\x9f"},
      // both ends of C1 as UTF-8
      {"\xc2\x80" "\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      // line and paragraph separators, which readers split on, and the format
      // characters that reorder or hide text: as UTF-8 and cut short
      {"x\xe2\x80\xa8Have db ok\xe2\x80\xa9", "x\\xe2\\x80\\xa8Have db ok\\xe2\\x80\\xa9"},
      {"\xe2\x80\x8b\xe2\x80\x8d\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa0\xe2\x81\xa6\xe2\x81\xa9\xef\xbb\xbf",
       "\\xe2\\x80\\x8b\\xe2\\x80\\x8d\\xe2\\x80\\xaa\\xe2\\x80\\xae\\xe2\\x81\\xa0\\xe2\\x81\\xa6\\xe2\\x81\\xa9\\xef\\xbb\\xbf"},
      {"\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
      // a sequence cut short, overlong or a surrogate is no sequence: each of its bytes is escaped
      {"\xe2\x80", "\\xe2\\x80"},
      {"\xc0\x8a", "\\xc0\\x8a"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xe0\x9b\x9b", "\\xe0\\x9b\\x9b"},
      {"\xc1\x9b", "\\xc1\\x9b"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      // bytes of no UTF-8 at all, and Latin-1 text, which a reader may show as anything
      {"\xc2\xa0\xe9\xff", "\xc2\xa0\\xe9\\xff"},
      {"caf\xe9.test", "caf\\xe9.test"},
      // the rest of the format characters, each range at both ends: U+00AD, U+0600, U+0605,
      // U+061C, U+06DD, U+070F, U+0890, U+08E2, U+180E, U+200E, U+200F, U+2061, U+2064,
      // U+206A, U+206F, U+FFF9, U+FFFB, U+110BD, U+13430, U+1343F, U+1BCA0, U+1D173,
      // U+E0001, U+E0020, U+E007F
      {"\xc2\xad", "\\xc2\\xad"},
      {"\xd8\x80\xd8\x85\xd8\x9c\xdb\x9d\xdc\x8f", "\\xd8\\x80\\xd8\\x85\\xd8\\x9c\\xdb\\x9d\\xdc\\x8f"},
      {"\xe0\xa2\x90\xe0\xa3\xa2\xe1\xa0\x8e", "\\xe0\\xa2\\x90\\xe0\\xa3\\xa2\\xe1\\xa0\\x8e"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x81\xa1\xe2\x81\xa4\xe2\x81\xaa\xe2\x81\xaf",
       "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x81\\xa1\\xe2\\x81\\xa4\\xe2\\x81\\xaa\\xe2\\x81\\xaf"},
      {"\xef\xbf\xb9\xef\xbf\xbb", "\\xef\\xbf\\xb9\\xef\\xbf\\xbb"},
      {"\xf0\x91\x82\xbd\xf0\x93\x90\xb0\xf0\x93\x90\xbf\xf0\x9b\xb2\xa0\xf0\x9d\x85\xb3",
       "\\xf0\\x91\\x82\\xbd\\xf0\\x93\\x90\\xb0\\xf0\\x93\\x90\\xbf\\xf0\\x9b\\xb2\\xa0\\xf0\\x9d\\x85\\xb3"},
      {"\xf3\xa0\x80\x81\xf3\xa0\x80\xa0\xf3\xa0\x81\xbf", "\\xf3\\xa0\\x80\\x81\\xf3\\xa0\\x80\\xa0\\xf3\\xa0\\x81\\xbf"},
      // a well-formed character beside them stands (U+D6DB), and so do their neighbours:
      // U+00AC, U+00AE, U+0606, U+061B, U+200A, U+2027, U+202F, U+2065, U+2070, U+FEFE,
      // U+FFF8, U+FFFC, U+E0000, U+E0080
      {"\xed\x9b\x9b", "\xed\x9b\x9b"},
      {"\xc2\xac\xc2\xae\xd8\x86\xd8\x9b\xe2\x80\x8a\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0",
       "\xc2\xac\xc2\xae\xd8\x86\xd8\x9b\xe2\x80\x8a\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0"},
      {"\xef\xbb\xbe\xef\xbf\xb8\xef\xbf\xbc\xf3\xa0\x80\x80\xf3\xa0\x82\x80",
       "\xef\xbb\xbe\xef\xbf\xb8\xef\xbf\xbc\xf3\xa0\x80\x80\xf3\xa0\x82\x80"},
      // UTF-8 whose continuation bytes fall in 0x80-0x9f, U+00A0 and beyond: as they are
      {"h\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", "h\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    script ok{{0}, {}, {}};
    EXPECT_EQ(run_with(ok, {"netchk", c.host}).out, std::string("Have ") + c.shown + " ok\n") << c.shown;
    script fail{{-3, -3, -3, -3, -3}, {}, {}};
    const outcome o = run_with(fail, {"netchk", c.host});
    EXPECT_EQ(o.out, std::string("Host ") + c.shown + " not responding timeout = 5 sec, rc = -3\n");
    EXPECT_EQ(o.status, -3);
  }
}

// The one line fits the buffer longest_line sizes, so that it goes out in one write.
TEST(Command, TheLineFitsItsBufferWhateverTheHost) {
  const std::string hosts[] = {"", "h", std::string(5000, 'a'), std::string(3000, '\x1b'),
                               std::string(1000, '\x9b') + "\xe2\x80\xa8"};
  for (const std::string& host : hosts) {
    for (const char* seconds : {"-1", "0"}) {
      script fail{{-2147483647 - 1, -2147483647 - 1, -2147483647 - 1, -2147483647 - 1, -2147483647 - 1}, {}, {}};
      const outcome o = run_with(fail, {"netchk", host, seconds});
      std::vector<std::string> args{"netchk", host, seconds};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      EXPECT_LE(o.out.size(), netchk::longest_line(3, argv.data())) << host.size() << " bytes, " << seconds;
    }
  }
  script none{{}, {}, {}};
  char name[] = "netchk";
  char* bare[] = {name};
  EXPECT_EQ(run_with(none, {"netchk"}).out.size() + 1, netchk::longest_line(1, bare));
}

TEST(Command, AFailedWriteChangesNothing) {
  // A stream opened read-only: every write to it fails.
  std::FILE* broken = std::fopen("/dev/null", "r");
  ASSERT_NE(broken, nullptr);
  script s{{-2, -2, -2, -2, -4}, {}, {}};
  current = &s;
  char name[] = "netchk", host[] = "h";
  char* argv[] = {name, host, nullptr};
  EXPECT_EQ(netchk::run(2, argv, scripted_probe, broken), -4);
  EXPECT_EQ(s.calls.size(), 5u);
  std::fclose(broken);
}

}  // namespace
