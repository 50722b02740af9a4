#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter.h"
#include "packet.h"

namespace {

using namespace netchk::icmp;
using packet = std::vector<std::uint8_t>;

constexpr std::uint16_t our_id = 0x1234;
constexpr token secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  address x;
  x.bytes[0] = a, x.bytes[1] = b, x.bytes[2] = c, x.bytes[3] = d;
  return x;
}

address v6(std::uint8_t last, std::uint32_t scope = 0) {
  address x;
  x.fam = family::v6;
  x.bytes[15] = last;
  x.scope = scope;
  return x;
}

packet request(family f, std::uint16_t id, std::uint16_t seq, std::size_t size = 56) {
  packet p(header_size + size);
  EXPECT_EQ(build_echo_request(f, id, seq, secret, size, p), p.size());
  return p;
}

void fix_checksum(packet& icmp) {
  icmp[2] = icmp[3] = 0;
  const std::uint16_t sum = checksum(icmp);
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);
}

// The answer a host makes of our request: same identifier, sequence and payload.
packet reply_to(packet icmp, family f = family::v4) {
  icmp[0] = f == family::v4 ? 0 : 129;
  if (f == family::v4) fix_checksum(icmp);
  return icmp;
}

// An IPv4 header with `options` bytes of options in front of `body`.
packet with_ipv4(const packet& body, const address& src, const address& dst, std::size_t options = 0) {
  const std::size_t header = 20 + options;
  packet p(header + body.size());
  p[0] = static_cast<std::uint8_t>(0x40 | header / 4);
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  for (std::size_t i = 0; i < 4; ++i) p[12 + i] = src.bytes[i], p[16 + i] = dst.bytes[i];
  for (std::size_t i = 20; i < header; ++i) p[i] = 1;  // NOP options
  std::copy(body.begin(), body.end(), p.begin() + static_cast<std::ptrdiff_t>(header));
  return p;
}

// An ICMPv4 error quoting the first bytes of our request as a router would:
// host unreachable, or in transit for the other types.
packet v4_error(std::uint8_t type, const packet& quoted_ip) {
  packet p{type, static_cast<std::uint8_t>(type == 3 ? 1 : 0), 0, 0, 0, 0, 0, 0};
  p.insert(p.end(), quoted_ip.begin(), quoted_ip.begin() + static_cast<std::ptrdiff_t>(quoted_ip.size()));
  fix_checksum(p);
  return p;
}

// With NETCHK_FUZZ_SEEDS naming a folder, every packet the filter is tried on
// is written there, to seed fuzz_filter (tests/fuzz_filter_seeds holds them).
void keep_as_seed(const packet& p) {
  static int count = 0;
  const char* folder = std::getenv("NETCHK_FUZZ_SEEDS");
  if (folder == nullptr) return;
  const std::string name = std::string(folder) + "/unit-" + std::to_string(++count);
  if (std::FILE* out = std::fopen(name.c_str(), "wb")) {
    std::fwrite(p.data(), 1, p.size(), out);
    std::fclose(out);
  }
}

