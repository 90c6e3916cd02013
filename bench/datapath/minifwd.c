/*
 * minifwd: the smallest TAP-over-UDP forwarder, the yardstick of the data
 * path benchmark (bench/datapath/bench.py). It opens a TAP interface set up
 * as meshwave sets up vexNet (TAP mode with the 4-byte packet-information
 * prefix, hardware address 00:00 + the IPv4 address, MTU 1200, address and
 * netmask), then only moves frames: a frame read from the TAP goes to the
 * peer's UDP address in one datagram, a datagram received goes to the TAP.
 * Nothing else: no ARP proxy, no framing beyond what -k needs, no peers.
 *
 * With -k KEY (16 hex digits) every frame is DES-CBC encrypted with that key
 * and a zero IV (OpenSSL DES_ncbc_encrypt), zero-padded to a multiple of 8
 * and sent after a 2-byte length: the cost of single DES per frame.
 *
 * With -x BYTES (plain only) every datagram carries that many filler bytes
 * before the frame, which the receiver skips: the same bytes on the wire as
 * a framing of that size, at no other cost (no copy on the way out).
 *
 * The UDP socket keeps the system's default buffers, as meshwave's does.
 *
 *   minifwd -t TAPNAME -a IP -m NETMASK -l LOCALPORT -p PEERIP:PORT [-k KEY | -x BYTES]
 *
 * Runs until SIGINT or SIGTERM. Built by bench.py: cc -O2 minifwd.c -lcrypto
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <openssl/des.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#define PI_LEN 4
#define MAX_FRAME 2000
#define MAX_FILLER 64

static volatile sig_atomic_t g_stop;
static void on_signal(int sig) { (void)sig; g_stop = 1; }

static int set_ifreq(int sock, unsigned long req, struct ifreq* ifr, const char* what) {
  if (ioctl(sock, req, ifr) < 0) {
    perror(what);
    return -1;
  }
  return 0;
}

static int set_addr(int sock, const char* name, unsigned long req, const char* text, const char* what) {
  struct ifreq ifr;
  struct sockaddr_in sin;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  if (inet_aton(text, &sin.sin_addr) == 0) return -1;
  memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
  return set_ifreq(sock, req, &ifr, what);
}

/* Opens the TAP and configures it as vexNet is configured. */
static int open_tap(const char* name, const char* ip, const char* mask) {
  int fd = open("/dev/net/tun", O_RDWR);
  if (fd < 0) {
    perror("/dev/net/tun");
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TAP; /* packet-information prefix kept */
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    perror("TUNSETIFF");
    close(fd);
    return -1;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    perror("socket");
    close(fd);
    return -1;
  }
  struct in_addr a;
  int rc = inet_aton(ip, &a) ? 0 : -1;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  memcpy(ifr.ifr_hwaddr.sa_data + 2, &a, 4);
  if (rc == 0) rc = set_ifreq(s, SIOCSIFHWADDR, &ifr, "SIOCSIFHWADDR");
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_mtu = 1200;
  if (rc == 0) rc = set_ifreq(s, SIOCSIFMTU, &ifr, "SIOCSIFMTU");
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_UP | IFF_RUNNING;
  if (rc == 0) rc = set_ifreq(s, SIOCSIFFLAGS, &ifr, "SIOCSIFFLAGS");
  if (rc == 0) rc = set_addr(s, name, SIOCSIFADDR, ip, "SIOCSIFADDR");
  if (rc == 0) rc = set_addr(s, name, SIOCSIFNETMASK, mask, "SIOCSIFNETMASK");
  close(s);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int parse_key(const char* hex, DES_key_schedule* ks) {
  DES_cblock key;
  if (strlen(hex) != 16) return -1;
  for (int i = 0; i < 8; ++i) {
    unsigned v;
    if (sscanf(hex + 2 * i, "%2x", &v) != 1) return -1;
    key[i] = (unsigned char)v;
  }
  DES_set_key_unchecked(&key, ks);
  return 0;
}

/* TAP -> peer. The frame is read `filler` bytes into `buf`, so that the
 * filler and the frame go out from one place. */
static void tap_to_udp(int tap, int udp, const struct sockaddr_in* peer, DES_key_schedule* ks, size_t filler) {
  unsigned char buf[MAX_FILLER + PI_LEN + MAX_FRAME];
  unsigned char out[2 + MAX_FRAME + 8];
  ssize_t n = read(tap, buf + filler, PI_LEN + MAX_FRAME);
  if (n <= PI_LEN) return;
  const unsigned char* frame = buf + filler + PI_LEN;
  size_t len = (size_t)n - PI_LEN;
  if (!ks) {
    sendto(udp, frame - filler, filler + len, 0, (const struct sockaddr*)peer, sizeof(*peer));
    return;
  }
  size_t padded = (len + 7) & ~(size_t)7;
  unsigned char plain[MAX_FRAME + 8];
  memcpy(plain, frame, len);
  memset(plain + len, 0, padded - len);
  DES_cblock iv = {0};
  out[0] = (unsigned char)(len >> 8);
  out[1] = (unsigned char)len;
  DES_ncbc_encrypt(plain, out + 2, (long)padded, ks, &iv, DES_ENCRYPT);
  sendto(udp, out, 2 + padded, 0, (const struct sockaddr*)peer, sizeof(*peer));
}

/* Peer -> TAP. */
static void udp_to_tap(int udp, int tap, DES_key_schedule* ks, size_t filler) {
  unsigned char in[MAX_FILLER + 2 + MAX_FRAME + 8];
  unsigned char buf[PI_LEN + MAX_FRAME + 8] = {0, 0, 0x08, 0x06};
  ssize_t n = recvfrom(udp, in, sizeof(in), 0, NULL, NULL);
  if (n <= 0) return;
  size_t len = (size_t)n;
  if (!ks) {
    if (len < filler || len - filler > MAX_FRAME) return;
    len -= filler;
    memcpy(buf + PI_LEN, in + filler, len);
  } else {
    if (len < 2 + 8 || (len - 2) % 8 != 0) return;
    size_t frameLen = ((size_t)in[0] << 8) | in[1];
    if (frameLen > len - 2) return;
    DES_cblock iv = {0};
    DES_ncbc_encrypt(in + 2, buf + PI_LEN, (long)(len - 2), ks, &iv, DES_DECRYPT);
    len = frameLen;
  }
  if (write(tap, buf, PI_LEN + len) < 0 && errno != EAGAIN) perror("write tap");
}

int main(int argc, char** argv) {
  const char *tapName = NULL, *ip = NULL, *mask = NULL, *peerText = NULL, *keyHex = NULL;
  int localPort = 0, filler = 0, opt;
  while ((opt = getopt(argc, argv, "t:a:m:l:p:k:x:")) != -1) {
    switch (opt) {
      case 't': tapName = optarg; break;
      case 'a': ip = optarg; break;
      case 'm': mask = optarg; break;
      case 'l': localPort = atoi(optarg); break;
      case 'p': peerText = optarg; break;
      case 'k': keyHex = optarg; break;
      case 'x': filler = atoi(optarg); break;
      default: return 2;
    }
  }
  const char* colon = peerText ? strchr(peerText, ':') : NULL;
  if (!tapName || !ip || !mask || localPort <= 0 || localPort > 65535 || !colon || filler < 0 ||
      filler > MAX_FILLER || (filler > 0 && keyHex)) {
    fprintf(stderr, "usage: minifwd -t TAPNAME -a IP -m NETMASK -l LOCALPORT -p PEERIP:PORT [-k KEY | -x BYTES]\n");
    return 2;
  }
  struct sockaddr_in peer;
  memset(&peer, 0, sizeof(peer));
  peer.sin_family = AF_INET;
  peer.sin_port = htons((uint16_t)atoi(colon + 1));
  char peerIp[32];
  snprintf(peerIp, sizeof(peerIp), "%.*s", (int)(colon - peerText), peerText);
  if (inet_aton(peerIp, &peer.sin_addr) == 0) return 2;
  DES_key_schedule schedule, *ks = NULL;
  if (keyHex) {
    if (parse_key(keyHex, &schedule) != 0) {
      fprintf(stderr, "minifwd: the key is 16 hex digits\n");
      return 2;
    }
    ks = &schedule;
  }

  int tap = open_tap(tapName, ip, mask);
  if (tap < 0) return 1;
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  local.sin_port = htons((uint16_t)localPort);
  if (udp < 0 || bind(udp, (struct sockaddr*)&local, sizeof(local)) < 0) {
    perror("udp");
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  printf("ready %s %s\n", tapName, ip);
  fflush(stdout);

  struct pollfd fds[2] = {{tap, POLLIN, 0}, {udp, POLLIN, 0}};
  while (!g_stop) {
    if (poll(fds, 2, 500) < 0) {
      if (errno == EINTR) continue;
      perror("poll");
      break;
    }
    if (fds[0].revents & POLLIN) tap_to_udp(tap, udp, &peer, ks, (size_t)filler);
    if (fds[1].revents & POLLIN) udp_to_tap(udp, tap, ks, (size_t)filler);
  }
  close(udp);
  close(tap);
  return 0;
}
