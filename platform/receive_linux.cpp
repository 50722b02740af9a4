// Reading what the ICMP sockets received, and judging it.
//
// How a packet is judged, from the wire to the verdict:
// - raw sockets: the kernel's ICMP type filter passes only echo replies and the
//   error types icmp::error_types names; once a packet not ours has come, the
//   socket filter (icmp::foreign_filter) also drops what is not about our
//   identifier. recvmsg then gives the packet, IPv4 with its IP header;
// - datagram sockets: the kernel passes only replies with the socket's
//   identifier, and queues the errors about it, with a copy of the request, on
//   the error queue (IP_RECVERR), read with MSG_ERRQUEUE;
// - icmp::parse_packet or icmp::parse_queued_error reads it (icmp::ends_attempt
//   says which errors count), icmp::judge holds it against the ledger and our
//   secret, and the call applies the verdict: an answer, a proof that an address
//   is unreachable, or nothing, and the wait goes on until the deadline.
//
// The kernel also turns an error about a datagram socket's identifier into the
// socket's pending error (sk_err), which the next recvmsg or sendto reports
// once, as errno: EHOSTUNREACH for unreachable and time exceeded, ECONNREFUSED
// for a port, EPROTO for a parameter problem. Anyone who knows the identifier
// can set it, so it proves nothing: only the queue's copy of the request does.
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>  // before errqueue.h, which needs timespec and includes nothing for it under musl
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>

#include "linux.h"

namespace netchk::platform {
namespace {

// One packet's worth, and more than the largest IPv4 datagram.
std::uint8_t buffer[65536];

icmp::address from_sockaddr(const sockaddr_storage& in) {
  icmp::address a;
  if (in.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(in);
    a.fam = icmp::family::v6;
    std::memcpy(a.bytes.data(), &s.sin6_addr, 16);
    a.scope = s.sin6_scope_id;
  } else {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in&>(in).sin_addr, 4);
  }
  return a;
}

}  // namespace

std::span<std::uint8_t> packet_buffer() { return buffer; }

void stamp_arrivals(channel& ch) {
  if (ch.fd < 0 || ch.stamped) return;
  const int on = 1;
  // Where it is refused, the time of reading stands in.
  ch.stamped = ::setsockopt(ch.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

void stamp_sends(channel& ch, bool on) {
  if (ch.fd < 0 || ch.stamps_sends == on) return;
  // The device's own software stamp, as it takes the packet (loopback, veth and most drivers give
  // it). The copy is looked through to the request it is; the key the kernel could count instead
  // drifts from ours whenever a send fails after it was taken.
  const int flags = on ? SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE : 0;
  if (::setsockopt(ch.fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0) ch.stamps_sends = on;
}

namespace {

// The first time in a stamp of `kind` a message carries, on CLOCK_REALTIME; 0 where none. Where
// time_t is 64 bits on a 32-bit machine the C library asks for the 64-bit form, two 64-bit fields
// a time; elsewhere it is the C library's timespec.
std::int64_t stamp_in(msghdr& msg, int kind) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != kind) continue;
    // SCM_TIMESTAMPING holds three times, the software one first; SCM_TIMESTAMPNS one.
    const std::size_t size = (cm->cmsg_len - CMSG_LEN(0)) / (kind == SCM_TIMESTAMPING ? 3 : 1);
    if (size == 2 * sizeof(std::int64_t)) {
      std::int64_t t[2];
      std::memcpy(t, CMSG_DATA(cm), sizeof t);
      return t[0] * 1'000'000'000 + t[1];
    }
    if (size == 2 * sizeof(std::int32_t)) {
      std::int32_t t[2];
      std::memcpy(t, CMSG_DATA(cm), sizeof t);
      return std::int64_t{t[0]} * 1'000'000'000 + t[1];
    }
  }
  return 0;
}

}  // namespace