// Whether the raw socket's kernel filter keeps a packet as that socket sees it:
// the program runs on a datagram socket pair, which needs no privilege.
bool filter_keeps(family f, const packet& p) {
  keep_as_seed(p);
  const filter_program program = foreign_filter(f, our_id);
  EXPECT_NE(program.size, 0u);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair";
    return false;
  }
  sock_fprog prog{static_cast<unsigned short>(program.size), const_cast<sock_filter*>(program.code.data())};
  EXPECT_EQ(setsockopt(pair[1], SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), 0) << "the kernel refused the program";
  EXPECT_EQ(send(pair[0], p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  std::uint8_t got[2048];
  const ssize_t n = recv(pair[1], got, sizeof got, MSG_DONTWAIT);
  close(pair[0]);
  close(pair[1]);
  return n == static_cast<ssize_t>(p.size());
}

// The parser's and judge's verdict; whatever they take for ours, the kernel
// filter must keep too (on IPv4, behind the IP header a raw socket sees).
judgement judge_packet(const ledger& l, family f, bool with_ip, const packet& p, const address& from) {
  const judgement j = judge(l, our_id, parse_packet(f, with_ip, p), from);
  if (j.what != verdict::ignore) {
    const packet raw = f == family::v6 || with_ip ? p : with_ipv4(p, from, v4(192, 0, 2, 1));
    EXPECT_TRUE(filter_keeps(f, raw)) << "the kernel filter drops what the parser takes";
  }
  return j;
}

// RFC 1071's sum, an odd byte counting as the high half of a last word.
TEST(Packet, ChecksumOfKnownVectors) {
  EXPECT_EQ(checksum(packet{}), 0xffff);
  EXPECT_EQ(checksum(packet{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0x220d);  // RFC 1071's example
  EXPECT_EQ(checksum(packet{0x00, 0x01, 0xf2}), 0x0dfe);
  EXPECT_EQ(checksum(packet{0xff, 0xff, 0x01}), 0xfeff) << "the carry folded back";
}

TEST(Packet, RequestCarriesIdentifierSequenceSecretAndAValidChecksum) {
  const packet p = request(family::v4, our_id, 7, 40);
  EXPECT_EQ(p[0], 8);
  EXPECT_EQ(p[4] << 8 | p[5], our_id);
  EXPECT_EQ(p[6] << 8 | p[7], 7);
  EXPECT_EQ(checksum(p), 0);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(p[header_size + i], secret[i % 16]);
  EXPECT_EQ(request(family::v6, our_id, 7)[0], 128);
  packet small(header_size + 3);
  EXPECT_EQ(build_echo_request(family::v4, 1, 1, secret, 4, small), 0u);
  std::vector<std::uint8_t> huge(header_size + max_payload + 1);
  EXPECT_EQ(build_echo_request(family::v4, 1, 1, secret, max_payload + 1, huge), 0u);
}

TEST(Packet, OurReplyCountsOnEverySocketKind) {
  ledger l(secret);
  const address host = v4(127, 0, 0, 1);
  const std::uint16_t seq = l.record(host, 56);
  const packet reply = reply_to(request(family::v4, our_id, seq));
  EXPECT_EQ(judge_packet(l, family::v4, false, reply, host).what, verdict::answered);
  EXPECT_EQ(judge_packet(l, family::v4, true, with_ipv4(reply, host, host), host).what, verdict::answered);
  EXPECT_EQ(judge_packet(l, family::v4, true, with_ipv4(reply, host, host, 8), host).what, verdict::answered);

  const address host6 = v6(1);
  const std::uint16_t seq6 = l.record(host6, 56);
  const packet reply6 = reply_to(request(family::v6, our_id, seq6), family::v6);
  const judgement j = judge_packet(l, family::v6, false, reply6, host6);
  EXPECT_EQ(j.what, verdict::answered);
  EXPECT_TRUE(same_host(j.host, host6));
}

TEST(Packet, RepliesThatAreNotOursAreIgnored) {
  ledger l(secret);
  const address host = v4(10, 0, 0, 1);
  const address other = v4(10, 0, 0, 2);
  const std::uint16_t seq = l.record(host, 56);
  l.record(other, 56);
  const packet good = reply_to(request(family::v4, our_id, seq));

  struct bad_case {
    const char* what;
    packet p;
    address from;
  };
  std::vector<bad_case> cases;
  cases.push_back({"truncated header", packet(good.begin(), good.begin() + 7), host});
  cases.push_back({"payload cut short of the secret", reply_to(packet(good.begin(), good.begin() + 8 + 15)), host});
  cases.push_back({"cut payload not ours", [&] { packet p(good.begin(), good.begin() + 8 + 40); p[8 + 39] ^= 1; return reply_to(p); }(), host});
  cases.push_back({"longer payload", [&] { packet p = good; p.push_back(secret[56 % 16]); return reply_to(p); }(), host});
  cases.push_back({"our own request looped back", request(family::v4, our_id, seq), host});
  cases.push_back({"bad checksum", [&] { packet p = good; p[2] ^= 1; return p; }(), host});
  cases.push_back({"foreign identifier", reply_to(request(family::v4, our_id + 1, seq)), host});
  cases.push_back({"sequence never sent", reply_to(request(family::v4, our_id, seq + 7)), host});
  cases.push_back({"sent to another address", reply_to(request(family::v4, our_id, seq)), other});
  cases.push_back({"wrong source", good, v4(10, 9, 9, 9)});
  cases.push_back({"payload without our secret", [&] { packet p = good; p[20] ^= 0xff; return reply_to(p); }(), host});
  cases.push_back({"nonzero code", [&] { packet p = good; p[1] = 1; return reply_to(p); }(), host});
  for (const bad_case& c : cases) {
    EXPECT_EQ(judge_packet(l, family::v4, false, c.p, c.from).what, verdict::ignore) << c.what;
  }
  // Among many requests to one host, no sequence it was never sent counts.
  ledger busy(secret);
  ASSERT_TRUE(busy.begin_call(40));
  for (int i = 0; i < 40; ++i) busy.record(host, 56);
  int taken = 0;
  for (std::uint16_t never = 41; never < 2000; ++never)
    taken += judge_packet(busy, family::v4, false, reply_to(request(family::v4, our_id, never)), host).what !=
             verdict::ignore;
  EXPECT_EQ(taken, 0) << "replies with sequences never sent, beside 40 that were";
  // Raw IPv4: a header that lies about itself.
  packet raw = with_ipv4(good, host, host);
  raw[0] = 0x4f;  // claims 60 bytes of header
  EXPECT_EQ(judge_packet(l, family::v4, true, packet(raw.begin(), raw.begin() + 40), host).what, verdict::ignore);
  raw = with_ipv4(good, host, host);
  raw[9] = 17;  // not ICMP
  EXPECT_EQ(judge_packet(l, family::v4, true, raw, host).what, verdict::ignore);
  raw = with_ipv4(good, host, host);
  raw[0] = 0x44;  // a header shorter than the minimum
  EXPECT_EQ(judge_packet(l, family::v4, true, raw, host).what, verdict::ignore);
}

// A middlebox may cut a reply short: all it carries of the payload ours, and at
// least our secret, it still answers the request, on every socket kind.
TEST(Packet, AReplyCutShortCountsWhenAllItCarriesIsOurs) {
  ledger l(secret);
  const address host = v4(10, 0, 0, 1);
  const std::uint16_t seq = l.record(host, 56);
  const packet whole = reply_to(request(family::v4, our_id, seq));
  for (const std::size_t kept : {16u, 40u, 55u}) {
    const packet cut = reply_to(packet(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(8 + kept)));
    EXPECT_EQ(judge_packet(l, family::v4, false, cut, host).what, verdict::answered) << kept;
    EXPECT_EQ(judge_packet(l, family::v4, true, with_ipv4(cut, host, host), host).what, verdict::answered) << kept;
  }
  // A request smaller than the secret is proven by all of it.
  const std::uint16_t small = l.record(host, 4);
  const packet tiny = reply_to(request(family::v4, our_id, small, 4));
  EXPECT_EQ(judge_packet(l, family::v4, false, tiny, host).what, verdict::answered);
  EXPECT_EQ(judge_packet(l, family::v4, false, reply_to(packet(tiny.begin(), tiny.end() - 1)), host).what,
            verdict::ignore);

  const address host6 = v6(1);
  const std::uint16_t seq6 = l.record(host6, 56);
  const packet reply6 = reply_to(request(family::v6, our_id, seq6), family::v6);
  EXPECT_EQ(judge_packet(l, family::v6, false, packet(reply6.begin(), reply6.begin() + 8 + 40), host6).what,
            verdict::answered);
  EXPECT_EQ(judge_packet(l, family::v6, false, packet(reply6.begin(), reply6.begin() + 8 + 15), host6).what,
            verdict::ignore);
}

TEST(Packet, LateRepliesCountAndTheLedgerRemembersRecentRequests) {
  ledger l(secret);
  const address host = v4(127, 0, 0, 2);
  ASSERT_TRUE(l.begin_call(1));
  const std::uint16_t first = l.record(host, 56);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(l.begin_call(1));
    l.record(host, 56);
  }
  const judgement late = judge_packet(l, family::v4, false, reply_to(request(family::v4, our_id, first)), host);
  EXPECT_EQ(late.what, verdict::answered);
  ASSERT_NE(late.request, nullptr);
  EXPECT_EQ(late.request->call, 1u);
  // Sequence numbers wrap: a newer request with the same number to the same address takes its place.
  for (int i = 0; i < 65536; ++i) l.record(host, 56);
  EXPECT_EQ(l.find(first, host)->call, 5u);
}

// Every request of one call is remembered, however many addresses the call has,
// even more than there are sequence numbers.
TEST(Packet, TheLedgerForgetsNothingOfTheCurrentCall) {
  ledger l(secret);
  ASSERT_TRUE(l.begin_call(3));
  for (int i = 0; i < 3; ++i) l.record(v4(10, 0, 0, 1), 56);
  constexpr std::uint32_t count = 70000;
  ASSERT_TRUE(l.begin_call(count));
  std::vector<std::uint16_t> seqs;
  for (std::uint32_t i = 0; i < count; ++i)
    seqs.push_back(l.record(v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i)), 56, i));
  for (std::uint32_t i = 0; i < count; ++i) {
    const address to = v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                          static_cast<std::uint8_t>(i));
    const ledger::entry* e = l.find(seqs[i], to);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->target, i);
    EXPECT_EQ(e->call, 2u);
  }
  // A request is found by sequence and address together, and an unknown scope matches a known one.
  EXPECT_EQ(l.find(seqs[1], v4(10, 0, 0, 2)), nullptr);
  ASSERT_TRUE(l.begin_call(1));
  const std::uint16_t seq6 = l.record(v6(1, 3), 56);
  EXPECT_NE(l.find(seq6, v6(1)), nullptr);
  EXPECT_NE(l.find(seq6, v6(1, 3)), nullptr);
  EXPECT_EQ(l.find(seq6, v6(1, 4)), nullptr);
}

