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

  // The very same address, scope included.
  friend bool operator==(const address&, const address&) = default;
};

using bytes = std::span<const std::uint8_t>;
using token = std::array<std::uint8_t, 16>;

inline constexpr std::size_t header_size = 8;
inline constexpr std::size_t max_payload = 65507;  // the most one IPv4 datagram can carry

// The ICMP types an echo exchange meets, in each family's numbering.
struct message_types {
  std::uint8_t echo_request, echo_reply, unreachable, time_exceeded, parameter_problem;
};
constexpr message_types types_of(family f) {
  return f == family::v4 ? message_types{8, 0, 3, 11, 12} : message_types{128, 129, 1, 3, 4};
}
// The error types that may end an attempt; with the echo reply, all a raw socket need see.
constexpr std::array<std::uint8_t, 3> error_types(family f) {
  const message_types t = types_of(f);
  return {t.unreachable, t.time_exceeded, t.parameter_problem};
}
// Whether an error of this type and code, once it is shown to be about our request, ends the
// attempt: the host, or the way to it, refused it. The codes are those the kernel hands a ping
// socket, so that raw and datagram sockets answer alike.
bool ends_attempt(family f, std::uint8_t type, std::uint8_t code);

// The IPv6 next-header numbers a quoted request is read through to its ICMPv6 header, as
// the kernel reads them for a ping socket.
namespace next_header {
inline constexpr std::uint8_t hop_by_hop = 0, routing = 43, fragment = 44, authentication = 51,
                              destination_options = 60, icmpv6 = 58;
}
// How many extension headers a quoted request may carry before its ICMPv6 header. RFC 8200
// bounds the chain only by the packet, but the kernel's walk for a ping socket stops at 12
// (measured on Linux 7.3: 12 read, 13 not; older kernels walk on). The raw path, parser
// and kernel filter alike, stops there too, so that both socket kinds read a chain alike.
inline constexpr std::size_t max_quoted_extensions = 12;

// Same family and bytes; scopes need agree only where both are known.
bool same_host(const address& a, const address& b);

// A hash of the family and bytes mixed with `salt`. The scope is left out, so
// addresses that same_host takes for one hash alike.
std::size_t host_hash(const address& a, std::uint64_t salt);

// Ones' complement sum of RFC 1071, as stored in an ICMPv4 header.
std::uint16_t checksum(bytes data);

// Writes an echo request with `size` payload bytes into out; returns its length, 0 when out is too small.
std::size_t build_echo_request(family f, std::uint16_t id, std::uint16_t seq, const token& secret,
                               std::size_t size, std::span<std::uint8_t> out);

enum class kind : std::uint8_t { other, echo_reply, error, sent };

struct event {
  kind what = kind::other;
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  bytes payload;        // what follows the echo header: the reply's, or as much of our request's as an error quotes
  address destination;  // error, sent: where the request was sent
  std::uint8_t type = 0, code = 0;  // error: its ICMP type and code
  bool sourced = false;             // error: whether this side of our request is known
  address source;                   // error: the address our request left from, this machine's
};

// Whether an unreachable error of this type and code, sent by this machine
// itself about its own request, is its refusal to send it (a firewall's
// reject, a prohibit or reject route) rather than a neighbour that did not answer.
bool refuses(family f, std::uint8_t type, std::uint8_t code);

// Reads a packet as a socket delivers it: raw IPv4 sockets include the IP header, all others start at ICMP.
event parse_packet(family f, bool with_ip_header, bytes packet);

// Reads an error-queue message: the ICMP type and code the kernel reports, the copy of our
// request it holds, and, where known, the address the error came to: ours.
event parse_queued_error(family f, std::uint8_t icmp_type, std::uint8_t icmp_code, bytes request,
                         const address& destination, const address* to_us = nullptr);

// Reads the copy of a request that the kernel hands back with the time it left (a transmit time
// stamp): the IP packet as the device took it, behind whatever link-layer header the device put
// in front of it, which is looked through to a request carrying our secret. Only the first
// fragment of a long request comes back.
event parse_looped_request(family f, const token& secret, bytes frame);

// What this process has sent. It lives as long as the process, so a late reply still counts.
// Requests are found by sequence number and address in constant time, however many there are.
class ledger {
 public:
  struct entry {
    std::uint16_t seq = 0;
    bool used = false;
    std::uint32_t size = 0;
    std::uint32_t call = 0;    // the call that sent it, counted from 1
    std::uint32_t target = 0;  // which of that call's addresses it went to
    address to;
  };

  constexpr ledger() = default;
  explicit ledger(const token& secret) : secret_(secret) {}
  ledger(const ledger&) = delete;
  ledger& operator=(const ledger&) = delete;
  ~ledger();
  const token& secret() const { return secret_; }
  void set_secret(const token& secret) { secret_ = secret; }

  // Starts a call that will send up to `requests`: room is made for all of them, so none of them
  // is ever forgotten during the call; earlier calls' requests may be. False when memory runs out.
  bool begin_call(std::size_t requests);
  std::uint32_t call() const { return call_; }
  // Takes the next sequence number and remembers where it went, how much it carried and for
  // which of the call's addresses.
  std::uint16_t record(const address& to, std::size_t size, std::uint32_t target = 0);
  // The request with `seq` sent to `to`, or nullptr if none is remembered.
  const entry* find(std::uint16_t seq, const address& to) const;

 private:
  static constexpr std::size_t inline_slots = 64;
  entry* slots() { return heap_ != nullptr ? heap_ : inline_; }
  const entry* slots() const { return heap_ != nullptr ? heap_ : inline_; }
  std::size_t capacity() const { return heap_ != nullptr ? heap_capacity_ : inline_slots; }
  bool grow_to(std::size_t capacity);
  void forget_all();

  // All zero but the secret, so a static ledger costs no start-up.
  token secret_{};
  std::uint16_t last_seq_ = 0;
  std::uint32_t call_ = 0;
  std::size_t used_ = 0;
  std::size_t heap_capacity_ = 0;
  entry* heap_ = nullptr;
  entry inline_[inline_slots]{};
};

enum class verdict : std::uint8_t { ignore, answered, unreachable, left };  // left: a request seen leaving

struct judgement {
  verdict what = verdict::ignore;
  address host;  // the address that answered or could not be reached
  const ledger::entry* request = nullptr;  // the request it answers or is about
  address by;  // an error: who sent it
  bool by_us = false;         // an error: sent by this machine, from the address our request left from
  bool refused_here = false;  // an error: this machine's refusal to send the request (refuses)
  std::int64_t stamp_ns = 0;  // the kernel's stamp, on CLOCK_REALTIME: when a reply came in or a request
                              // left (verdict::left); 0 where it did not say
};

// Ours only with our identifier, a sequence we sent to that very address and our payload: in a reply
// (from `source`), an error (sent by `source`) and a request's looped copy alike, enough of it to show our secret, and nothing that is not ours (a reply
// cut short by the way counts; a longer one does not).
judgement judge(const ledger& sent, std::uint16_t id, const event& e, const address& source);

}  // namespace netchk::icmp
