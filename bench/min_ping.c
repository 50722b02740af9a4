/* The floor of this job: ICMP echo requests and the first reply.
   Usage: min_ping [-t] [-a] HOST
   A name is looked up with one getaddrinfo (both families); plain, the lookup
   runs on the calling thread with no bound on its wait, and the first address
   is the one asked.
   -t  the lookup runs on a thread of its own, waited for with a deadline: the
       least a lookup that cannot hang its caller costs
   -a  one request to every address the lookup gives
   Each family's socket is raw where that is allowed, a ping socket otherwise.
   Once its requests are sent, root gives itself up as netchk does: no groups,
   nobody's ids, no-new-privs, not dumpable.
   No checks beyond the type and, on raw sockets, the identifier: a yardstick,
   not a tool. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static unsigned short sum16(const unsigned char* p, size_t n) {
  unsigned long s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (unsigned)(p[i] << 8 | p[i + 1]);
  if (n & 1) s += (unsigned)(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (unsigned short)~s;
}

struct lookup {
  const char* name;
  struct addrinfo* list;
  int done;
  pthread_mutex_t lock;
  pthread_cond_t finished;
};

static void* look_up(void* arg) {
  struct lookup* l = arg;
  struct addrinfo hints = {.ai_family = AF_UNSPEC, .ai_socktype = SOCK_DGRAM};
  if (getaddrinfo(l->name, NULL, &hints, &l->list) != 0) l->list = NULL;
  pthread_mutex_lock(&l->lock);
  l->done = 1;
  pthread_cond_signal(&l->finished);
  pthread_mutex_unlock(&l->lock);
  return NULL;
}

/* The lookup on a thread, given up after a second. */
static struct addrinfo* bounded(const char* name) {
  static struct lookup l = {.lock = PTHREAD_MUTEX_INITIALIZER};
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&l.finished, &attr);
  l.name = name;
  pthread_t t;
  if (pthread_create(&t, NULL, look_up, &l) != 0) return NULL;
  pthread_detach(t);
  struct timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += 1;
  pthread_mutex_lock(&l.lock);
  while (!l.done && pthread_cond_timedwait(&l.finished, &l.lock, &at) == 0) {
  }
  struct addrinfo* list = l.done ? l.list : NULL;
  pthread_mutex_unlock(&l.lock);
  return list;
}

static int sockets[2] = {-1, -1}, raw[2];

static int socket_for(int v6) {
  if (sockets[v6] >= 0) return sockets[v6];
  const int family = v6 ? AF_INET6 : AF_INET, protocol = v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP;
  raw[v6] = 1;
  sockets[v6] = socket(family, SOCK_RAW, protocol);
  if (sockets[v6] < 0) raw[v6] = 0, sockets[v6] = socket(family, SOCK_DGRAM, protocol);
  return sockets[v6];
}

static int send_to(const struct sockaddr* to, socklen_t to_len) {
  const int v6 = to->sa_family == AF_INET6;
  const int fd = socket_for(v6);
  if (fd < 0) return -1;
  unsigned char req[64] = {v6 ? 128 : 8, 0, 0, 0, 0x12, 0x34, 0, 1};
  if (!v6) { /* the kernel sums ICMPv6 */
    unsigned short c = sum16(req, sizeof req);
    req[2] = (unsigned char)(c >> 8), req[3] = (unsigned char)c;
  }
  return (int)sendto(fd, req, sizeof req, 0, to, to_len);
}

static int give_up_root(void) {
  if (getuid() == 0 && (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || setgroups(0, NULL) != 0 ||
                        setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
    return -1;
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

int main(int argc, char** argv) {
  int threaded = 0, every = 0, i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) threaded |= argv[i][1] == 't', every |= argv[i][1] == 'a';
  if (i >= argc) return 2;
  const char* host = argv[i];
  struct sockaddr_in to4 = {.sin_family = AF_INET};
  struct sockaddr_in6 to6 = {.sin6_family = AF_INET6};
  if (inet_pton(AF_INET, host, &to4.sin_addr) == 1) {
    if (send_to((struct sockaddr*)&to4, sizeof to4) < 0) return 4;
  } else if (inet_pton(AF_INET6, host, &to6.sin6_addr) == 1) {
    if (send_to((struct sockaddr*)&to6, sizeof to6) < 0) return 4;
  } else {
    struct addrinfo hints = {.ai_family = AF_UNSPEC, .ai_socktype = SOCK_DGRAM}, *list = NULL;
    if (threaded) {
      list = bounded(host);
    } else if (getaddrinfo(host, NULL, &hints, &list) != 0) {
      list = NULL;
    }
    if (list == NULL) return 2;
    for (struct addrinfo* ai = list; ai != NULL; ai = every ? ai->ai_next : NULL)
      if (send_to(ai->ai_addr, ai->ai_addrlen) < 0) return 4;
  }
  if (give_up_root() != 0) return 3;
  struct pollfd p[2] = {{sockets[0], POLLIN, 0}, {sockets[1], POLLIN, 0}};
  unsigned char buf[1500];
  while (poll(p, 2, 1000) > 0) {
    for (int v6 = 0; v6 < 2; v6++) {
      if (!(p[v6].revents & POLLIN)) continue;
      ssize_t n = recv(sockets[v6], buf, sizeof buf, 0);
      size_t at = raw[v6] && !v6 && n > 0 ? (size_t)(buf[0] & 15) * 4 : 0;
      if (n >= (ssize_t)(at + 8) && buf[at] == (v6 ? 129 : 0) &&
          (!raw[v6] || (buf[at + 4] == 0x12 && buf[at + 5] == 0x34))) {
        printf("%s is alive\n", host);
        return 0;
      }
    }
  }
  return 1;
}
