#include <dirent.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "linux.h"

namespace {

// How many descriptors this process has open, as /proc lists them.
std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Each lookup asks the kernel over a netlink socket of its own, and closes it
// whatever the answer: a name of many link-local addresses must not run out
// of descriptors.
TEST(Route, EveryLookupClosesItsSocket) {
  netchk::icmp::address link_local;
  link_local.fam = netchk::icmp::family::v6;
  link_local.bytes[0] = 0xfe, link_local.bytes[1] = 0x80, link_local.bytes[15] = 1;
  netchk::icmp::address loopback = link_local;
  loopback.bytes[0] = loopback.bytes[1] = 0;
  const std::size_t before = open_descriptors();
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 100; ++i) {
    netchk::platform::route_interface(link_local);
    netchk::platform::route_interface(loopback);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
