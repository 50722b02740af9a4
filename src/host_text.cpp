#include "host_text.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace netchk {
namespace {

bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The code point of the well-formed sequence of n bytes at s, or -1: no
// overlong forms, no surrogates, nothing past U+10FFFF.
long decode(const unsigned char* s, std::size_t n) {
  static constexpr long least[] = {0, 0, 0x80, 0x800, 0x10000};
  long cp = s[0] & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if (!continuation(s[i])) return -1;
    cp = cp << 6 | (s[i] & 0x3f);
  }
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  return cp;
}

// Unicode's format characters (category Cf, as of Unicode 15): they reorder,
// join or hide text on a screen, and no name or address holds one.
struct range {
  long first, last;
};
constexpr range format_chars[] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
    {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

// C0, DEL and C1; the line and paragraph separators, which many readers take
// for a line end; and the format characters.
bool is_control(long cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) return true;
  return cp >= format_chars[0].first && std::any_of(std::begin(format_chars), std::end(format_chars),
                     [cp](const range& r) { return cp >= r.first && cp <= r.last; });
}

}  // namespace

text_char next_char(const unsigned char* s, std::size_t left) {
  const unsigned char b = s[0];
  const std::size_t n = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
  if (n == 1) return {1, is_control(b)};
  if (n != 0 && n <= left) {
    const long cp = decode(s, n);
    if (cp >= 0) return {n, is_control(cp)};
  }
  // Not part of a sequence: a reader may take it for anything (a lone C1 byte
  // is the control it stands for in ISO 8859), and no name holds one.
  return {1, true};
}

bool has_control(const char* text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t left = std::strlen(text); left > 0;) {
    const text_char c = next_char(s, left);
    if (c.control) return true;
    s += c.length;
    left -= c.length;
  }
  return false;
}

void put_printable(std::FILE* out, const char* text, char also) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t left = std::strlen(text);
  // The common host holds no control character: one write, as before.
  const unsigned char* run = s;
  while (left > 0) {
    const text_char c = next_char(s, left);
    if (c.control || (also != '\0' && *s == static_cast<unsigned char>(also))) {
      std::fwrite(run, 1, static_cast<std::size_t>(s - run), out);
      static constexpr char hex[] = "0123456789abcdef";
      for (std::size_t i = 0; i < c.length; ++i) {
        const char escaped[] = {'\\', 'x', hex[s[i] >> 4], hex[s[i] & 0xf]};
        std::fwrite(escaped, 1, sizeof escaped, out);
      }
      run = s + c.length;
    }
    s += c.length;
    left -= c.length;
  }
  std::fwrite(run, 1, static_cast<std::size_t>(s - run), out);
}

void put_decimal(std::FILE* out, std::int64_t v) {
  char digits[24];
  char* at = std::end(digits);
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    *--at = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--at = '-';
  std::fwrite(at, 1, static_cast<std::size_t>(std::end(digits) - at), out);
}

}  // namespace netchk
