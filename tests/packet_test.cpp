#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

// An ICMPv4 error quoting the first bytes of our request as a router would.
packet v4_error(std::uint8_t type, const packet& quoted_ip) {
  packet p{type, 1, 0, 0, 0, 0, 0, 0};
  p.insert(p.end(), quoted_ip.begin(), quoted_ip.begin() + static_cast<std::ptrdiff_t>(quoted_ip.size()));
  fix_checksum(p);
  return p;
}

judgement judge_packet(const ledger& l, family f, bool with_ip, const packet& p, const address& from) {
  return judge(l, our_id, parse_packet(f, with_ip, p), from);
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
  cases.push_back({"truncated payload", reply_to(packet(good.begin(), good.end() - 1)), host});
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
  packet cut = v4_error(3, with_ipv4(sent, me, host, 8));
  cut.resize(8 + 20 + 8 + 4);  // the quote ends inside its own options
  fix_checksum(cut);
  EXPECT_EQ(judge_packet(l, family::v4, false, cut, router).what, verdict::ignore);
  packet corrupt = v4_error(3, quoted);
  corrupt.back() ^= 1;
  EXPECT_EQ(judge_packet(l, family::v4, false, corrupt, router).what, verdict::ignore);
}

TEST(Packet, Ipv6UnreachableQuotesTheFixedHeader) {
  ledger l(secret);
  const address host = v6(7);
  const std::uint16_t seq = l.record(host, 56);
  const packet sent = request(family::v6, our_id, seq);
  packet error{1, 3, 0, 0, 0, 0, 0, 0};
  packet ip6(40);
  ip6[0] = 0x60;
  ip6[6] = 58;
  ip6[39] = 7;  // destination ::7
  error.insert(error.end(), ip6.begin(), ip6.end());
  error.insert(error.end(), sent.begin(), sent.end());
  EXPECT_EQ(judge_packet(l, family::v6, false, error, v6(9)).what, verdict::unreachable);
  packet time_exceeded = error;
  time_exceeded[0] = 3;
  EXPECT_EQ(judge_packet(l, family::v6, false, time_exceeded, v6(9)).what, verdict::unreachable);
  packet via_extension = error;
  via_extension[8 + 6] = 0;  // a hop-by-hop header we never send
  EXPECT_EQ(judge_packet(l, family::v6, false, via_extension, v6(9)).what, verdict::ignore);
  packet short_quote(error.begin(), error.begin() + 8 + 40 + 7);
  EXPECT_EQ(judge_packet(l, family::v6, false, short_quote, v6(9)).what, verdict::ignore);
  packet header_only(error.begin(), error.begin() + 8 + 40 + 8);
  EXPECT_EQ(judge_packet(l, family::v6, false, header_only, v6(9)).what, verdict::ignore);
  packet forged = error;
  forged.back() ^= 0xff;
  EXPECT_EQ(judge_packet(l, family::v6, false, forged, v6(9)).what, verdict::ignore);
}

TEST(Packet, QueuedErrorsNameTheirRequest) {
  ledger l(secret);
  const address host = v4(127, 0, 0, 3);
  const std::uint16_t seq = l.record(host, 56);
  const packet sent = request(family::v4, our_id, seq);
  EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v4, 3, sent, host), host).what, verdict::unreachable);
  EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v4, 11, sent, host), host).what, verdict::unreachable);
  EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v4, 4, sent, host), host).what, verdict::ignore);
  EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v4, 3, sent, v4(1, 1, 1, 1)), host).what,
            verdict::ignore);
  for (const std::size_t cut : {7u, 8u, 8u + 15u}) {
    EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v4, 3, packet(sent.begin(), sent.begin() + cut), host), host)
                  .what,
              verdict::ignore)
        << "quotes " << cut << " bytes";
  }
  packet forged = sent;
  forged[8] ^= 0xff;
  EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v4, 3, forged, host), host).what, verdict::ignore);

  const address host6 = v6(1);
  const std::uint16_t seq6 = l.record(host6, 56);
  const packet sent6 = request(family::v6, our_id, seq6);
  EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v6, 1, sent6, host6), host6).what, verdict::unreachable);
  EXPECT_EQ(judge(l, our_id, parse_queued_error(family::v6, 2, sent6, host6), host6).what, verdict::ignore)
      << "packet too big is no refusal";
}

TEST(Packet, ScopesMustAgreeOnlyWhereBothAreKnown) {
  EXPECT_TRUE(same_host(v6(1, 2), v6(1, 2)));
  EXPECT_TRUE(same_host(v6(1, 0), v6(1, 2)));
  EXPECT_FALSE(same_host(v6(1, 3), v6(1, 2)));
  EXPECT_FALSE(same_host(v6(1), v6(2)));
  EXPECT_FALSE(same_host(v4(0, 0, 0, 0), v6(0)));
}

}  // namespace
