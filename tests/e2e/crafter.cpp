// Answers echo requests on loopback with packets the kernel would never make
// itself, one situation a run, for the tests that compare netchk with ping.
//   crafter SITUATION SECONDS READY
// watches loopback for echo requests to the silent 127.0.0.2 (situations
// ending in 4) or ::1 (ending in 6) and answers each from that address, then
// writes READY once it watches; on leaving, prints how many it sent:
//   paramprob4|6     a parameter problem (code 0) quoting the whole request
//   hopbyhop6, destopts6, routing6, fragment6
//                    address unreachable quoting the request behind one
//                    extension header of that kind
//   chainN_6         the same, behind a chain of N destination options
//   reassembly4|6    time exceeded in fragment reassembly (code 1)
//   code16_4         destination unreachable with the undefined code 16
//   truncated4|6     our echo reply, its payload cut to 40 bytes
//   mangled4|6       the same, one of those bytes changed
//   corrupted4|6     our echo reply, whole, one byte of its payload changed
//   late4|6          our echo reply, whole, 1.5 s after the request came
//   twice4|6         our echo reply, whole, 30 ms after the request came, and
//                    the same again 330 ms after it
//   idflood4|6       watches nothing: reads the identifiers of the ping
//                    sockets from /proc/net/icmp(6), as any user can, and
//                    floods errors that quote only the echo header
//   thief4|6         watches nothing: binds a ping socket of its own to each
//                    identifier /proc/net/icmp(6) shows, as any user in the
//                    group range may try, to be handed that socket's replies
//                    and errors; prints how many binds the kernel allowed
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "packet.h"

namespace {

using clock_type = std::chrono::steady_clock;
using packet = std::vector<std::uint8_t>;

// Told to stop (SIGTERM), it still says how many it sent.
volatile sig_atomic_t stopping = 0;
void stop(int) { stopping = 1; }
bool running(clock_type::time_point end) { return stopping == 0 && clock_type::now() < end; }

struct target {
  bool six;
  sockaddr_storage address{};
  socklen_t length = 0;
};

target silent(bool six) {
  target t{six};
  if (six) {
    auto& a = reinterpret_cast<sockaddr_in6&>(t.address);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &a.sin6_addr);
    t.length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(t.address);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    t.length = sizeof a;
  }
  return t;
}

// A raw socket whose packets come from the silent address.
int sender(const target& t) {
  const int fd = socket(t.six ? AF_INET6 : AF_INET, SOCK_RAW, t.six ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&t.address), t.length) != 0) {
    std::perror("crafter: raw socket");
    std::exit(2);
  }
  return fd;
}

void put_checksum(packet& icmp, bool six) {
  if (six) return;  // the kernel sums ICMPv6 itself
  icmp[2] = icmp[3] = 0;
  const std::uint16_t sum = netchk::icmp::checksum(icmp);
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);
}

// An error of type and code that quotes `quoted`, an IP packet.
packet error(std::uint8_t type, std::uint8_t code, const packet& quoted, bool six) {
  packet p{type, code, 0, 0, 0, 0, 0, 0};
  p.insert(p.end(), quoted.begin(), quoted.end());
  put_checksum(p, six);
  return p;
}

// The request behind `count` extension headers of `kind`, as a quote holds it.
packet behind_extensions(const packet& request6, std::uint8_t kind, std::size_t count = 1) {
  packet p(request6.begin(), request6.begin() + 40);
  p[6] = kind;
  const std::size_t length = request6.size() - 40 + 8 * count;
  p[4] = static_cast<std::uint8_t>(length >> 8);
  p[5] = static_cast<std::uint8_t>(length);
  for (std::size_t i = 0; i < count; ++i) {
    packet header(8);
    header[0] = i + 1 < count ? kind : 58;  // then ICMPv6; the length byte 0 means 8 bytes, and a fragment at offset 0
    p.insert(p.end(), header.begin(), header.end());
  }
  p.insert(p.end(), request6.begin() + 40, request6.end());
  return p;
}

