// Turning the host text into addresses within the call's time-out.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host_probe.h"
#include "linux.h"

namespace netchk::platform {
namespace {

using icmp::address;
using icmp::family;

// No resolver answers for more; refusing it here keeps it off the wire.
constexpr std::size_t longest_name = NI_MAXHOST - 1;

void add_unique(const address& a, std::span<address> out, std::size_t& count) {
  for (std::size_t i = 0; i < count; ++i)
    if (out[i].fam == a.fam && out[i].bytes == a.bytes && out[i].scope == a.scope) return;
  if (count < out.size()) out[count++] = a;
}

void add(const sockaddr* sa, std::span<address> out, std::size_t& count) {
  address a;
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // ICMPv6 cannot carry an IPv4-mapped address: it names an IPv4 host.
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      std::memcpy(a.bytes.data(), s6->sin6_addr.s6_addr + 12, 4);
      return add_unique(a, out, count);
    }
    a.fam = family::v6;
    std::memcpy(a.bytes.data(), &s6->sin6_addr, 16);
    a.scope = s6->sin6_scope_id;
  } else {
    return;
  }
  add_unique(a, out, count);
}

std::int32_t take(addrinfo* list, std::span<address> out, std::size_t& count) {
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) add(ai->ai_addr, out, count);
  ::freeaddrinfo(list);
  return count > 0 ? probe_answered : probe_unresolved;
}

std::int32_t failure_for(int gai_error) {
  return gai_error == EAI_MEMORY || gai_error == EAI_SYSTEM ? probe_system_error : probe_unresolved;
}

// A name lookup runs on glibc's helper thread and may outlive the call that
// started it: a resolver that never answers must not hold a call past its
// time-out, and the next call waits on the same lookup instead of starting over.
struct lookup {
  char* name;
  addrinfo hints;
  gaicb request;
};
lookup* pending = nullptr;

// The last name resolved, so later attempts do not ask again.
char* known_name = nullptr;
address known[max_targets];
std::size_t known_count = 0;

void discard(lookup* l) {
  if (l->request.ar_result != nullptr) ::freeaddrinfo(l->request.ar_result);
  std::free(l->name);
  std::free(l);
}

void abandon(lookup* l) {
  const int rc = ::gai_cancel(&l->request);
  // Still running: glibc will write into it, so it must stay allocated.
  if (rc != EAI_NOTCANCELED) discard(l);
}

std::int32_t start(const char* host) {
  auto* l = static_cast<lookup*>(std::calloc(1, sizeof(lookup)));
  if (l == nullptr) return probe_system_error;
  l->name = ::strdup(host);
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_DGRAM;  // one entry an address
  l->request.ar_name = l->name;
  l->request.ar_request = &l->hints;
  gaicb* list[] = {&l->request};
  const int rc = l->name == nullptr ? EAI_MEMORY : ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (rc != 0) {
    discard(l);
    return failure_for(rc);
  }
  pending = l;
  return probe_answered;
}

std::int32_t look_up(const char* host, std::int64_t deadline_ns, std::span<address> out, std::size_t& count) {
  if (known_name != nullptr && std::strcmp(known_name, host) == 0) {
    for (; count < known_count && count < out.size(); ++count) out[count] = known[count];
    return probe_answered;
  }
  if (pending != nullptr && std::strcmp(pending->name, host) != 0) {
    abandon(pending);
    pending = nullptr;
  }
  if (pending == nullptr) {
    if (const std::int32_t rc = start(host); rc != 0) return rc;
  }
  int rc;
  while ((rc = ::gai_error(&pending->request)) == EAI_INPROGRESS) {
    const std::int64_t left = deadline_ns - now_ns();
    if (left <= 0) return probe_timed_out;
    const timespec wait = to_timespec(left);
    const gaicb* list[] = {&pending->request};
    ::gai_suspend(list, 1, &wait);  // woken early by a signal, it just waits again
  }
  lookup* done = pending;
  pending = nullptr;
  std::int32_t result = failure_for(rc);
  if (rc == 0) {
    result = take(done->request.ar_result, out, count);
    done->request.ar_result = nullptr;
  }
  if (result == probe_answered) {
    std::free(known_name);
    known_name = done->name;
    done->name = nullptr;
    known_count = 0;
    for (; known_count < count && known_count < std::size(known); ++known_count) known[known_count] = out[known_count];
  }
  discard(done);
  return result;
}

}  // namespace

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int32_t resolve(const char* host, std::int64_t deadline_ns, std::span<address> out, std::size_t& count) {
  count = 0;
  if (*host == '\0' || std::strlen(host) > longest_name) return probe_unresolved;
  // Literal addresses need no lookup: the plain forms first, as they are the
  // common case, then glibc's numeric parser for scoped and shorthand ones.
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host, &s4.sin_addr) == 1) {
    add(reinterpret_cast<const sockaddr*>(&s4), out, count);
    return probe_answered;
  }
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, host, &s6.sin6_addr) == 1) {
    add(reinterpret_cast<const sockaddr*>(&s6), out, count);
    return probe_answered;
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &list) == 0) return take(list, out, count);
  return look_up(host, deadline_ns, out, count);
}

}  // namespace netchk::platform