TEST(Packet, UnreachableQuotingOurRequestCountsWhateverSentIt) {
  ledger l(secret);
  const address me = v4(192, 0, 2, 1), host = v4(198, 51, 100, 7), router = v4(203, 0, 113, 1);
  const std::uint16_t seq = l.record(host, 56);
  const packet sent = request(family::v4, our_id, seq);
  // Linux routers quote the whole request; a quote that shows our secret is enough.
  for (const std::size_t quoted_bytes : {sent.size(), header_size + 16}) {
    for (const std::size_t options : {0u, 4u, 40u}) {
      const packet quoted = with_ipv4(packet(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(quoted_bytes)),
                                      me, host, options);
      for (const std::uint8_t type : {3, 11}) {
        const packet outer = with_ipv4(v4_error(type, quoted), router, me, 4);
        const judgement j = judge_packet(l, family::v4, true, outer, router);
        EXPECT_EQ(j.what, verdict::unreachable) << quoted_bytes << " bytes, options " << options << " type " << int{type};
        EXPECT_TRUE(same_host(j.host, host));
      }
    }
  }
  // Identifier and sequence are guessable: without the secret an error proves nothing.
  const packet eight_bytes = with_ipv4(packet(sent.begin(), sent.begin() + 8), me, host);
  EXPECT_EQ(judge_packet(l, family::v4, false, v4_error(3, eight_bytes), router).what, verdict::ignore)
      << "quotes only the echo header";
  const packet fifteen = with_ipv4(packet(sent.begin(), sent.begin() + 8 + 15), me, host);
  EXPECT_EQ(judge_packet(l, family::v4, false, v4_error(3, fifteen), router).what, verdict::ignore)
      << "quotes less of the payload than the secret";
  packet forged = sent;
  forged[8 + 30] ^= 0xff;
  EXPECT_EQ(judge_packet(l, family::v4, false, v4_error(3, with_ipv4(forged, me, host)), router).what,
            verdict::ignore)
      << "quotes a payload that is not ours";
  const packet quoted = with_ipv4(sent, me, host);
  EXPECT_EQ(judge_packet(l, family::v4, false, v4_error(5, quoted), router).what, verdict::ignore) << "redirect";
  packet foreign = sent;
  foreign[5] ^= 1;
  EXPECT_EQ(judge_packet(l, family::v4, false, v4_error(3, with_ipv4(foreign, me, host)), router).what,
            verdict::ignore);
  EXPECT_EQ(judge_packet(l, family::v4, false, v4_error(3, with_ipv4(sent, me, router)), router).what,
            verdict::ignore)
      << "quotes a request to an address we did not send that sequence to";
  // What the error quotes must be our echo request, not some other message that carries our payload.
  for (const auto& [type, code] : {std::pair{0, 0}, std::pair{8, 1}, std::pair{13, 0}}) {
    packet other = sent;
    other[0] = static_cast<std::uint8_t>(type);
    other[1] = static_cast<std::uint8_t>(code);
    fix_checksum(other);
    EXPECT_EQ(judge_packet(l, family::v4, false, v4_error(3, with_ipv4(other, me, host)), router).what, verdict::ignore)
        << "quotes type " << type << " code " << code;
    EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v4, 3, 1, other, host), host).what, verdict::ignore)
        << "queued, quotes type " << type << " code " << code;
  }
  packet cut = v4_error(3, with_ipv4(sent, me, host, 8));
  cut.resize(8 + 20 + 8 + 4);  // the quote ends inside its own options
  fix_checksum(cut);
  EXPECT_EQ(judge_packet(l, family::v4, false, cut, router).what, verdict::ignore);
  packet corrupt = v4_error(3, quoted);
  corrupt.back() ^= 1;
  EXPECT_EQ(judge_packet(l, family::v4, false, corrupt, router).what, verdict::ignore);
}

