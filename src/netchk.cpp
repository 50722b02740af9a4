#include "netchk.h"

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
  if (result < 0) {
    // The quotient is unsigned; widening it to long keeps the text exact for "%ld".
    std::fprintf(out, "Host %s not responding timeout = %ld sec, rc = %d\n", host,
                 static_cast<long>(reported_timeout_ms / 1000u), static_cast<int>(result));
    return result;
  }
  std::fprintf(out, "Have %s ok\n", host);
  return 0;
}

}  // namespace netchk
