// libFuzzer target: whatever the parser and judge take for ours, the raw
// sockets' kernel filter must keep, or our reply or proof would be dropped
// before we read it. Each input is a packet as a raw socket delivers it, read
// both ways: as IPv4, behind its IP header, and as IPv6, from its ICMPv6
// header. The filter runs as the probe attaches it, on a datagram socket pair,
// which needs no privilege.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "filter.h"
#include "packet.h"

using namespace netchk::icmp;

namespace {

// The unit tests' identifier and secret, so that their packets seed this.
constexpr std::uint16_t our_id = 0x1234;
constexpr token secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr int requests = 64;  // sequence numbers 1 to 64, of 56 bytes each

// A socket pair whose receiving end runs the filter for family f.
struct filtered_pair {
  int send_fd = -1, receive_fd = -1;

  explicit filtered_pair(family f) {
    const filter_program program = foreign_filter(f, our_id);
    int pair[2];
    if (program.size == 0 || ::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) std::abort();
    sock_fprog prog{static_cast<unsigned short>(program.size), const_cast<sock_filter*>(program.code.data())};
    if (::setsockopt(pair[1], SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) std::abort();
    // Room for the largest input, and a receiving end that never blocks.
    const int room = 1 << 20;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    send_fd = pair[0];
    receive_fd = pair[1];
  }

  // Whether the filter lets the whole packet through.
  bool keeps(bytes packet) const {
    static std::uint8_t got[1 << 17];
    if (::send(send_fd, packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) std::abort();
    const ssize_t n = ::recv(receive_fd, got, sizeof got, MSG_DONTWAIT);
    return n == static_cast<ssize_t>(packet.size());
  }
};

// The address a packet is about: where the request an error quotes went, or who
// sent a reply (an IPv4 raw socket sees it in the IP header; an IPv6 one only
// from recvfrom, here loopback). Every request went there, so the judge
// decides on the identifier, the sequence and the payload alone.
address about(family f, const event& e, bytes packet) {
  if (e.what == kind::error) return e.destination;
  address a;
  a.fam = f;
  if (f == family::v4) {
    for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = packet[12 + i];
  } else {
    a.bytes[15] = 1;
  }
  return a;
}

void check(family f, bytes packet) {
  static const filtered_pair v4(family::v4), v6(family::v6);
  const event e = parse_packet(f, f == family::v4, packet);
  if (e.what == kind::other || e.id != our_id) return;
  ledger sent(secret);
  const address to = about(f, e, packet);
  for (int i = 0; i < requests; ++i) sent.record(to, 56);
  if (judge(sent, our_id, e, to).what == verdict::ignore) return;
  if (!(f == family::v4 ? v4 : v6).keeps(packet)) {
    std::fprintf(stderr, "the kernel filter drops an %s packet the parser and judge take for ours\n",
                 f == family::v4 ? "IPv4" : "IPv6");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bytes packet(data, size);
  check(family::v4, packet);
  check(family::v6, packet);
  return 0;
}