// An ICMPv6 error: its type and code, the quoted fixed header (next header
// `next`, destination ::7), then the rest of the quote.
packet v6_error(std::uint8_t type, std::uint8_t code, std::uint8_t next, const packet& rest) {
  packet p{type, code, 0, 0, 0, 0, 0, 0};
  packet ip6(40);
  ip6[0] = 0x60;
  ip6[6] = next;
  ip6[39] = 7;
  p.insert(p.end(), ip6.begin(), ip6.end());
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// An extension header of `length` bytes that names `next` as what follows it.
packet extension(std::uint8_t kind, std::uint8_t next, std::size_t length = 8) {
  packet h(length);
  h[0] = next;
  h[1] = static_cast<std::uint8_t>(kind == 51 ? length / 4 - 2 : length / 8 - 1);
  return h;
}

packet operator+(packet a, const packet& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Packet, Ipv6ErrorsQuoteOurRequestThroughItsExtensionHeaders) {
  ledger l(secret);
  const address host = v6(7);
  const std::uint16_t seq = l.record(host, 56);
  const packet sent = request(family::v6, our_id, seq);
  const packet error = v6_error(1, 3, 58, sent);
  EXPECT_EQ(judge_packet(l, family::v6, false, error, v6(9)).what, verdict::unreachable);
  EXPECT_EQ(judge_packet(l, family::v6, false, v6_error(3, 0, 58, sent), v6(9)).what, verdict::unreachable);

  // As the kernel walks them for a ping socket: hop-by-hop, routing, destination
  // options, a first fragment and authentication, alone or in a chain.
  packet first_fragment = extension(44, 58);
  packet more_to_come = extension(44, 58);
  more_to_come[3] = 0x01;  // offset 0, more fragments: still the first
  packet later_fragment = extension(44, 58);
  later_fragment[3] = 0x08;  // offset 1
  packet later_with_more = extension(44, 58);
  later_with_more[2] = 0x01, later_with_more[3] = 0x09;  // offset 33, more fragments
  // As long a chain as the kernel reads for a ping socket, and one header more.
  packet longest, too_long;
  for (std::size_t i = 0; i + 1 < max_quoted_extensions; ++i) longest = longest + extension(60, 60);
  too_long = longest + extension(60, 60) + extension(60, 58);
  longest = longest + extension(60, 58);
  struct chain_case {
    const char* what;
    std::uint8_t first;
    packet headers;
    verdict expected;
  };
  const chain_case chains[] = {
      {"hop-by-hop", 0, extension(0, 58), verdict::unreachable},
      {"hop-by-hop of 24 bytes", 0, extension(0, 58, 24), verdict::unreachable},
      {"routing", 43, extension(43, 58), verdict::unreachable},
      {"destination options", 60, extension(60, 58), verdict::unreachable},
      {"first fragment", 44, first_fragment, verdict::unreachable},
      {"authentication", 51, extension(51, 58, 16), verdict::unreachable},
      {"a chain of six", 0,
       extension(0, 60) + extension(60, 43) + extension(43, 44) + extension(44, 51) + extension(51, 60, 12) +
           extension(60, 58),
       verdict::unreachable},
      {"the longest chain", 60, longest, verdict::unreachable},
      {"one header more", 60, too_long, verdict::ignore},
      {"a first fragment, more to come", 44, more_to_come, verdict::unreachable},
      {"a later fragment", 44, later_fragment, verdict::ignore},
      {"a later fragment, more to come", 44, later_with_more, verdict::ignore},
      {"UDP", 17, packet{}, verdict::ignore},
      {"after hop-by-hop, UDP", 0, extension(0, 17), verdict::ignore},
      {"no next header", 0, extension(0, 59), verdict::ignore},
  };
  for (const chain_case& c : chains) {
    const packet e = v6_error(1, 3, c.first, c.headers + sent);
    EXPECT_EQ(judge_packet(l, family::v6, false, e, v6(9)).what, c.expected) << c.what;
    // The kernel filter drops every one the parser refuses: none of these can be made ours.
    EXPECT_EQ(filter_keeps(family::v6, e), c.expected != verdict::ignore) << c.what;
  }
  // A header whose length runs past the quote.
  const packet long_header = v6_error(1, 3, 0, extension(0, 58, 64) + packet(sent.begin(), sent.begin() + 8));
  EXPECT_EQ(judge_packet(l, family::v6, false, long_header, v6(9)).what, verdict::ignore);

  packet short_quote(error.begin(), error.begin() + 8 + 40 + 7);
  EXPECT_EQ(judge_packet(l, family::v6, false, short_quote, v6(9)).what, verdict::ignore);
  packet header_only(error.begin(), error.begin() + 8 + 40 + 8);
  EXPECT_EQ(judge_packet(l, family::v6, false, header_only, v6(9)).what, verdict::ignore);
  packet forged = error;
  forged.back() ^= 0xff;
  EXPECT_EQ(judge_packet(l, family::v6, false, forged, v6(9)).what, verdict::ignore);
  for (const auto& [type, code] : {std::pair{129, 0}, std::pair{128, 1}}) {
    packet other = sent;
    other[0] = static_cast<std::uint8_t>(type);
    other[1] = static_cast<std::uint8_t>(code);
    EXPECT_EQ(judge_packet(l, family::v6, false, v6_error(1, 3, 58, other), v6(9)).what, verdict::ignore)
        << "quotes type " << type << " code " << code;
    EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v6, 1, 3, other, host), host).what, verdict::ignore)
        << "queued, quotes type " << type << " code " << code;
  }
}

