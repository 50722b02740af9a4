// A hostile or slow peer for the end-to-end tests, on loopback only.
//   icmp_peer flood4 SECONDS    forged echo replies "from" the silent 127.0.0.2
//                               with every identifier and the sequence numbers
//                               of five attempts, and real echo traffic on 127.0.0.1
//   icmp_peer flood6 SECONDS    the same forgeries "from" ::1
//   icmp_peer late MILLISECONDS answers the first echo request to 127.0.0.1 it
//                               sees, that long after it came (run with the
//                               kernel's own echo replies turned off)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "packet.h"

namespace {

using clock_type = std::chrono::steady_clock;

sockaddr_in v4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

sockaddr_in6 v6(const char* text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

int raw_socket(int domain, int protocol, const sockaddr* bind_to, socklen_t length) {
  const int fd = socket(domain, SOCK_RAW, protocol);
  if (fd < 0 || (bind_to != nullptr && bind(fd, bind_to, length) != 0)) {
    std::perror("icmp_peer: socket");
    std::exit(2);
  }
  return fd;
}

std::size_t echo(std::uint8_t* out, std::uint8_t type, std::uint16_t id, std::uint16_t seq, bool v4_checksum) {
  out[0] = type;
  out[1] = 0;
  out[2] = out[3] = 0;
  out[4] = static_cast<std::uint8_t>(id >> 8);
  out[5] = static_cast<std::uint8_t>(id);
  out[6] = static_cast<std::uint8_t>(seq >> 8);
  out[7] = static_cast<std::uint8_t>(seq);
  for (std::size_t i = 0; i < 56; ++i) out[8 + i] = static_cast<std::uint8_t>(std::rand());
  if (v4_checksum) {
    const std::uint16_t sum = netchk::icmp::checksum({out, 64});
    out[2] = static_cast<std::uint8_t>(sum >> 8);
    out[3] = static_cast<std::uint8_t>(sum);
  }
  return 64;
}

int flood(bool v6_only, double seconds) {
  const sockaddr_in silent = v4("127.0.0.2"), live = v4("127.0.0.1");
  const sockaddr_in6 loop6 = v6("::1");
  const int forge = v6_only ? raw_socket(AF_INET6, IPPROTO_ICMPV6, reinterpret_cast<const sockaddr*>(&loop6), sizeof loop6)
                            : raw_socket(AF_INET, IPPROTO_ICMP, reinterpret_cast<const sockaddr*>(&silent), sizeof silent);
  const sockaddr* to = v6_only ? reinterpret_cast<const sockaddr*>(&loop6) : reinterpret_cast<const sockaddr*>(&live);
  const socklen_t to_length = v6_only ? sizeof loop6 : sizeof live;
  const int real4 = raw_socket(AF_INET, IPPROTO_ICMP, nullptr, 0);
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  std::uint8_t packet[64];
  unsigned long sent = 0;
  for (std::uint32_t round = 0; clock_type::now() < end; ++round) {
    const auto id = static_cast<std::uint16_t>(round);
    for (std::uint16_t seq = 1; seq <= 5; ++seq) {
      echo(packet, v6_only ? 129 : 0, id, seq, !v6_only);
      sent += sendto(forge, packet, 64, 0, to, to_length) > 0;
    }
    if (!v6_only && round % 8 == 0) {
      echo(packet, 8, static_cast<std::uint16_t>(std::rand()), 1, true);
      sent += sendto(real4, packet, 64, 0, reinterpret_cast<const sockaddr*>(&live), sizeof live) > 0;
    }
  }
  std::printf("%lu\n", sent);
  return 0;
}

int late(int milliseconds) {
  const int fd = raw_socket(AF_INET, IPPROTO_ICMP, nullptr, 0);
  std::uint8_t packet[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 28) continue;
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    std::uint8_t* icmp = packet + header;
    if (static_cast<std::size_t>(n) < header + 8 || icmp[0] != 8) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    icmp[0] = 0;
    icmp[2] = icmp[3] = 0;
    const std::size_t length = static_cast<std::size_t>(n) - header;
    const std::uint16_t sum = netchk::icmp::checksum({icmp, length});
    icmp[2] = static_cast<std::uint8_t>(sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(sum);
    sendto(fd, icmp, length, 0, reinterpret_cast<const sockaddr*>(&from), from_length);
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "flood4") == 0) return flood(false, std::atof(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "flood6") == 0) return flood(true, std::atof(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "late") == 0) return late(std::atoi(argv[2]));
  std::fputs("usage: icmp_peer flood4|flood6 SECONDS | late MILLISECONDS\n", stderr);
  return 2;
}
