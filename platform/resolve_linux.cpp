// Turning the host text into addresses within the call's time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <netdb.h>
#include <resolv.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host_probe.h"
#include "host_text.h"
#include "linux.h"

namespace netchk::platform {
namespace {

using icmp::address;
using icmp::family;

bool needs_scope(const in6_addr& a) {
  return IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_MC_LINKLOCAL(&a) || IN6_IS_ADDR_MC_NODELOCAL(&a);
}

// False for what ICMP cannot reach. route: whether the routing table may be asked.
bool convert(const sockaddr* sa, address& a, bool route) {
  a = {};
  if (sa->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family != AF_INET6) return false;
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  // ICMPv6 cannot carry an IPv4-mapped address: it names an IPv4 host.
  if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
    std::memcpy(a.bytes.data(), s6->sin6_addr.s6_addr + 12, 4);
    return true;
  }
  a.fam = family::v6;
  std::memcpy(a.bytes.data(), &s6->sin6_addr, 16);
  a.scope = s6->sin6_scope_id;
  // A raw socket lets the routing table pick the link of an unscoped link-local
  // address, a datagram socket refuses it: pick it here, so both kinds agree.
  if (route && a.scope == 0 && needs_scope(s6->sin6_addr)) a.scope = route_interface(a);
  return true;
}

// The unspecified address names this host, and the kernel sends to loopback
// for it: the reply comes from there. Typed or looked up, it is the same host.
void unspecified_to_loopback(address& a) {
  if (a.bytes != decltype(a.bytes){}) return;
  if (a.fam == family::v4) {
    a.bytes[0] = 127, a.bytes[3] = 1;
  } else {
    a.bytes[15] = 1;
  }
}

// The address to send to for one the host text gave; false for what ICMP cannot reach.
bool to_target(const sockaddr* sa, address& a, bool route = true) {
  if (!convert(sa, a, route)) return false;
  unspecified_to_loopback(a);
  return true;
}

std::int32_t failure_for(int gai_error) {
  switch (gai_error) {
    case EAI_AGAIN:  // no name server answered, or it answered SERVFAIL
    case EAI_FAIL:   // it refused, or answered what cannot be used
      return probe_lookup_failed;
    case EAI_MEMORY:
    case EAI_SYSTEM:
    case EAI_OVERFLOW:
      return probe_system_error;
    default:  // no such name, or none with an address
      return probe_unresolved;
  }
}

// The answer for one host text, kept for the process once it is definite, so
// later attempts do not ask again; a transient failure is asked again.
struct answer {
  char* name = nullptr;
  std::int32_t result = 0;
  address* items = nullptr;
  std::size_t count = 0;
};
answer known;
address literal;

bool knows(const char* host) { return known.name != nullptr && std::strcmp(known.name, host) == 0; }

// Both families, one entry an address.
addrinfo name_hints() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  return hints;
}

void keep(const char* host, std::int32_t result, address* items, std::size_t count) {
  std::free(known.name);
  std::free(known.items);
  const bool definite = result == probe_answered || result == probe_unresolved;
  known = {definite ? ::strdup(host) : nullptr, result, items, count};
}

// Every distinct address the resolver found, in its order. A table of those
// taken so far finds a repeat in constant time, however long the list.
std::int32_t take(const addrinfo* list, address*& items, std::size_t& count) {
  std::size_t n = 0;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) ++n;
  count = 0;
  items = nullptr;
  if (n == 0) return probe_unresolved;
  std::size_t slots = 4;
  while (slots < 2 * n) slots *= 2;
  items = static_cast<address*>(std::malloc(n * sizeof(address)));
  auto* seen = static_cast<std::uint32_t*>(std::calloc(slots, sizeof(std::uint32_t)));  // index + 1, or 0
  if (items == nullptr || seen == nullptr) {
    std::free(seen);
    return probe_system_error;
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    address a;
    if (!to_target(ai->ai_addr, a)) continue;
    std::size_t at = icmp::host_hash(a, a.scope) & (slots - 1);
    while (seen[at] != 0 && items[seen[at] - 1] != a) at = (at + 1) & (slots - 1);
    if (seen[at] != 0) continue;
    items[count++] = a;
    seen[at] = static_cast<std::uint32_t>(count);
  }
  std::free(seen);
  return count > 0 ? probe_answered : probe_unresolved;
}

