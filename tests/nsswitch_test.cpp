#include <gtest/gtest.h>

#include "nsswitch.h"

namespace {

using netchk::nss::files_decide_first;
using netchk::nss::hosts_services;

TEST(Nsswitch, FindsTheHostsLineAsTheCLibraryDoes) {
  EXPECT_EQ(hosts_services("passwd: files\nhosts:          files dns\nnetworks: files\n"), "files dns");
  EXPECT_EQ(hosts_services("HOSTS : files mdns4_minimal [NOTFOUND=return] dns  # comment\n"),
            "files mdns4_minimal [NOTFOUND=return] dns");
  EXPECT_EQ(hosts_services("hosts: dns\nhosts: files\n"), "files") << "the last line counts";
  EXPECT_EQ(hosts_services("# hosts: files\npasswd: files"), "");
  EXPECT_EQ(hosts_services("ahosts: files\nhostsx: files\n"), "");
  EXPECT_EQ(hosts_services("\thosts:\tfiles dns"), "files dns") << "no final newline";
  EXPECT_EQ(hosts_services(""), "");
}

TEST(Nsswitch, FilesDecideFirstOnlyWhenTheirSuccessIsFinal) {
  struct {
    const char* services;
    bool files_first;
  } cases[] = {
      {"files dns", true},
      {"files", true},
      {"files[NOTFOUND=return] dns", true},
      {"files [SUCCESS=return] dns", true},
      {"files [success=RETURN] dns", true},
      {"files [!NOTFOUND=return] dns", true},
      {"files [UNAVAIL=continue TRYAGAIN=continue] dns", true},
      {"files [SUCCESS=continue] dns", false},
      {"files [SUCCESS=merge] dns", false},
      {"files [!UNAVAIL=continue] dns", false},
      {"files [NOTFOUND=return", false},
      {"files [BOGUS=return] dns", false},
      {"dns files", false},
      {"resolve [!UNAVAIL=return] files myhostname dns", false},
      {"mymachines files", false},
      {"filesx dns", false},
      {"FILES dns", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files_decide_first(c.services), c.files_first) << c.services;
}

}  // namespace
