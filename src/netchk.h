// The host check command: reads the command line, calls the probe at most five
// times and writes one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace netchk {

// Reaches `host`, sending `size` bytes of payload and waiting *timeout_ms; 0 means it answered.
using probe_fn = std::int32_t (*)(const char* host, int size, std::uint32_t* timeout_ms);

// Converts text as the C library's atoi does, but wraps modulo 2^32 instead of overflowing.
std::int32_t parse_seconds(const char* text);

// The most bytes the one line of a run can hold: a buffer of this size lets it go out in one write.
std::size_t longest_line(int argc, char** argv);

// The command itself: returns the exit status (0, -1, or the probe's last negative result).
std::int32_t run(int argc, char** argv, probe_fn probe, std::FILE* out);

}  // namespace netchk