// Which errors end an attempt, read the same whether a raw socket delivers the
// whole packet or a datagram socket's error queue reports its type and code.
TEST(Packet, WhichErrorsEndAnAttempt) {
  ledger l(secret);
  const address me = v4(192, 0, 2, 1), host = v4(198, 51, 100, 7), host6 = v6(7);
  struct error_case {
    family f;
    std::uint8_t type, code;
    bool ends;
  };
  const error_case cases[] = {
      {family::v4, 3, 0, true},    {family::v4, 3, 1, true},   {family::v4, 3, 3, true},
      {family::v4, 3, 13, true},   {family::v4, 3, 15, true},  {family::v4, 3, 16, false},
      {family::v4, 11, 0, true},   {family::v4, 11, 1, false},  // reassembly
      {family::v4, 12, 0, true},   {family::v4, 12, 1, true},  {family::v4, 12, 2, true},
      {family::v4, 12, 3, false},  {family::v4, 4, 0, false},  {family::v4, 5, 1, false},
      {family::v6, 1, 0, true},    {family::v6, 1, 4, true},   {family::v6, 1, 7, true},
      {family::v6, 3, 0, true},    {family::v6, 3, 1, false},  // reassembly
      {family::v6, 4, 0, true},    {family::v6, 4, 1, true},   {family::v6, 4, 2, true},
      {family::v6, 4, 3, false},   {family::v6, 2, 0, false},  // packet too big
  };
  for (const error_case& c : cases) {
    const address to = c.f == family::v4 ? host : host6;
    const std::uint16_t seq = l.record(to, 56);
    const packet sent = request(c.f, our_id, seq);
    const verdict expected = c.ends ? verdict::unreachable : verdict::ignore;
    EXPECT_EQ(ends_attempt(c.f, c.type, c.code), c.ends) << int{c.type} << "/" << int{c.code};
    if (c.f == family::v4) {
      packet icmp = v4_error(c.type, with_ipv4(sent, me, to));
      icmp[1] = c.code;
      fix_checksum(icmp);
      EXPECT_EQ(judge_packet(l, c.f, true, with_ipv4(icmp, v4(203, 0, 113, 1), me), me).what, expected)
          << "raw " << int{c.type} << "/" << int{c.code};
    } else {
      EXPECT_EQ(judge_packet(l, c.f, false, v6_error(c.type, c.code, 58, sent), v6(9)).what, expected)
          << "raw " << int{c.type} << "/" << int{c.code};
    }
    EXPECT_EQ(judge(l, our_id, parse_queued_error(c.f, c.type, c.code, sent, to), to).what, expected)
        << "queued " << int{c.type} << "/" << int{c.code};
  }
}

