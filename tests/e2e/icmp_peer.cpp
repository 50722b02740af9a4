// A hostile or slow peer for the end-to-end tests, on loopback only.
//   icmp_peer flood4 SECONDS    forged echo replies "from" the silent 127.0.0.2
//                               with every identifier and the sequence numbers
//                               of five attempts, and real echo traffic on 127.0.0.1;
//                               prints "swept" each time it has sent them all
//   icmp_peer flood6 SECONDS    the same forgeries "from" ::1
//   icmp_peer late MILLISECONDS [COUNT]
//                               answers the first COUNT (1) echo requests to
//                               127.0.0.1 it sees, each that long after it came
//                               (run with the kernel's own echo replies off),
//                               and prints when it saw each, in seconds since
//                               the epoch
//   icmp_peer replies SECONDS   a flood of foreign echo replies to 127.0.0.1
//   icmp_peer forge4|forge6 full|short SECONDS
//                               watches loopback and answers each echo request
//                               to 127.0.0.2 (or ::1) with an unreachable error
//                               that quotes its identifier and sequence and then
//                               a foreign payload (full) or nothing more (short)
//   icmp_peer delay MILLISECONDS[,MILLISECONDS...] SECONDS [report]
//                               answers every echo request to 127.0.0.1 that
//                               long after it came, however many are waiting,
//                               each the next of the delays given, round again
//                               after the last (run with the kernel's own echo
//                               replies off); with report, prints how long it
//                               held each, from the kernel's stamp of its arrival
//   icmp_peer errflood4|errflood6|errflood6x SECONDS
//                               a flood of unreachable errors to 127.0.0.1 (or
//                               ::1), each quoting an echo request with a
//                               random identifier sent to a silent address;
//                               6x quotes it behind a hop-by-hop header, and
//                               every other one names UDP there instead
//   icmp_peer sink SECONDS      records what reaches UDP 127.0.0.53:53
//   icmp_peer slowdns MILLISECONDS SECONDS
//                               a name server on UDP 127.0.0.53:53 that gives
//                               every name the address 127.0.0.2 (and no IPv6
//                               one), each answer that long after its query
//   icmp_peer lookup NAME       what the C library's getaddrinfo gives for NAME,
//                               asked as netchk asks: its addresses in order, or
//                               the error's name
// With ICMP_PEER_READY set, each writes the file it names once its sockets are
// open, for the test to wait on.
#include <arpa/inet.h>
#include <linux/icmp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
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

// Told to stop (SIGTERM), each still says what it has to say.
volatile sig_atomic_t stopping = 0;
void stop(int) { stopping = 1; }
template <class time_point>
bool running(time_point end) { return stopping == 0 && clock_type::now() < end; }

// Tells the test, where it asked, that our sockets are open.
void ready() {
  if (const char* path = std::getenv("ICMP_PEER_READY"))
    if (std::FILE* f = std::fopen(path, "w")) std::fclose(f);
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
  ready();
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  std::uint8_t packet[64];
  unsigned long sent = 0;
  for (std::uint32_t round = 0; running(end); ++round) {
    const auto id = static_cast<std::uint16_t>(round);
    for (std::uint16_t seq = 1; seq <= 5; ++seq) {
      echo(packet, v6_only ? 129 : 0, id, seq, !v6_only);
      sent += sendto(forge, packet, 64, 0, to, to_length) > 0;
    }
    if (!v6_only && round % 8 == 0) {
      echo(packet, 8, static_cast<std::uint16_t>(std::rand()), 1, true);
      sent += sendto(real4, packet, 64, 0, reinterpret_cast<const sockaddr*>(&live), sizeof live) > 0;
    }
    if (id == 0xffff) {
      std::puts("swept");
      std::fflush(stdout);
    }
  }
  std::printf("%lu\n", sent);
  return 0;
}

