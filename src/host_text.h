// What a report writes: a host text made safe for a terminal or a log, and numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace netchk {

// Bytes at s that make one character: the length of a well-formed UTF-8
// sequence, or 1 for any other byte. control is set for C0 (0x00-0x1f), DEL,
// C1 (U+0080-U+009F), the line and paragraph separators (U+2028, U+2029),
// every format character (Unicode's category Cf) and every byte that is not
// part of a well-formed sequence.
struct text_char {
  std::size_t length;
  bool control;
};
text_char next_char(const unsigned char* s, std::size_t left);

// Whether text holds a control character: no name or address ever does.
bool has_control(const char* text);

// Writes text with each byte of a control character as \xHH, every other byte as it is;
// so too the byte `also`, where the reader gives it a meaning of its own (a
// monitoring system reads what follows a '|' as performance data).
void put_printable(std::FILE* out, const char* text, char also = '\0');

// Writes v in decimal, as "%ld" does. A report needs no more of printf than
// this, and printf's first call costs more than the rest of a check.
void put_decimal(std::FILE* out, std::int64_t v);

}  // namespace netchk