TEST(Packet, QueuedErrorsNameTheirRequest) {
  ledger l(secret);
  const address host = v4(127, 0, 0, 3);
  const std::uint16_t seq = l.record(host, 56);
  const packet sent = request(family::v4, our_id, seq);
  EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v4, 3, 1, sent, host), host).what, verdict::unreachable);
  EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v4, 3, 1, sent, v4(1, 1, 1, 1)), host).what,
            verdict::ignore);
  for (const std::size_t cut : {7u, 8u, 8u + 15u}) {
    EXPECT_EQ(
        judge(l, our_id, parse_queued_error(family::v4, 3, 1, packet(sent.begin(), sent.begin() + cut), host), host)
            .what,
        verdict::ignore)
        << "quotes " << cut << " bytes";
  }
  packet forged = sent;
  forged[8] ^= 0xff;
  EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v4, 3, 1, forged, host), host).what, verdict::ignore);
}

// An error sent from the address our request left from is this machine's own:
// with a refusal's code its refusal, with another its neighbour's silence; a
// router's is neither, whatever its code. Raw (the quote's source) and queued
// (the address the error came to) alike.
TEST(Packet, AnErrorFromThisMachineIsToldApart) {
  ledger l(secret);
  const address me = v4(192, 0, 2, 1), host = v4(198, 51, 100, 7), router = v4(203, 0, 113, 1);
  const std::uint16_t seq = l.record(host, 56);
  const packet sent = request(family::v4, our_id, seq);
  const struct {
    address from;
    std::uint8_t code;
    bool by_us, refused_here;
  } cases[] = {
      {me, 1, true, false},       // host unreachable: no neighbour answered
      {me, 3, true, true},        // port unreachable: a reject's default
      {me, 13, true, true},       // administratively prohibited
      {me, 10, true, true},       // host prohibited
      {router, 3, false, false},  // a router's, whatever it says
      {router, 13, false, false},
  };
  for (const auto& c : cases) {
    packet e = v4_error(3, with_ipv4(sent, me, host));
    e[1] = c.code;
    fix_checksum(e);
    const judgement raw = judge_packet(l, family::v4, true, with_ipv4(e, c.from, me), c.from);
    EXPECT_EQ(raw.what, verdict::unreachable);
    EXPECT_EQ(raw.by_us, c.by_us) << "raw, code " << int{c.code};
    EXPECT_EQ(raw.refused_here, c.refused_here) << "raw, code " << int{c.code};
    const judgement queued = judge(l, our_id, parse_queued_error(family::v4, 3, c.code, sent, host, &me), c.from);
    EXPECT_EQ(queued.by_us, c.by_us) << "queued, code " << int{c.code};
    EXPECT_EQ(queued.refused_here, c.refused_here) << "queued, code " << int{c.code};
  }
  // Where the socket did not say where the error came to, it is taken for a router's.
  const judgement unknown = judge(l, our_id, parse_queued_error(family::v4, 3, 3, sent, host), me);
  EXPECT_FALSE(unknown.by_us);
  EXPECT_FALSE(unknown.refused_here);
  // IPv6: address unreachable is a neighbour's silence; port unreachable, prohibited, policy, reject route refusals.
  for (const auto& [code, refusal] : {std::pair{0, false}, std::pair{3, false}, std::pair{1, true},
                                      std::pair{4, true}, std::pair{5, true}, std::pair{6, true}}) {
    EXPECT_EQ(refuses(family::v6, 1, static_cast<std::uint8_t>(code)), refusal) << "IPv6 code " << code;
  }
  EXPECT_FALSE(refuses(family::v4, 11, 0)) << "time exceeded";
}