int late(int milliseconds, int count) {
  const int fd = raw_socket(AF_INET, IPPROTO_ICMP, nullptr, 0);
  // Echo requests only: a flood of replies must not crowd them out of our queue.
  icmp_filter requests_only{~(1u << ICMP_ECHO)};
  setsockopt(fd, SOL_RAW, ICMP_FILTER, &requests_only, sizeof requests_only);
  std::uint8_t packet[65536];
  ready();
  while (count > 0) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 28) continue;
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    std::uint8_t* icmp = packet + header;
    if (static_cast<std::size_t>(n) < header + 8 || icmp[0] != 8) continue;
    const auto seen = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    std::printf("%.3f\n", seen.count());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    icmp[0] = 0;
    icmp[2] = icmp[3] = 0;
    const std::size_t length = static_cast<std::size_t>(n) - header;
    const std::uint16_t sum = netchk::icmp::checksum({icmp, length});
    icmp[2] = static_cast<std::uint8_t>(sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(sum);
    sendto(fd, icmp, length, 0, reinterpret_cast<const sockaddr*>(&from), from_length);
    --count;
  }
  return 0;
}

void put_checksum(std::uint8_t* icmp, std::size_t length) {
  icmp[2] = icmp[3] = 0;
  const std::uint16_t sum = netchk::icmp::checksum({icmp, length});
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);
}

int replies(double seconds) {
  const sockaddr_in live = v4("127.0.0.1");
  const int fd = raw_socket(AF_INET, IPPROTO_ICMP, nullptr, 0);
  ready();
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  std::uint8_t packet[64];
  for (std::uint32_t n = 0; (n & 1023) != 0 || running(end); ++n) {
    echo(packet, 0, static_cast<std::uint16_t>(std::rand()), static_cast<std::uint16_t>(n), true);
    sendto(fd, packet, 64, 0, reinterpret_cast<const sockaddr*>(&live), sizeof live);
  }
  return 0;
}