// A lookup runs on a thread of its own and may outlive the call that started
// it: a resolver that never answers must not hold a call past its time-out, and
// the next call waits on the same lookup instead of starting over.
struct lookup {
  std::atomic<std::uint32_t> done{0};  // a futex word: 1 once the thread has finished
  std::atomic<int> owners{2};          // the thread and the caller; the last one frees it
  int error = 0;
  bool local_failure = false;
  addrinfo* list = nullptr;
  char* name() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free);
lookup* pending = nullptr;

std::uint32_t* futex_word(lookup* l) { return reinterpret_cast<std::uint32_t*>(&l->done); }

// The futex call for the C library's timespec. Where time_t is wider than long
// on a 32-bit machine (64-bit time_t, as Debian's armhf and musl build), the
// plain call reads a 32-bit timespec: the deadline would come out wrong and
// the wait would return at once, over and over.
long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* at, std::uint32_t mask) {
#ifdef SYS_futex_time64
  if constexpr (sizeof(std::time_t) > sizeof(long))
    return ::syscall(SYS_futex_time64, word, op, value, at, nullptr, mask);
#endif
  return ::syscall(SYS_futex, word, op, value, at, nullptr, mask);
}

void release(lookup* l) {
  if (l->owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (l->list != nullptr) ::freeaddrinfo(l->list);
  l->~lookup();
  std::free(l);
}

// Whether a file of the C library's own configuration is there and cannot be
// read to its end: a source that could not be read. One that is not there is
// read as empty, by the library as by anyone.
bool unreadable(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {}
  ::close(fd);
  return n < 0;
}

// Whether a failed lookup may have failed on this machine rather than on the
// name. Where glibc cannot read a file of its own (no descriptor or memory
// left, a hosts file it may not read, or one it fails to read) it moves on to
// the next source, and may end at "no such name" or "no answer": which says
// nothing of the name. Its errno tells where that source was the last; where
// another failed after it, the files are looked at. (A send to the name server
// that this machine refused leaves EAGAIN, as silence does: nothing tells.)
bool failed_here(int cause) {
  if (cause == EMFILE || cause == ENFILE || cause == EACCES || cause == EPERM || cause == EIO || cause == ENOMEM)
    return true;
#ifdef __GLIBC__
  if (unreadable("/etc/nsswitch.conf")) return true;
#endif
  return unreadable("/etc/hosts");
}

void* run_lookup(void* arg) {
  auto* l = static_cast<lookup*>(arg);
  const addrinfo hints = name_hints();
  errno = 0;
  l->error = ::getaddrinfo(l->name(), nullptr, &hints, &l->list);
  l->local_failure = l->error != 0 && failed_here(errno);
  l->done.store(1, std::memory_order_release);
  futex(futex_word(l), FUTEX_WAKE_PRIVATE, 1, nullptr, 0);
  release(l);
  // Return, never pthread_exit: that loads libgcc_s at that moment, and aborts
  // where it is missing (a minimal container) or no descriptor is left for it.
  return nullptr;
}

// Where the lookup must run on the calling thread, the C library's own
// resolver settings bound it instead: each name server, for each name the
// search list makes of the host's, is given its share of the time left (a
// second at least, the unit it counts in), and one try. glibc's getaddrinfo
// keeps what is set in _res after res_init; other C libraries' resolvers have
// their own waits, which stand.
void bound_resolver(std::int64_t deadline_ns) {
#ifdef __GLIBC__
  // res_init takes values already in _res (ours, from an earlier attempt) for
  // a configuration of the program's own, and the lookup then finds that one
  // apart from the file's and reloads the file's, dropping ours: every other
  // attempt would wait the file's own times. Without them it takes the file's.
  _res.retrans = 0;
  _res.retry = 0;
  if (::res_init() != 0) return;
  const std::int64_t left = (deadline_ns - now_ns()) / 1'000'000'000;
  const int servers = _res.nscount > 0 ? _res.nscount : 1;
  int names = 1;  // the name as it is, and with each domain of the search list
  while (names <= MAXDNSRCH && _res.dnsrch[names - 1] != nullptr) ++names;
  _res.retrans = static_cast<int>(std::clamp<std::int64_t>(left / (servers * names), 1, 3600));
  _res.retry = 1;
#else
  (void)deadline_ns;
#endif
}

lookup* start(const char* host, std::int64_t deadline_ns) {
  const std::size_t length = std::strlen(host);
  void* memory = std::malloc(sizeof(lookup) + length + 1);
  if (memory == nullptr) return nullptr;
  auto* l = new (memory) lookup;
  std::memcpy(l->name(), host, length + 1);
#ifdef M_ARENA_MAX
  // glibc gives a thread's first allocation an arena of its own: a 64 MiB
  // mapping and its first pages, dearer than the lookup. One lookup at a time
  // shares the main one without contention.
  ::mallopt(M_ARENA_MAX, 1);
#endif
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Signals stay with the calling thread, whose waits they are meant to end.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, run_lookup, l);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  // No thread to be had (a process limit, a container's pids limit): look the
  // name up here, bounded by the resolver's own settings, rather than not at all.
  if (rc != 0) {
    bound_resolver(deadline_ns);
    run_lookup(l);
  }
  return l;
}

