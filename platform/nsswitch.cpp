#include "nsswitch.h"

#include <algorithm>
#include <cctype>

namespace netchk::nss {
namespace {

// string_view's substr and copy throw, which would link the C++ run-time's
// exception support into the binary: these cut without checks that can fail.
std::string_view head(std::string_view s, std::size_t n) { return {s.data(), std::min(n, s.size())}; }
std::string_view tail(std::string_view s, std::size_t n) {
  n = std::min(n, s.size());
  return {s.data() + n, s.size() - n};
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Database, status and action names are read without regard to case.
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// One `[!]STATUS=ACTION` item: false when it could keep a success of files from ending the lookup.
bool keeps_success_final(std::string_view item) {
  const bool negated = !item.empty() && item.front() == '!';
  if (negated) item.remove_prefix(1);
  const std::size_t equals = item.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view status = trim(head(item, equals)), action = trim(tail(item, equals + 1));
  const bool known_status = same_word(status, "success") || same_word(status, "notfound") ||
                            same_word(status, "unavail") || same_word(status, "tryagain");
  if (!known_status) return false;
  // A negated item sets every status but the one it names.
  const bool about_success = negated != same_word(status, "success");
  return !about_success || same_word(action, "return");
}

}  // namespace

std::string_view hosts_services(std::string_view conf) {
  std::string_view found;
  while (!conf.empty()) {
    const std::size_t end = conf.find('\n');
    std::string_view line = head(conf, end);
    conf = end == std::string_view::npos ? std::string_view{} : tail(conf, end + 1);
    line = trim(head(line, line.find('#')));
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && same_word(trim(head(line, colon)), "hosts"))
      found = trim(tail(line, colon + 1));
  }
  return found;
}

bool files_decide_first(std::string_view services) {
  std::size_t i = 0;
  while (i < services.size() && !is_blank(services[i]) && services[i] != '[') ++i;
  if (head(services, i) != "files") return false;
  std::string_view rest = trim(tail(services, i));
  if (rest.empty() || rest.front() != '[') return true;
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return false;
  std::string_view items = head(tail(rest, 1), close - 1);
  while (!(items = trim(items)).empty()) {
    std::size_t n = 0;
    while (n < items.size() && !is_blank(items[n])) ++n;
    if (!keeps_success_final(head(items, n))) return false;
    items.remove_prefix(n);
  }
  return true;
}

}  // namespace netchk::nss
