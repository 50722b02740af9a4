#include "packet.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace netchk::icmp {
namespace {

constexpr std::uint8_t protocol_icmp = 1;
constexpr std::size_t ipv4_min_header = 20, ipv6_header = 40;

std::uint16_t get16(bytes p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

void put16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// The payload is the secret repeated: a reply that lacks it was not made from our request.
std::uint8_t payload_byte(const token& secret, std::size_t i) { return secret[i % secret.size()]; }

bool is_our_payload(const token& secret, bytes payload) {
  for (std::size_t i = 0; i < payload.size(); ++i)
    if (payload[i] != payload_byte(secret, i)) return false;
  return true;
}

// An error counts only if it quotes enough of the request to show our secret: anyone who
// can guess an identifier and a sequence number could otherwise cut a wait short. A reply
// is held to the same proof, so one that a middlebox cut short still counts.
bool shows_our_payload(const token& secret, bytes carried, std::size_t sent) {
  const std::size_t proof = std::min(sent, secret.size());
  return carried.size() >= proof && is_our_payload(secret, carried.first(std::min(carried.size(), sent)));
}

// An IPv4 header's length as the header itself gives it, or 0 when it is not a plausible one.
std::size_t ipv4_header_length(bytes p, std::uint8_t protocol) {
  if (p.size() < ipv4_min_header || p[0] >> 4 != 4 || p[9] != protocol) return 0;
  const std::size_t length = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  return length >= ipv4_min_header && length <= p.size() ? length : 0;
}

// An echo message's identifier, sequence number and payload; icmp holds at least a header.
event echo_fields(kind what, bytes icmp) {
  event e;
  e.what = what;
  e.id = get16(icmp, 4);
  e.seq = get16(icmp, 6);
  e.payload = icmp.subspan(header_size);
  return e;
}

// The echo request we sent, as it comes back quoted inside an error.
event quoted_request(family f, bytes icmp) {
  if (icmp.size() < header_size || icmp[0] != types_of(f).echo_request || icmp[1] != 0) return {};
  return echo_fields(kind::error, icmp);
}

event parse_icmp4(bytes icmp) {
  event e;
  if (icmp.size() < header_size || checksum(icmp) != 0) return e;
  const std::uint8_t type = icmp[0];
  if (type == types_of(family::v4).echo_reply && icmp[1] == 0) return echo_fields(kind::echo_reply, icmp);
  if (!ends_attempt(family::v4, type, icmp[1])) return e;
  // The quoted header may carry options: its own length field says where our ICMP header starts.
  const bytes inner = icmp.subspan(header_size);
  const std::size_t inner_header = ipv4_header_length(inner, protocol_icmp);
  if (inner_header == 0) return e;
  e = quoted_request(family::v4, inner.subspan(inner_header));
  std::copy_n(inner.begin() + 16, 4, e.destination.bytes.begin());
  std::copy_n(inner.begin() + 12, 4, e.source.bytes.begin());
  e.sourced = true;
  e.type = type;
  e.code = icmp[1];
  return e;
}

// Where the upper-layer header of a quoted IPv6 packet starts, through its extension
// headers as the kernel walks them for a ping socket; 0 unless that header is ICMPv6
// within the quote. A fragment header counts only on a first fragment: a later one
// holds no ICMPv6 header.
std::size_t quoted_icmp6_offset(bytes ip6) {
  std::uint8_t next = ip6[6];
  std::size_t at = ipv6_header;
  for (std::size_t n = 0; next != next_header::icmpv6; ++n) {
    if (n == max_quoted_extensions || at + 8 > ip6.size()) return 0;
    std::size_t length;
    switch (next) {
      case next_header::hop_by_hop:
      case next_header::routing:
      case next_header::destination_options:  // eight-byte units, less one
        length = (static_cast<std::size_t>(ip6[at + 1]) + 1) * 8;
        break;
      case next_header::fragment:
        if ((get16(ip6, at + 2) & 0xfff8) != 0) return 0;
        length = 8;
        break;
      case next_header::authentication:  // four-byte words, less two
        length = (static_cast<std::size_t>(ip6[at + 1]) + 2) * 4;
        break;
      default:
        return 0;
    }
    next = ip6[at];
    at += length;
  }
  return at <= ip6.size() ? at : 0;
}

// ICMPv6 checksums are checked by the kernel before any socket sees the packet.
event parse_icmp6(bytes icmp) {
  event e;
  if (icmp.size() < header_size) return e;
  const std::uint8_t type = icmp[0];
  if (type == types_of(family::v6).echo_reply && icmp[1] == 0) return echo_fields(kind::echo_reply, icmp);
  if (!ends_attempt(family::v6, type, icmp[1])) return e;
  const bytes inner = icmp.subspan(header_size);
  if (inner.size() < ipv6_header || inner[0] >> 4 != 6) return e;
  const std::size_t request = quoted_icmp6_offset(inner);
  if (request == 0) return e;
  e = quoted_request(family::v6, inner.subspan(request));
  e.destination.fam = family::v6;
  std::copy_n(inner.begin() + 24, 16, e.destination.bytes.begin());
  e.source.fam = family::v6;
  std::copy_n(inner.begin() + 8, 16, e.source.bytes.begin());
  e.sourced = true;
  e.type = type;
  e.code = icmp[1];
  return e;
}

}  // namespace

bool ends_attempt(family f, std::uint8_t type, std::uint8_t code) {
  const message_types t = types_of(f);
  // Time exceeded in reassembly comes from a host that is up, about fragments we never send.
  if (type == t.time_exceeded) return code == 0;
  // Parameter problems: a header field, a missing option, a bad length (IPv4); a header
  // field, an unknown next header or option (IPv6). Later IPv6 codes are about headers we never send.
  if (type == t.parameter_problem) return code <= 2;
  // IPv4 defines unreachable codes up to 15 (RFC 1812); the kernel drops the rest.
  if (type == t.unreachable) return f == family::v6 || code <= 15;
  return false;
}

bool same_host(const address& a, const address& b) {
  if (a.fam != b.fam) return false;
  const std::size_t n = a.fam == family::v4 ? 4 : 16;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(n), b.bytes.begin())) return false;
  return a.scope == 0 || b.scope == 0 || a.scope == b.scope;
}

