/* The floor of this job: one ICMP echo request on a raw socket, and its reply.
   A name is looked up with one synchronous getaddrinfo (both families, no
   thread, no bound on the wait); the first address is the one asked.
   No checks beyond the identifier: a yardstick, not a tool. */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static unsigned short sum16(const unsigned char* p, size_t n) {
  unsigned long s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (unsigned)(p[i] << 8 | p[i + 1]);
  if (n & 1) s += (unsigned)(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (unsigned short)~s;
}

int main(int argc, char** argv) {
  struct sockaddr_storage to = {0};
  socklen_t to_len = sizeof(struct sockaddr_in);
  struct sockaddr_in* to4 = (struct sockaddr_in*)&to;
  if (argc < 2) return 2;
  if (inet_pton(AF_INET, argv[1], &to4->sin_addr) == 1) {
    to4->sin_family = AF_INET;
  } else {
    struct addrinfo hints = {.ai_family = AF_UNSPEC, .ai_socktype = SOCK_DGRAM}, *list;
    if (getaddrinfo(argv[1], NULL, &hints, &list) != 0) return 2;
    memcpy(&to, list->ai_addr, list->ai_addrlen);
    to_len = list->ai_addrlen;
    freeaddrinfo(list);
  }
  const int v6 = to.ss_family == AF_INET6;
  int fd = socket(to.ss_family, SOCK_RAW, v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
  if (fd < 0) return 3;
  unsigned char req[64] = {v6 ? 128 : 8, 0, 0, 0, 0x12, 0x34, 0, 1};
  if (!v6) {  /* the kernel sums ICMPv6 */
    unsigned short c = sum16(req, sizeof req);
    req[2] = (unsigned char)(c >> 8), req[3] = (unsigned char)c;
  }
  if (sendto(fd, req, sizeof req, 0, (struct sockaddr*)&to, to_len) < 0) return 4;
  struct pollfd p = {fd, POLLIN, 0};
  unsigned char buf[1500];
  while (poll(&p, 1, 1000) == 1) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    size_t at = v6 ? 0 : n > 0 ? (size_t)(buf[0] & 15) * 4 : 0;
    if (n >= (ssize_t)(at + 8) && buf[at] == (v6 ? 129 : 0) && buf[at + 4] == 0x12 && buf[at + 5] == 0x34) {
      printf("%s is alive\n", argv[1]);
      return 0;
    }
  }
  return 1;
}
