// The program a raw socket's kernel filter runs, built without touching a socket,
// so that tests can run it on any socket against the packets the parser reads.
#pragma once

#include <linux/filter.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "packet.h"

namespace netchk::icmp {

// A classic BPF program.
struct filter_program {
  std::array<sock_filter, 512> code{};
  std::size_t size = 0;  // 0 when it could not be built
};

// Keeps echo replies that carry `id`, and errors of the types error_types names whose quoted
// request carries it, through as many extension headers as the parser reads; drops the rest.
// IPv4 raw sockets see the IP header, IPv6 ones start at ICMPv6. Whatever it keeps, the
// parser and judge still decide on: it only has to keep all that they could take for ours.
filter_program foreign_filter(family f, std::uint16_t id);

}  // namespace netchk::icmp