// What to send for one request (an IP packet), or nothing.
packet answer(const std::string& situation, const packet& request, bool six) {
  const std::size_t ip = six ? 40 : static_cast<std::size_t>(request[0] & 0x0f) * 4;
  const std::string s = situation.substr(0, situation.size() - 1);
  if (s == "paramprob") return error(six ? 4 : 12, 0, request, six);
  if (s == "reassembly") return error(six ? 3 : 11, 1, request, six);
  if (s == "code16_") return error(3, 16, request, six);
  if (s == "hopbyhop") return error(1, 3, behind_extensions(request, 0), six);
  if (s == "destopts") return error(1, 3, behind_extensions(request, 60), six);
  if (s == "routing") return error(1, 3, behind_extensions(request, 43), six);
  if (s == "fragment") return error(1, 3, behind_extensions(request, 44), six);
  if (s.rfind("chain", 0) == 0) return error(1, 3, behind_extensions(request, 60, std::stoul(s.substr(5))), six);
  if (s == "late") usleep(1'500'000);
  if (s == "truncated" || s == "mangled" || s == "corrupted" || s == "late" || s == "twice") {
    packet reply(request.begin() + static_cast<std::ptrdiff_t>(ip), request.end());
    if (reply.size() < 8 + 40) return {};
    if (s == "truncated" || s == "mangled") reply.resize(8 + 40);
    reply[0] = six ? 129 : 0;
    if (s == "mangled") reply[8 + 39] ^= 0xff;
    if (s == "corrupted") reply[8 + 20] ^= 0xff;
    put_checksum(reply, six);
    return reply;
  }
  return {};
}

// Echo requests to the silent address, as loopback delivers them.
int watch(const std::string& situation, const target& t, double seconds, const char* ready) {
  const std::uint16_t protocol = htons(t.six ? ETH_P_IPV6 : ETH_P_IP);
  const int tap = socket(AF_PACKET, SOCK_DGRAM, protocol);
  sockaddr_ll on_lo{};
  on_lo.sll_family = AF_PACKET;
  on_lo.sll_protocol = protocol;
  on_lo.sll_ifindex = 1;  // loopback is always the first link of a namespace
  if (tap < 0 || bind(tap, reinterpret_cast<const sockaddr*>(&on_lo), sizeof on_lo) != 0) {
    std::perror("crafter: packet socket");
    return 2;
  }
  const int out = sender(t);
  if (std::FILE* f = std::fopen(ready, "w")) std::fclose(f);
  const auto end = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  unsigned long sent = 0;
  std::uint8_t buffer[2048];
  // Replies sent at a time of their own (twice), each with where it goes.
  struct due {
    clock_type::time_point at;
    packet reply;
    sockaddr_storage to;
    socklen_t to_length;
  };
  std::vector<due> later;
  const bool twice = situation.rfind("twice", 0) == 0;
  while (running(end)) {
    for (auto d = later.begin(); d != later.end();) {
      if (d->at > clock_type::now()) {
        ++d;
        continue;
      }
      sent += sendto(out, d->reply.data(), d->reply.size(), 0, reinterpret_cast<const sockaddr*>(&d->to), d->to_length) > 0;
      d = later.erase(d);
    }
    pollfd p{tap, POLLIN, 0};
    if (poll(&p, 1, later.empty() ? 50 : 1) != 1) continue;
    sockaddr_ll from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(tap, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < (t.six ? 48 : 28) || from.sll_pkttype == PACKET_OUTGOING) continue;
    const packet request(buffer, buffer + n);
    const bool ours = t.six ? request[6] == 58 && request[40] == 128 &&
                                  std::memcmp(&request[24], &reinterpret_cast<const sockaddr_in6&>(t.address).sin6_addr, 16) == 0
                            : request[9] == 1 && request[static_cast<std::size_t>(request[0] & 0x0f) * 4] == 8 &&
                                  std::memcmp(&request[16], &reinterpret_cast<const sockaddr_in&>(t.address).sin_addr, 4) == 0;
    if (!ours) continue;
    const packet reply = answer(situation, request, t.six);
    if (reply.empty()) continue;
    // To whoever asked: the request's source.
    sockaddr_storage to{};
    socklen_t to_length;
    if (t.six) {
      auto& a = reinterpret_cast<sockaddr_in6&>(to);
      a.sin6_family = AF_INET6;
      std::memcpy(&a.sin6_addr, &request[8], 16);
      to_length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(to);
      a.sin_family = AF_INET;
      std::memcpy(&a.sin_addr, &request[12], 4);
      to_length = sizeof a;
    }
    if (twice) {
      const auto now = clock_type::now();
      later.push_back({now + std::chrono::milliseconds(30), reply, to, to_length});
      later.push_back({now + std::chrono::milliseconds(330), reply, to, to_length});
      continue;
    }
    sent += sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_length) > 0;
  }
  std::printf("%lu\n", sent);
  return 0;
}

