// ICMP echo packets, built and read without touching a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace netchk::icmp {

enum class family : std::uint8_t { v4, v6 };

struct address {
  family fam = family::v4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint32_t scope = 0;               // IPv6 interface index; 0 when unknown
};

using bytes = std::span<const std::uint8_t>;
using token = std::array<std::uint8_t, 16>;

inline constexpr std::size_t header_size = 8;
inline constexpr std::size_t max_payload = 65507;  // the most one IPv4 datagram can carry

// Same family and bytes; scopes need agree only where both are known.
bool same_host(const address& a, const address& b);

// Ones' complement sum of RFC 1071, as stored in an ICMPv4 header.
std::uint16_t checksum(bytes data);

// Writes an echo request with `size` payload bytes into out; returns its length, 0 when out is too small.
std::size_t build_echo_request(family f, std::uint16_t id, std::uint16_t seq, const token& secret,
                               std::size_t size, std::span<std::uint8_t> out);

enum class kind : std::uint8_t { other, echo_reply, error };

struct event {
  kind what = kind::other;
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  bytes payload;   // what follows the echo header: the reply's, or as much of our request's as an error quotes
  address target;  // error: where the request in error was sent
};

// Reads a packet as a socket delivers it: raw IPv4 sockets include the IP header, all others start at ICMP.
event parse_packet(family f, bool with_ip_header, bytes packet);

// Reads an error-queue message: the ICMP type the kernel reports and the copy of our request it holds.
event parse_queued_error(family f, std::uint8_t icmp_type, bytes request, const address& destination);

// What this process has sent. It lives as long as the process, so a late reply still counts.
class ledger {
 public:
  constexpr ledger() = default;
  explicit ledger(const token& secret) : secret_(secret) {}
  const token& secret() const { return secret_; }
  void set_secret(const token& secret) { secret_ = secret; }
  // Takes the next sequence number and remembers where it went and how much it carried.
  std::uint16_t record(const address& to, std::size_t size);

  struct entry {
    std::uint16_t seq = 0;
    std::uint32_t size = 0;
    address to;
    bool used = false;
  };
  // The request with `seq` sent to `to`, or nullptr if none is remembered.
  const entry* find(std::uint16_t seq, const address& to) const;

  // Requests are remembered by sequence number, so the newest this many are.
  static constexpr std::size_t capacity = 1024;

 private:
  token secret_{};
  std::uint16_t last_seq_ = 0;  // all zero, so a static ledger costs no start-up
  std::array<entry, capacity> sent_{};
};

enum class verdict : std::uint8_t { ignore, answered, unreachable };

struct judgement {
  verdict what = verdict::ignore;
  address host;  // the address that answered or could not be reached
};

// Ours only with our identifier, a sequence we sent to that very address and our payload: all of it
// in a reply, and in an error enough of it to show that the request it quotes was ours.
judgement judge(const ledger& sent, std::uint16_t id, const event& e, const address& source);

}  // namespace netchk::icmp
