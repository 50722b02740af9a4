#include "netchk.h"

#include <cstring>

#include "host_text.h"

namespace netchk {
namespace {

constexpr int attempt_limit = 5;
constexpr int payload_size = 56;
constexpr std::uint32_t default_timeout_ms = 5000;

// The C locale's white space, as isspace sees it.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int32_t parse_seconds(const char* text) {
  while (is_space(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Unsigned arithmetic wraps where a signed accumulator would be undefined.
  std::uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<std::uint32_t>(*text - '0');
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

std::size_t longest_line(int argc, char** argv) {
  // Each byte of the host at most four once escaped; then the longest message
  // with the widest numbers.
  static constexpr char widest[] = "Host  not responding timeout = 4294967 sec, rc = -2147483648\n";
  if (argc < 2) return sizeof "Usage: netchk ip_addr or hostname [timeout in sec]\n";
  return 4 * std::strlen(argv[1]) + sizeof widest;
}

std::int32_t run(int argc, char** argv, probe_fn probe, std::FILE* out) {
  std::int32_t result = -1;
  std::uint32_t timeout_ms = default_timeout_ms;

  if (argc < 2) {
    std::fputs("Usage: netchk ip_addr or hostname [timeout in sec]\n", out);
    return result;
  }
  const char* host = argv[1];
  if (argc > 2) timeout_ms = static_cast<std::uint32_t>(parse_seconds(argv[2])) * 1000u;
  const std::uint32_t reported_timeout_ms = timeout_ms;

  // Only 0 stops early; a probe may change the word, and the next call gets it as left.
  for (int attempts = 0; result != 0 && attempts < attempt_limit; ++attempts)
    result = probe(host, payload_size, &timeout_ms);

  // Write errors are ignored on purpose: the exit status alone carries the outcome.
  // "Host %s not responding timeout = %ld sec, rc = %d\n" and "Have %s ok\n",
  // written piece by piece; the quotient is unsigned, and printed as such. The
  // host is written with its control characters escaped: a host text must not
  // move a terminal's cursor or start a second line that reads as a report.
  if (result < 0) {
    std::fputs("Host ", out);
    put_printable(out, host);
    std::fputs(" not responding timeout = ", out);
    put_decimal(out, reported_timeout_ms / 1000u);
    std::fputs(" sec, rc = ", out);
    put_decimal(out, result);
    std::fputs("\n", out);
    return result;
  }
  std::fputs("Have ", out);
  put_printable(out, host);
  std::fputs(" ok\n", out);
  return 0;
}

}  // namespace netchk