// An error about each request we see, quoting it as a router would, but with a
// payload of our own, or with none at all.
int forge(bool six, bool full, double seconds) {
  const int tap = socket(AF_PACKET, SOCK_DGRAM, htons(six ? ETH_P_IPV6 : ETH_P_IP));
  sockaddr_ll on_lo{};
  on_lo.sll_family = AF_PACKET;
  on_lo.sll_protocol = htons(six ? ETH_P_IPV6 : ETH_P_IP);
  on_lo.sll_ifindex = 1;  // loopback is always the first link of a namespace
  if (tap < 0 || bind(tap, reinterpret_cast<const sockaddr*>(&on_lo), sizeof on_lo) != 0) {
    std::perror("icmp_peer: packet socket");
    return 2;
  }
  const int out = six ? raw_socket(AF_INET6, IPPROTO_ICMPV6, nullptr, 0) : raw_socket(AF_INET, IPPROTO_ICMP, nullptr, 0);
  const sockaddr_in silent = v4("127.0.0.2"), reply_to4 = v4("127.0.0.1");
  ready();
  const sockaddr_in6 loop6 = v6("::1");
  const std::size_t ip_header = six ? 40 : 20;
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  std::uint8_t packet[2048], error[2048];
  unsigned long forged = 0;
  while (running(end)) {
    pollfd p{tap, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    sockaddr_ll from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(tap, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    // Bound to one protocol, the socket sees packets as loopback delivers them, once each.
    if (n < static_cast<ssize_t>(ip_header + 8) || from.sll_pkttype == PACKET_OUTGOING) continue;
    const bool request = six ? packet[6] == 58 && packet[40] == 128 && std::memcmp(packet + 24, &loop6.sin6_addr, 16) == 0
                             : (packet[0] & 0x0f) == 5 && packet[9] == 1 && packet[20] == 8 &&
                                   std::memcmp(packet + 16, &silent.sin_addr, 4) == 0;
    if (!request) continue;
    const std::size_t quoted = full ? static_cast<std::size_t>(n) : ip_header + 8;
    for (std::size_t i = ip_header + 8; i < quoted; ++i) packet[i] = static_cast<std::uint8_t>(~packet[i]);
    error[0] = six ? 1 : 3;  // destination unreachable
    error[1] = six ? 3 : 1;  // address / host unreachable
    std::memset(error + 2, 0, 6);
    std::memcpy(error + 8, packet, quoted);
    const std::size_t length = 8 + quoted;
    if (!six) put_checksum(error, length);  // the kernel sums ICMPv6 itself
    const sockaddr* to = six ? reinterpret_cast<const sockaddr*>(&loop6) : reinterpret_cast<const sockaddr*>(&reply_to4);
    forged += sendto(out, error, length, 0, to, six ? sizeof loop6 : sizeof reply_to4) > 0;
  }
  std::printf("%lu\n", forged);
  return 0;
}

int sink(double seconds) {
  const sockaddr_in server = v4("127.0.0.53");
  sockaddr_in bound = server;
  bound.sin_port = htons(53);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    std::perror("icmp_peer: sink");
    return 2;
  }
  ready();
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  std::uint8_t packet[65536];
  while (running(end)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    const ssize_t n = recv(fd, packet, sizeof packet, 0);
    if (n > 0) fwrite(packet, 1, static_cast<std::size_t>(n), stdout);
  }
  return 0;
}

// Answers every query for an A record with 127.0.0.2, and any other with none,
// `milliseconds` after it came.
int slow_dns(int milliseconds, double seconds) {
  sockaddr_in bound = v4("127.0.0.53");
  bound.sin_port = htons(53);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    std::perror("icmp_peer: slowdns");
    return 2;
  }
  ready();
  struct pending {
    clock_type::time_point due;
    sockaddr_in to;
    std::size_t length;
    std::uint8_t answer[600];
  };
  static pending queue[64];
  std::size_t head = 0, tail = 0;
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  while (running(end)) {
    const auto now = clock_type::now();
    for (; head != tail && queue[head % 64].due <= now; ++head) {
      const pending& p = queue[head % 64];
      sendto(fd, p.answer, p.length, 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
    }
    int timeout = 20;
    if (head != tail)
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(queue[head % 64].due - now).count());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout < 0 ? 0 : timeout) != 1) continue;
    std::uint8_t query[512];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    // The question: a name of labels, then its type and class.
    std::size_t at = 12;
    while (n > 12 && at < static_cast<std::size_t>(n) && query[at] != 0) at += 1u + query[at];
    if (n <= 12 || at + 5 > static_cast<std::size_t>(n) || tail - head == 64) continue;
    const std::size_t question_end = at + 5;
    const bool a_record = query[at + 1] == 0 && query[at + 2] == 1;
    pending& q = queue[tail++ % 64];
    q.due = clock_type::now() + std::chrono::milliseconds(milliseconds);
    q.to = from;
    std::memcpy(q.answer, query, question_end);
    q.answer[2] = 0x81;  // a response, recursion desired
    q.answer[3] = 0x80;  // recursion available, no error
    q.answer[4] = 0, q.answer[5] = 1;
    q.answer[6] = 0, q.answer[7] = a_record ? 1 : 0;
    std::memset(q.answer + 8, 0, 4);
    q.length = question_end;
    if (a_record) {
      const std::uint8_t record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 2};
      std::memcpy(q.answer + q.length, record, sizeof record);
      q.length += sizeof record;
    }
  }
  return 0;
}

}  // namespace