// The copy of a request that comes back with the time it left is the IP
// packet behind whatever link header the device put in front (none, Ethernet,
// a VLAN tag), cut to a first fragment or padded to a short frame's minimum;
// only a request of ours, as the ledger and our secret show, gets its time.
TEST(Packet, ALoopedRequestIsFoundBehindItsLinkHeader) {
  ledger l(secret);
  const address me = v4(192, 0, 2, 1), host = v4(198, 51, 100, 7), me6 = v6(1), host6 = v6(7);
  const std::uint16_t seq = l.record(host, 56), seq6 = l.record(host6, 56), unsent = seq6 + 1;
  const auto ip4 = [&](const packet& icmp) {
    packet p = with_ipv4(icmp, me, host);
    const std::uint16_t sum = checksum(packet(p.begin(), p.begin() + 20));
    p[10] = static_cast<std::uint8_t>(sum >> 8), p[11] = static_cast<std::uint8_t>(sum);
    return p;
  };
  const auto ip6 = [&](const packet& icmp) {
    packet p(40);
    p[0] = 0x60, p[4] = static_cast<std::uint8_t>(icmp.size() >> 8), p[5] = static_cast<std::uint8_t>(icmp.size());
    p[6] = 58, p[7] = 64;
    std::copy(me6.bytes.begin(), me6.bytes.end(), p.begin() + 8);
    std::copy(host6.bytes.begin(), host6.bytes.end(), p.begin() + 24);
    return p + icmp;
  };
  const auto first_fragment = [](packet p) {  // its first 24 payload bytes, as the total length says
    p.resize(20 + 8 + 24);
    p[2] = 0, p[3] = 52, p[6] = 0x20, p[10] = p[11] = 0;
    const std::uint16_t sum = checksum(packet(p.begin(), p.begin() + 20));
    p[10] = static_cast<std::uint8_t>(sum >> 8), p[11] = static_cast<std::uint8_t>(sum);
    return p;
  };
  const auto linked = [](std::size_t length, const packet& ip) { return packet(length, 0xaa) + ip; };
  const auto cut = [](packet p, std::size_t length) { return p.resize(length), p; };
  packet foreign = request(family::v4, our_id, seq);
  foreign[20] ^= 0xff;
  fix_checksum(foreign);
  const struct {
    const char* what;
    family f;
    packet frame;
    bool found;
  } cases[] = {
      {"IPv4, no link header", family::v4, ip4(request(family::v4, our_id, seq)), true},
      {"IPv4 behind Ethernet", family::v4, linked(14, ip4(request(family::v4, our_id, seq))), true},
      {"IPv4 behind a VLAN tag", family::v4, linked(18, ip4(request(family::v4, our_id, seq))), true},
      {"IPv4, padded", family::v4, linked(14, ip4(request(family::v4, our_id, seq))) + packet(8, 0), true},
      {"IPv4, a first fragment", family::v4, linked(14, first_fragment(ip4(request(family::v4, our_id, seq)))), true},
      {"IPv6 behind Ethernet", family::v6, linked(14, ip6(request(family::v6, our_id, seq6))), true},
      {"IPv6, no link header", family::v6, ip6(request(family::v6, our_id, seq6)), true},
      {"another identifier", family::v4, linked(14, ip4(request(family::v4, our_id + 1, seq))), false},
      {"a sequence never sent", family::v4, linked(14, ip4(request(family::v4, our_id, unsent))), false},
      {"another payload", family::v4, linked(14, ip4(foreign)), false},
      {"an IPv4 header that does not sum", family::v4, linked(14, with_ipv4(request(family::v4, our_id, seq), me, host)),
       false},
      {"cut short of its total length", family::v4, cut(linked(14, ip4(request(family::v4, our_id, seq))), 40), false},
      {"IPv6 read as IPv4", family::v4, linked(14, ip6(request(family::v6, our_id, seq6))), false},
      {"behind a link header longer than any", family::v4, linked(80, ip4(request(family::v4, our_id, seq))), false},
  };
  for (const auto& c : cases) {
    const judgement j = judge(l, our_id, parse_looped_request(c.f, secret, c.frame), {});
    EXPECT_EQ(j.what, c.found ? verdict::left : verdict::ignore) << c.what;
    if (c.found) EXPECT_EQ(j.request->seq, c.f == family::v4 ? seq : seq6) << c.what;
  }
}