// False when the deadline comes first. The deadline is absolute on the
// monotonic clock, so time spent stopped (SIGSTOP, Ctrl-Z) counts against it.
bool wait_for(lookup* l, std::int64_t deadline_ns) {
  wake_on_continue();
  const timespec at = to_timespec(deadline_ns);
  while (l->done.load(std::memory_order_acquire) == 0) {
    if (now_ns() >= deadline_ns) return false;
    futex(futex_word(l), FUTEX_WAIT_BITSET_PRIVATE, 0, &at, FUTEX_BITSET_MATCH_ANY);
  }
  return true;
}

std::int32_t look_up(const char* host, std::int64_t deadline_ns, std::span<const address>& out) {
  if (pending != nullptr && std::strcmp(pending->name(), host) != 0) {
    release(pending);
    pending = nullptr;
  }
  if (pending == nullptr && (pending = start(host, deadline_ns)) == nullptr) return probe_system_error;
  // The host was never asked: the name could not be resolved in time, which is
  // a lookup failure, not a host that stayed silent.
  if (!wait_for(pending, deadline_ns)) return probe_lookup_failed;
  lookup* done = pending;
  pending = nullptr;
  address* items = nullptr;
  std::size_t count = 0;
  const std::int32_t result = done->error == 0         ? take(done->list, items, count)
                              : done->local_failure    ? probe_system_error
                                                         : failure_for(done->error);
  release(done);
  keep(host, result, items, count);
  out = {known.items, known.count};
  return result;
}

}  // namespace

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t wall_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void address_text(const address& a, char (&out)[64]) {
  if (::inet_ntop(a.fam == family::v4 ? AF_INET : AF_INET6, a.bytes.data(), out, sizeof out) == nullptr) out[0] = '\0';
}

const address* plain_literal(const char* host, bool route) {
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host, &s4.sin_addr) == 1) {
    to_target(reinterpret_cast<const sockaddr*>(&s4), literal);
    return &literal;
  }
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, host, &s6.sin6_addr) == 1) {
    to_target(reinterpret_cast<const sockaddr*>(&s6), literal, route);
    return &literal;
  }
  return nullptr;
}

std::int32_t resolve(const char* host, std::int64_t deadline_ns, std::span<const address>& out) {
  out = {};
  // No resolver has an address for the empty name, nor any name or address a
  // control character: the answer is the same whether a name server is up or not.
  if (*host == '\0' || has_control(host)) return probe_unresolved;
  if (knows(host)) {
    out = {known.items, known.count};
    return known.result;
  }
  // Literal addresses need no lookup: the plain forms first, as they are the
  // common case, then glibc's numeric parser for scoped and shorthand ones,
  // whose scope name costs a socket: kept, as a name's answer is.
  if (const address* a = plain_literal(host); a != nullptr) {
    out = {a, 1};
    return probe_answered;
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &list) == 0) {
    auto* item = static_cast<address*>(std::malloc(sizeof(address)));
    const bool taken = item != nullptr && to_target(list->ai_addr, *item);
    ::freeaddrinfo(list);
    if (item == nullptr) return probe_system_error;
    keep(host, taken ? probe_answered : probe_unresolved, item, taken ? 1 : 0);
    out = {known.items, known.count};
    return known.result;
  }
  return look_up(host, deadline_ns, out);
}

}  // namespace netchk::platform
