// libFuzzer target: whatever arrives on a socket must be read without a fault,
// and nothing but a reply made from our own request may count as an answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "packet.h"

using namespace netchk::icmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const bytes packet(data + 1, size - 1);
  const family f = mode & 1 ? family::v6 : family::v4;

  token secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xa5 ^ i);
  // Five requests to one address, as a run makes them.
  ledger sent(secret);
  address host;
  host.fam = f;
  host.bytes[0] = 127;
  host.bytes[3] = 1;
  for (int i = 0; i < 5; ++i) sent.record(host, 56);

  // Bit 2 alone: an error-queue message; with bit 1 too, a request's looped copy.
  const event e = (mode & 6) == 6 ? parse_looped_request(f, secret, packet)
                  : mode & 4      ? parse_queued_error(f, static_cast<std::uint8_t>(mode >> 3 & 0x0f),
                                                       static_cast<std::uint8_t>(mode >> 7), packet, host)
                                  : parse_packet(f, (mode & 2) != 0, packet);
  if ((e.what == kind::echo_reply || e.what == kind::sent) && !e.payload.empty()) {
    // The payload must lie inside the input.
    if (e.payload.data() < packet.data() || e.payload.data() + e.payload.size() > packet.data() + packet.size())
      std::abort();
  }
  const judgement j = judge(sent, 0x4242, e, host);
  if (j.what == verdict::answered) {
    // Only possible with our secret in every payload byte.
    for (std::size_t i = 0; i < e.payload.size(); ++i)
      if (e.payload[i] != secret[i % secret.size()]) std::abort();
  }

  // What we build must read back as our own request.
  std::uint8_t out[header_size + 64];
  const std::size_t n = build_echo_request(f, 0x4242, static_cast<std::uint16_t>(size), secret, size % 65, out);
  if (n != header_size + size % 65) std::abort();
  if (f == family::v4 && checksum({out, n}) != 0) std::abort();
  return 0;
}