// The kernel filter drops, before we read them, the packets that are not about
// our identifier, and the types that neither answer nor refuse.
TEST(Packet, TheKernelFilterDropsWhatIsNotAboutUs) {
  ledger l(secret);
  const address me = v4(192, 0, 2, 1), host = v4(198, 51, 100, 7);
  const packet sent = request(family::v4, our_id, 1), foreign = request(family::v4, our_id + 1, 1);
  EXPECT_TRUE(filter_keeps(family::v4, with_ipv4(reply_to(sent), host, me)));
  EXPECT_FALSE(filter_keeps(family::v4, with_ipv4(reply_to(foreign), host, me)));
  EXPECT_FALSE(filter_keeps(family::v4, with_ipv4(sent, host, me))) << "an echo request";
  for (const std::size_t options : {0u, 4u, 40u}) {
    EXPECT_TRUE(filter_keeps(family::v4, with_ipv4(v4_error(3, with_ipv4(sent, me, host, options)), host, me, 8)));
    EXPECT_FALSE(filter_keeps(family::v4, with_ipv4(v4_error(3, with_ipv4(foreign, me, host, options)), host, me)));
  }
  EXPECT_FALSE(filter_keeps(family::v4, with_ipv4(v4_error(5, with_ipv4(sent, me, host)), host, me))) << "redirect";
  EXPECT_TRUE(filter_keeps(family::v4, with_ipv4(v4_error(12, with_ipv4(sent, me, host)), host, me)));

  const packet sent6 = request(family::v6, our_id, 1), foreign6 = request(family::v6, our_id + 1, 1);
  EXPECT_TRUE(filter_keeps(family::v6, reply_to(sent6, family::v6)));
  EXPECT_FALSE(filter_keeps(family::v6, reply_to(foreign6, family::v6)));
  EXPECT_FALSE(filter_keeps(family::v6, sent6)) << "an echo request";
  for (const std::uint8_t type : {1, 3, 4}) {
    EXPECT_TRUE(filter_keeps(family::v6, v6_error(type, 0, 58, sent6)));
    EXPECT_FALSE(filter_keeps(family::v6, v6_error(type, 0, 58, foreign6)));
    EXPECT_FALSE(filter_keeps(family::v6, v6_error(type, 0, 0, extension(0, 58) + foreign6)));
  }
  EXPECT_FALSE(filter_keeps(family::v6, v6_error(2, 0, 58, sent6))) << "packet too big";
  EXPECT_FALSE(filter_keeps(family::v6, v6_error(1, 0, 58, packet(sent6.begin(), sent6.begin() + 5))))
      << "a quote that ends before the identifier";
}

TEST(Packet, ScopesMustAgreeOnlyWhereBothAreKnown) {
  EXPECT_TRUE(same_host(v6(1, 2), v6(1, 2)));
  EXPECT_TRUE(same_host(v6(1, 0), v6(1, 2)));
  EXPECT_FALSE(same_host(v6(1, 3), v6(1, 2)));
  EXPECT_FALSE(same_host(v6(1), v6(2)));
  EXPECT_FALSE(same_host(v4(0, 0, 0, 0), v6(0)));
}

}  // namespace