// A moment on the clock of the kernel's stamps, in nanoseconds.
std::int64_t wall_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int delay(const char* list, double seconds, bool report) {
  std::chrono::milliseconds delays[64];
  std::size_t count = 0;
  for (const char* at = list; count < 64;) {
    char* end = nullptr;
    const long ms = std::strtol(at, &end, 10);
    if (end == at || ms < 0 || (*end != ',' && *end != '\0')) return 2;
    delays[count++] = std::chrono::milliseconds(ms);
    if (*end == '\0') break;
    at = end + 1;
  }
  std::size_t seen = 0;
  const int fd = raw_socket(AF_INET, IPPROTO_ICMP, nullptr, 0);
  icmp_filter requests_only{~(1u << ICMP_ECHO)};
  setsockopt(fd, SOL_RAW, ICMP_FILTER, &requests_only, sizeof requests_only);
  // Each request's arrival as the kernel stamped it: what is reported is how
  // long it was really held, however late this process read it on a busy
  // machine. (An emulator that passes no stamp leaves the reading's time.)
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
  const sockaddr_in live = v4("127.0.0.1");
  ready();
  struct pending {
    clock_type::time_point due;
    std::int64_t arrived_ns;
    sockaddr_in to;
    std::size_t length;  // 0 once answered
    std::uint8_t icmp[128];
  };
  static pending queue[8192];  // in order of arrival; with several delays, not of when each is due
  std::size_t head = 0, tail = 0;
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  while (running(end)) {
    const auto now = clock_type::now();
    auto next = clock_type::time_point::max();
    for (std::size_t k = head; k != tail; ++k) {
      pending& p = queue[k % 8192];
      if (p.length == 0) continue;
      if (p.due > now) {
        next = std::min(next, p.due);
        continue;
      }
      const std::int64_t sent_ns = wall_ns();
      sendto(fd, p.icmp, p.length, 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
      p.length = 0;
      if (report) {
        std::printf("held %.3f ms\n", static_cast<double>(sent_ns - p.arrived_ns) / 1e6);
        std::fflush(stdout);
      }
    }
    while (head != tail && queue[head % 8192].length == 0) ++head;
    int timeout = 20;
    if (head != tail)
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout < 0 ? 0 : timeout) != 1) continue;
    std::uint8_t packet[2048];
    sockaddr_in from{};
    alignas(cmsghdr) char control[256];
    iovec io{packet, sizeof packet};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, 0);
    if (n < 28 || tail - head == 8192) continue;
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    const std::size_t length = static_cast<std::size_t>(n) - header;
    if (static_cast<std::size_t>(n) < header + 8 || length > sizeof queue[0].icmp || packet[header] != 8 ||
        std::memcmp(packet + 16, &live.sin_addr, 4) != 0)
      continue;
    pending& p = queue[tail++ % 8192];
    const std::int64_t read_ns = wall_ns();
    p.arrived_ns = read_ns;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP) {
        timeval t{};
        std::memcpy(&t, CMSG_DATA(c), sizeof t);
        p.arrived_ns = std::int64_t{t.tv_sec} * 1'000'000'000 + std::int64_t{t.tv_usec} * 1000;
      }
    // Due that long after it arrived, not after it was read.
    const std::int64_t read_late_ns = read_ns - p.arrived_ns;
    p.due = clock_type::now() + delays[seen++ % count] -
            std::chrono::nanoseconds(read_late_ns > 0 && read_late_ns < 1'000'000'000 ? read_late_ns : 0);
    p.to = from;
    p.length = length;
    std::memcpy(p.icmp, packet + header, length);
    p.icmp[0] = 0;
    put_checksum(p.icmp, length);
  }
  return 0;
}