std::size_t host_hash(const address& a, std::uint64_t salt) {
  std::uint64_t h = (0xcbf29ce484222325u ^ salt ^ static_cast<std::uint64_t>(a.fam) << 32) * 0x100000001b3u;
  for (const std::uint8_t b : a.bytes) h = (h ^ b) * 0x100000001b3u;
  return static_cast<std::size_t>(h ^ h >> 29);
}

std::uint16_t checksum(bytes data) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += get16(data, i);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::size_t build_echo_request(family f, std::uint16_t id, std::uint16_t seq, const token& secret,
                               std::size_t size, std::span<std::uint8_t> out) {
  if (size > max_payload || out.size() < header_size + size) return 0;
  const std::span<std::uint8_t> packet = out.first(header_size + size);
  packet[0] = types_of(f).echo_request;
  packet[1] = 0;
  put16(packet, 2, 0);
  put16(packet, 4, id);
  put16(packet, 6, seq);
  for (std::size_t i = 0; i < size; ++i) packet[header_size + i] = payload_byte(secret, i);
  // The kernel fills in the ICMPv6 checksum, which covers a pseudo-header we do not see.
  if (f == family::v4) put16(packet, 2, checksum(packet));
  return packet.size();
}

event parse_packet(family f, bool with_ip_header, bytes packet) {
  if (f == family::v6) return parse_icmp6(packet);
  if (!with_ip_header) return parse_icmp4(packet);
  // The kernel has already trimmed any link padding to the header's total length.
  const std::size_t header = ipv4_header_length(packet, protocol_icmp);
  if (header == 0) return {};
  return parse_icmp4(packet.subspan(header));
}

event parse_queued_error(family f, std::uint8_t icmp_type, std::uint8_t icmp_code, bytes request,
                         const address& destination, const address* to_us) {
  if (!ends_attempt(f, icmp_type, icmp_code)) return {};
  event e = quoted_request(f, request);
  if (e.what != kind::error) return e;
  e.destination = destination;
  e.type = icmp_type;
  e.code = icmp_code;
  if (to_us != nullptr) e.source = *to_us, e.sourced = true;
  return e;
}

event parse_looped_request(family f, const token& secret, bytes frame) {
  // Link-layer headers are short: Ethernet's 14 bytes, 18 with a VLAN tag, none on a tunnel.
  constexpr std::size_t longest_link_header = 64;
  for (std::size_t at = 0; at <= longest_link_header && at < frame.size(); ++at) {
    const bytes ip = frame.subspan(at);
    bytes icmp;
    address to;
    if (f == family::v4) {
      // A header that sums to zero and a total length that fits: the kernel's own, not a link header's bytes.
      const std::size_t header = ipv4_header_length(ip, protocol_icmp);
      if (header == 0 || checksum(ip.first(header)) != 0) continue;
      const std::size_t total = get16(ip, 2);
      if (total < header + header_size || total > ip.size()) continue;
      icmp = ip.subspan(header, total - header);
      std::copy_n(ip.begin() + 16, 4, to.bytes.begin());
    } else {
      if (ip.size() < ipv6_header + header_size || ip[0] >> 4 != 6 || ip[6] != next_header::icmpv6) continue;
      const std::size_t length = get16(ip, 4);
      if (length < header_size || ipv6_header + length > ip.size()) continue;
      icmp = ip.subspan(ipv6_header, length);
      to.fam = family::v6;
      std::copy_n(ip.begin() + 24, 16, to.bytes.begin());
    }
    event e = quoted_request(f, icmp);
    if (e.what == kind::other || !is_our_payload(secret, e.payload)) continue;
    e.what = kind::sent;
    e.destination = to;
    return e;
  }
  return {};
}

