/* The floor of this job: one ICMP echo request on a raw socket, and its reply.
   No name lookup, no checks beyond the identifier: a yardstick, not a tool. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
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
  struct sockaddr_in to = {.sin_family = AF_INET};
  if (argc < 2 || inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return 3;
  unsigned char req[64] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
  unsigned short c = sum16(req, sizeof req);
  req[2] = (unsigned char)(c >> 8), req[3] = (unsigned char)c;
  if (sendto(fd, req, sizeof req, 0, (struct sockaddr*)&to, sizeof to) < 0) return 4;
  struct pollfd p = {fd, POLLIN, 0};
  unsigned char buf[1500];
  while (poll(&p, 1, 1000) == 1) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    size_t ihl = n > 0 ? (size_t)(buf[0] & 15) * 4 : 0;
    if (n >= (ssize_t)(ihl + 8) && buf[ihl] == 0 && buf[ihl + 4] == 0x12 && buf[ihl + 5] == 0x34) {
      printf("%s is alive\n", argv[1]);
      return 0;
    }
  }
  return 1;
}