int error_flood(bool six, bool extended, double seconds) {
  const int out = six ? raw_socket(AF_INET6, IPPROTO_ICMPV6, nullptr, 0) : raw_socket(AF_INET, IPPROTO_ICMP, nullptr, 0);
  ready();
  const sockaddr_in to4 = v4("127.0.0.1"), silent4 = v4("127.0.0.2");
  const sockaddr_in6 to6 = v6("::1"), silent6 = v6("fd00::2");
  std::uint8_t error[8 + 40 + 8 + 64] = {};
  error[0] = six ? 1 : 3;  // destination unreachable
  error[1] = six ? 3 : 1;  // address / host unreachable
  std::uint8_t* ip = error + 8;
  std::size_t length;
  std::uint8_t* hop_by_hop = nullptr;
  if (six) {
    const std::size_t extension = extended ? 8 : 0;
    ip[0] = 0x60;
    ip[5] = static_cast<std::uint8_t>(64 + extension);  // payload length
    ip[6] = extended ? 0 : 58;
    ip[7] = 64;
    std::memcpy(ip + 8, &to6.sin6_addr, 16);
    std::memcpy(ip + 24, &silent6.sin6_addr, 16);
    if (extended) hop_by_hop = ip + 40;
    length = 8 + 40 + extension + 64;
  } else {
    ip[0] = 0x45;
    ip[3] = 84;
    ip[8] = 64;
    ip[9] = 1;
    std::memcpy(ip + 12, &to4.sin_addr, 4);
    std::memcpy(ip + 16, &silent4.sin_addr, 4);
    length = 8 + 20 + 64;
  }
  std::uint8_t* request = error + length - 64;
  const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
  for (std::uint32_t n = 0; (n & 1023) != 0 || running(end); ++n) {
    echo(request, six ? 128 : 8, static_cast<std::uint16_t>(std::rand()), static_cast<std::uint16_t>(n), !six);
    if (hop_by_hop != nullptr) hop_by_hop[0] = n & 1 ? 17 : 58;
    if (six) {
      sendto(out, error, length, 0, reinterpret_cast<const sockaddr*>(&to6), sizeof to6);
    } else {
      put_checksum(error, length);
      sendto(out, error, length, 0, reinterpret_cast<const sockaddr*>(&to4), sizeof to4);
    }
  }
  return 0;
}

int lookup(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &list);
  if (rc != 0) {
    const char* what = rc == EAI_NONAME ? "NONAME" : rc == EAI_NODATA ? "NODATA" : rc == EAI_AGAIN ? "AGAIN"
                     : rc == EAI_FAIL ? "FAIL" : rc == EAI_SYSTEM ? "SYSTEM" : "OTHER";
    std::printf("EAI_%s\n", what);
    return 0;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN];
    const void* at = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                              : &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    std::printf("%s%s", ai == list ? "" : " ", inet_ntop(ai->ai_family, at, text, sizeof text));
  }
  std::printf("\n");
  freeaddrinfo(list);
  return 0;
}

int main(int argc, char** argv) {
  struct sigaction on_term {};
  on_term.sa_handler = stop;
  sigaction(SIGTERM, &on_term, nullptr);
  if (argc == 3 && std::strcmp(argv[1], "flood4") == 0) return flood(false, std::atof(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "flood6") == 0) return flood(true, std::atof(argv[2]));
  if (argc >= 3 && std::strcmp(argv[1], "late") == 0) return late(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 1);
  if (argc == 3 && std::strcmp(argv[1], "replies") == 0) return replies(std::atof(argv[2]));
  if (argc == 4 && std::strncmp(argv[1], "forge", 5) == 0)
    return forge(std::strcmp(argv[1], "forge6") == 0, std::strcmp(argv[2], "full") == 0, std::atof(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "sink") == 0) return sink(std::atof(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "lookup") == 0) return lookup(argv[2]);
  if ((argc == 4 || (argc == 5 && std::strcmp(argv[4], "report") == 0)) && std::strcmp(argv[1], "delay") == 0)
    return delay(argv[2], std::atof(argv[3]), argc == 5);
  if (argc == 4 && std::strcmp(argv[1], "slowdns") == 0) return slow_dns(std::atoi(argv[2]), std::atof(argv[3]));
  if (argc == 3 && std::strncmp(argv[1], "errflood", 8) == 0)
    return error_flood(argv[1][8] == '6', argv[1][9] == 'x', std::atof(argv[2]));
  std::fputs("usage: icmp_peer flood4|flood6|replies|errflood4|errflood6|errflood6x|sink SECONDS | late MILLISECONDS [COUNT]"
             " | delay|slowdns MILLISECONDS SECONDS | lookup NAME"
             " | forge4|forge6 full|short SECONDS\n", stderr);
  return 2;
}