bool read_replies(channel& ch, icmp::family f, const icmp::ledger& sent, verdicts& out, int budget) {
  if (ch.fd < 0) return true;
  bool reports_off = false, readable = true;
  int failures = 0;  // in a row
  for (; budget > 0 && !out.answered(); --budget) {
    sockaddr_storage from{};
    iovec iov{buffer, sizeof buffer};
    // Room for the arrival stamp, and for the software stamp that stamping sends adds.
    alignas(cmsghdr) std::uint8_t control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (ch.stamped || ch.stamps_sends) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    const ssize_t n = ::recvmsg(ch.fd, &msg, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      // A datagram socket reports its pending error here (see above), ahead
      // of any reply queued: a flood of errors about our identifier, each
      // setting it anew, would keep our reply from us. What is queued is
      // judged, then the replies are read with error reports off.
      if (!ch.raw && !reports_off) {
        read_errors(ch, f, sent, out, 1024);
        report_errors(ch, f, false);
        reports_off = true;
        continue;
      }
      // With reports off, an error already on its way may still fail a
      // receive, once: taken again, a failure that holds is the socket's own,
      // and waiting on would spin to the deadline.
      if (++failures == tries_reports_off) {
        readable = false;
        break;
      }
      if (!ch.raw) take_pending_error(ch);
      continue;
    }
    failures = 0;
    const icmp::event e = icmp::parse_packet(f, ch.raw && f == icmp::family::v4, {buffer, static_cast<std::size_t>(n)});
    icmp::judgement j = icmp::judge(sent, ch.id, e, from_sockaddr(from));
    if (j.what == icmp::verdict::ignore) filter_foreign(ch, f);
    if (ch.stamped) j.stamp_ns = stamp_in(msg, SCM_TIMESTAMPNS);
    out.apply(j);
  }
  if (reports_off) report_errors(ch, f, true);
  return readable;
}

void read_errors(channel& ch, icmp::family f, const icmp::ledger& sent, verdicts& out, int budget) {
  // A raw channel's queue holds nothing but looped requests.
  if (ch.fd < 0 || (ch.raw && !ch.stamps_sends)) return;
  const bool v4 = f == icmp::family::v4;
  for (; budget > 0; --budget) {
    sockaddr_storage to{};
    iovec iov{buffer, sizeof buffer};
    alignas(cmsghdr) std::uint8_t control[512];
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(ch.fd, &msg, MSG_ERRQUEUE);
    if (n < 0) return;
    // Where the error came to, which is this machine's own address: the
    // packet information the socket asks for beside it.
    icmp::address to_us;
    bool to_us_known = false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (v4 && cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO &&
          cm->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        std::memcpy(to_us.bytes.data(), &info.ipi_addr, 4);
        to_us_known = true;
      } else if (!v4 && cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO &&
                 cm->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        to_us.fam = icmp::family::v6;
        std::memcpy(to_us.bytes.data(), &info.ipi6_addr, 16);
        to_us_known = true;
      }
    }
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      const bool ours = v4 ? cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR
                           : cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR;
      if (!ours || cm->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err err;
      std::memcpy(&err, CMSG_DATA(cm), sizeof err);
      // A request of ours, as the device took it, and when: only this machine's kernel queues these.
      if (err.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && err.ee_info == SCM_TSTAMP_SND) {
        const std::int64_t left = stamp_in(msg, SCM_TIMESTAMPING);
        const icmp::event e =
            icmp::parse_looped_request(f, sent.secret(), {buffer, static_cast<std::size_t>(n)});
        icmp::judgement j = icmp::judge(sent, ch.id, e, {});
        if (left == 0 || j.what != icmp::verdict::left) continue;
        j.stamp_ns = left;
        out.apply(j);
        continue;
      }
      if (ch.raw || err.ee_origin != (v4 ? SO_EE_ORIGIN_ICMP : SO_EE_ORIGIN_ICMP6)) continue;
      const icmp::address dest = from_sockaddr(to);
      // Who sent the error follows the extended error, as SO_EE_OFFENDER reads it.
      sockaddr_storage offender{};
      std::memcpy(&offender, CMSG_DATA(cm) + sizeof err,
                  std::min(sizeof offender, cm->cmsg_len - CMSG_LEN(sizeof err)));
      const icmp::event e = icmp::parse_queued_error(f, err.ee_type, err.ee_code, {buffer, static_cast<std::size_t>(n)},
                                                     dest, to_us_known ? &to_us : nullptr);
      out.apply(icmp::judge(sent, ch.id, e, from_sockaddr(offender)));
    }
  }
}

}  // namespace netchk::platform
