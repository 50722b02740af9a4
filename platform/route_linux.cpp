// Asking the kernel's routing table which link an IPv6 address is on.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "linux.h"

namespace netchk::platform {
namespace {

// The interface that holds a local address. The route to one of our own
// addresses names lo, where the address is not: scoped to lo it is no one's.
std::uint32_t holder_of(const icmp::address& a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  std::uint32_t index = 0;
  for (const ifaddrs* i = list; i != nullptr && index == 0; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
    if (std::memcmp(&s6->sin6_addr, a.bytes.data(), 16) == 0) index = s6->sin6_scope_id;
  }
  ::freeifaddrs(list);
  return index;
}

}  // namespace

std::uint32_t route_interface(const icmp::address& a) {
  struct {
    nlmsghdr header;
    rtmsg route;
    rtattr dst;
    std::uint8_t bytes[16];
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.route.rtm_family = AF_INET6;
  request.route.rtm_dst_len = 128;
  request.dst.rta_len = RTA_LENGTH(16);
  request.dst.rta_type = RTA_DST;
  std::memcpy(request.bytes, a.bytes.data(), 16);

  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return 0;
  alignas(nlmsghdr) std::uint8_t reply[4096];
  ssize_t n = -1;
  if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request))
    n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(rtmsg)))) return 0;

  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != RTM_NEWROUTE) return 0;
  if (static_cast<const rtmsg*>(NLMSG_DATA(header))->rtm_type == RTN_LOCAL) return holder_of(a);
  int left = static_cast<int>(RTM_PAYLOAD(header));
  for (const rtattr* attr = RTM_RTA(static_cast<const rtmsg*>(NLMSG_DATA(header))); RTA_OK(attr, left);
       attr = RTA_NEXT(attr, left)) {
    if (attr->rta_type != RTA_OIF || RTA_PAYLOAD(attr) < sizeof(std::uint32_t)) continue;
    std::uint32_t index;
    std::memcpy(&index, RTA_DATA(attr), sizeof index);
    return index;
  }
  return 0;
}

}  // namespace netchk::platform