bool refuses(family f, std::uint8_t type, std::uint8_t code) {
  if (type != types_of(f).unreachable) return false;
  // IPv4: port unreachable (a reject's default), and the three administrative
  // prohibitions; IPv6: administratively prohibited, port unreachable, source
  // address failed policy, reject route.
  if (f == family::v4) return code == 3 || code == 9 || code == 10 || code == 13;
  return code == 1 || code == 4 || code == 5 || code == 6;
}

namespace {

bool same_key(const ledger::entry& e, std::uint16_t seq, const address& a) { return e.seq == seq && e.to == a; }

}  // namespace

ledger::~ledger() { std::free(heap_); }

void ledger::forget_all() {
  std::fill_n(slots(), capacity(), entry{});
  used_ = 0;
}

// Open addressing, at most half full: a search ends at the first free slot.
bool ledger::grow_to(std::size_t wanted) {
  auto* grown = static_cast<entry*>(std::calloc(wanted, sizeof(entry)));
  if (grown == nullptr) return false;
  const entry* old = slots();
  const std::size_t old_capacity = capacity();
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (!old[i].used) continue;
    std::size_t at = host_hash(old[i].to, old[i].seq) & (wanted - 1);
    while (grown[at].used) at = (at + 1) & (wanted - 1);
    grown[at] = old[i];
  }
  std::free(heap_);
  heap_ = grown;
  heap_capacity_ = wanted;
  return true;
}

bool ledger::begin_call(std::size_t requests) {
  ++call_;
  // Earlier calls' requests are kept while they are few beside this call's.
  if (used_ > 4 * std::max<std::size_t>(requests, inline_slots)) forget_all();
  if (requests > SIZE_MAX / 4 - used_) return false;
  std::size_t wanted = capacity();
  while (wanted < 2 * (used_ + requests)) wanted *= 2;
  return wanted == capacity() || grow_to(wanted);
}

std::uint16_t ledger::record(const address& to, std::size_t size, std::uint32_t target) {
  // Without begin_call there may be no room: then the oldest calls go first.
  if (2 * (used_ + 1) > capacity() && !grow_to(2 * capacity())) forget_all();
  const std::uint16_t seq = ++last_seq_;
  entry* table = slots();
  const std::size_t mask = capacity() - 1;
  std::size_t at = host_hash(to, seq) & mask;
  // The sequence numbers wrap: a request with the same number to the same address replaces the old one.
  while (table[at].used && !same_key(table[at], seq, to)) at = (at + 1) & mask;
  if (!table[at].used) ++used_;
  table[at] = entry{seq, true, static_cast<std::uint32_t>(size), call_, target, to};
  return seq;
}

const ledger::entry* ledger::find(std::uint16_t seq, const address& to) const {
  const entry* table = slots();
  const std::size_t mask = capacity() - 1;
  for (std::size_t at = host_hash(to, seq) & mask; table[at].used; at = (at + 1) & mask)
    if (table[at].seq == seq && same_host(table[at].to, to)) return &table[at];
  return nullptr;
}

judgement judge(const ledger& sent, std::uint16_t id, const event& e, const address& source) {
  if (e.what == kind::other || e.id != id) return {};
  if (e.what == kind::sent) {
    const ledger::entry* request = sent.find(e.seq, e.destination);
    if (request == nullptr || e.payload.size() > request->size ||
        !shows_our_payload(sent.secret(), e.payload, request->size))
      return {};
    judgement j;
    j.what = verdict::left, j.host = request->to, j.request = request;
    return j;
  }
  if (e.what == kind::error) {
    // Any router may report on our request; what matters is that the request was ours.
    const ledger::entry* request = sent.find(e.seq, e.destination);
    if (request == nullptr || !shows_our_payload(sent.secret(), e.payload, request->size)) return {};
    judgement j{verdict::unreachable, request->to, request, source};
    // From the very address our request left from: this machine's own stack.
    j.by_us = e.sourced && e.source != address{} && same_host(source, e.source);
    j.refused_here = j.by_us && refuses(source.fam, e.type, e.code);
    return j;
  }
  const ledger::entry* request = sent.find(e.seq, source);
  if (request == nullptr || e.payload.size() > request->size ||
      !shows_our_payload(sent.secret(), e.payload, request->size))
    return {};
  return {verdict::answered, request->to, request, source};
}

}  // namespace netchk::icmp
