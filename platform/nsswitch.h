// Reading the hosts line of nsswitch.conf as the C library reads it. Pure, so
// it is tested without touching the system's own file.
#pragma once

#include <string_view>

namespace netchk::nss {

// The services of the hosts line of conf (the last one counts), or an empty view.
std::string_view hosts_services(std::string_view conf);

// Whether the first service is `files` and its success ends the lookup: then a
// name found in the hosts file is the whole answer the lookup would give.
bool files_decide_first(std::string_view services);

}  // namespace netchk::nss