// The echo identifiers of the ping sockets open now: their local ports.
std::vector<std::uint16_t> ping_identifiers(bool six) {
  std::vector<std::uint16_t> ids;
  std::FILE* f = std::fopen(six ? "/proc/net/icmp6" : "/proc/net/icmp", "r");
  if (f == nullptr) return ids;
  char line[512];
  std::fgets(line, sizeof line, f);  // the column names
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned port = 0;
    if (std::sscanf(line, " %*d: %*[0-9A-Fa-f]:%x", &port) == 1) ids.push_back(static_cast<std::uint16_t>(port));
  }
  std::fclose(f);
  return ids;
}

// Errors about each ping socket's identifier that quote nothing but the echo
// header: they prove nothing, and must end no attempt.
int id_flood(const target& t, double seconds, const char* ready) {
  const int out = sender(t);
  packet quoted(t.six ? 48 : 28);
  if (t.six) {
    quoted[0] = 0x60;
    quoted[5] = 64;
    quoted[6] = 58;
    quoted[7] = 64;
    quoted[23] = quoted[39] = 1;  // from ::1 to ::1
    quoted[40] = 128;
  } else {
    const std::uint8_t head[] = {0x45, 0, 0, 84, 0, 0, 0x40, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 2, 8};
    std::memcpy(quoted.data(), head, sizeof head);
  }
  const std::size_t echo = t.six ? 40 : 20;
  if (std::FILE* f = std::fopen(ready, "w")) std::fclose(f);
  const auto end = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  unsigned long sent = 0;
  std::vector<std::uint16_t> ids;
  auto read_at = clock_type::now();
  while (running(end)) {
    if (clock_type::now() >= read_at) {
      ids = ping_identifiers(t.six);
      read_at = clock_type::now() + std::chrono::milliseconds(10);
    }
    if (ids.empty()) {
      usleep(1000);
      continue;
    }
    for (const std::uint16_t id : ids) {
      quoted[echo + 4] = static_cast<std::uint8_t>(id >> 8);
      quoted[echo + 5] = static_cast<std::uint8_t>(id);
      quoted[echo + 7] = static_cast<std::uint8_t>(sent);
      const packet e = error(t.six ? 1 : 3, t.six ? 3 : 1, quoted, t.six);
      sent += sendto(out, e.data(), e.size(), 0, reinterpret_cast<const sockaddr*>(&t.address), t.length) > 0;
    }
  }
  std::printf("%lu\n", sent);
  return 0;
}

// A second ping socket bound to each identifier in use: where the kernel lets
// it, the replies and errors of the socket bound first come to it instead.
int thief(bool six, double seconds, const char* ready) {
  std::vector<int> taken;
  std::vector<std::uint16_t> tried;
  if (std::FILE* f = std::fopen(ready, "w")) std::fclose(f);
  const auto end = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  while (running(end)) {
    for (const std::uint16_t id : ping_identifiers(six)) {
      if (std::find(tried.begin(), tried.end(), id) != tried.end()) continue;
      tried.push_back(id);
      const int fd = socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM, six ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
      if (fd < 0) continue;
      sockaddr_storage at{};
      socklen_t length = sizeof(sockaddr_in);
      if (six) {
        auto& a = reinterpret_cast<sockaddr_in6&>(at);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(id);
        length = sizeof a;
      } else {
        auto& a = reinterpret_cast<sockaddr_in&>(at);
        a.sin_family = AF_INET;
        a.sin_port = htons(id);
      }
      if (bind(fd, reinterpret_cast<const sockaddr*>(&at), length) == 0) {
        taken.push_back(fd);
      } else {
        close(fd);
      }
    }
    usleep(1000);
  }
  std::printf("%zu\n", taken.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strlen(argv[1]) < 2) {
    std::fputs("usage: crafter SITUATION SECONDS READY\n", stderr);
    return 2;
  }
  const std::string situation = argv[1];
  const target t = silent(situation.back() == '6');
  struct sigaction on_term {};
  on_term.sa_handler = stop;
  sigaction(SIGTERM, &on_term, nullptr);
  if (situation.rfind("idflood", 0) == 0) return id_flood(t, std::atof(argv[2]), argv[3]);
  if (situation.rfind("thief", 0) == 0) return thief(t.six, std::atof(argv[2]), argv[3]);
  return watch(situation, t, std::atof(argv[2]), argv[3]);
}
