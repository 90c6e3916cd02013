#include "ConsoleServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Clock.h"
#include "ConsoleClientTable.h"
#include "ConsoleLineProtocol.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("Console");

// Input read and dropped at most before an orderly close.
constexpr int kDiscardReads = 16;
constexpr size_t kDiscardReadSize = 4096;

// The connections that have ended but still send their queued replies.
std::vector<int> g_Closing;

void PrintError(const char* what) { fprintf(stderr, "%s %s\n", what, strerror(errno)); }

bool Watch(int epfd, int fd, int op, uint32_t events) {
  epoll_event ev = {};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(epfd, op, fd, &ev) == 0;
}

// Input always; output too while replies wait for the socket.
bool WatchConnection(int epfd, int fd, int op, bool output) {
  return Watch(epfd, fd, op, EPOLLIN | (output ? EPOLLOUT : 0u));
}

// Takes the connection out of the epoll set and closes it; false when the
// removal failed (the server then ends).
bool DropConnection(int epfd, int fd) {
  g_Closing.erase(std::remove(g_Closing.begin(), g_Closing.end(), fd), g_Closing.end());
  if (epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr) != 0) {
    PrintError("epoll_ctl");
    CloseConsoleClient(fd);
    return false;
  }
  CloseConsoleClient(fd);
  return true;
}

// Closing a socket whose input is not all read resets the connection, and a
// reset throws away the replies that the peer has not taken yet: what it sent
// after its quit is read and dropped first.
void DiscardInput(int fd) {
  uint8_t bytes[kDiscardReadSize];
  for (int i = 0; i < kDiscardReads; ++i)
    if (recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT) <= 0) return;
}

// The orderly close of a connection whose replies have all gone out.
bool EndConnection(int epfd, int fd) {
  DiscardInput(fd);
  return DropConnection(epfd, fd);
}

// Follows the connection's queued replies with the output watch. False when
// the connection is to be dropped.
bool UpdateOutputWatch(int epfd, int fd) {
  ConsoleClient* client = FindClientRecord(fd);
  if (client == nullptr || client->broken != 0) return false;
  const bool pending = client->output.used > 0;
  if (pending == (client->watching_output != 0)) return true;
  if (!WatchConnection(epfd, fd, EPOLL_CTL_MOD, pending)) {
    PrintError("epoll_ctl");
    return false;
  }
  client->watching_output = pending ? 1 : 0;
  return true;
}

// A new connection: its record, its epoll watch and the prompt. Connections
// past the limit are closed at once.
void OnConsoleAccept(int epfd, int fd) {
  if (ConsoleClientCount() >= kConsoleMaxConnections) {
    VXLOG(s_cat.Get(), INFO, "console connection refused: %d connections already\n", kConsoleMaxConnections);
    close(fd);
    return;
  }
  if (AddClientRecord(fd) < 0) {
    close(fd);
    return;
  }
  if (!WatchConnection(epfd, fd, EPOLL_CTL_ADD, false)) {
    PrintError("epoll_ctl");
    CloseConsoleClient(fd);
    return;
  }
  SendPrompt(fd);
  if (!UpdateOutputWatch(epfd, fd)) DropConnection(epfd, fd);
}

// The listening socket is edge-triggered: take every waiting connection.
void AcceptConnections(int epfd, int listenFd) {
  for (;;) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      OnConsoleAccept(epfd, fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return;
  }
}

enum class ReadResult {
  kOpen,
  kEnded,   // quit, or the peer closed its side: the queued replies still go out
  kFailed,  // the connection is gone
};

ReadResult ReadConnection(int fd) {
  uint8_t bytes[kConsoleReadSize];
  const ssize_t got = recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT);
  if (got < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadResult::kOpen : ReadResult::kFailed;
  if (got == 0) return ReadResult::kEnded;
  return OnConsoleInput(fd, bytes, static_cast<int>(got)) == 0 ? ReadResult::kOpen : ReadResult::kEnded;
}

// An ended connection with replies still queued reads no more and only
// waits for the socket to take them, for kConsoleCloseGraceMs at most. False
// when there is nothing to wait for: it closes now.
bool BeginClosing(int epfd, int fd) {
  ConsoleClient* client = FindClientRecord(fd);
  if (client == nullptr || client->output.used == 0) return false;
  if (!Watch(epfd, fd, EPOLL_CTL_MOD, EPOLLOUT)) {
    PrintError("epoll_ctl");
    return false;
  }
  client->closing = 1;
  client->watching_output = 1;
  client->close_deadline_ms = Clock::NowMs() + kConsoleCloseGraceMs;
  g_Closing.push_back(fd);
  return true;
}

// A closing connection that can take more of its replies; once they are
// all out it closes.
bool ServeClosing(int epfd, int fd, uint32_t events) {
  const int32_t left = FlushClientOutput(fd);
  if (left == 0) return EndConnection(epfd, fd);
  if (left < 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) return DropConnection(epfd, fd);
  return true;
}

// One ready connection. False when the server is to end.
bool ServeConnection(int epfd, int fd, uint32_t events) {
  const ConsoleClient* client = FindClientRecord(fd);
  if (client == nullptr) return DropConnection(epfd, fd);
  if (client->closing != 0) return ServeClosing(epfd, fd, events);
  bool open = true;
  if ((events & EPOLLOUT) != 0) open = FlushClientOutput(fd) >= 0;
  if (open && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
    const ReadResult read = ReadConnection(fd);
    // A connection that broke has nothing left to send: it goes as it stands.
    if (read == ReadResult::kEnded && ClientIsBroken(fd) == 0)
      return BeginClosing(epfd, fd) || EndConnection(epfd, fd);
    open = read == ReadResult::kOpen;
  }
  if (open) open = UpdateOutputWatch(epfd, fd);
  return open || DropConnection(epfd, fd);
}

// Closing connections whose time is up are reset: their replies are given
// up, and the system is spared delivering them to a peer that does not read.
// False when the server is to end.
bool DropOverdueConnections(int epfd) {
  const int64_t now = Clock::NowMs();
  std::vector<int> overdue;
  for (int fd : g_Closing) {
    const ConsoleClient* client = FindClientRecord(fd);
    if (client == nullptr || now >= client->close_deadline_ms) overdue.push_back(fd);
  }
  for (int fd : overdue) {
    VXLOG(s_cat.Get(), INFO, "console connection %d dropped: its last replies not taken in time\n", fd);
    const linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    if (!DropConnection(epfd, fd)) return false;
  }
  return true;
}

void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

void CloseConsoleClient(int fd) {
  close(fd);
  RemoveClientRecord(fd);
}

int ConsoleListen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A restart must find the port free even while connections of the last
  // run linger in TIME_WAIT.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    PrintError("bind");
    close(fd);
    return -1;
  }
  if (listen(fd, kConsoleListenBacklog) != 0) {
    PrintError("listen");
    close(fd);
    return -1;
  }
  if (InitClientTable() < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ServeConsole(int listenFd, int stopFd) {
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    PrintError("epoll_create");
    close(listenFd);
    return 0;
  }
  epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = listenFd;
  bool running = epoll_ctl(epfd, EPOLL_CTL_ADD, listenFd, &ev) == 0;
  if (!running) PrintError("epoll_ctl");
  if (running && stopFd >= 0) {
    epoll_event stop = {};
    stop.events = EPOLLIN;
    stop.data.fd = stopFd;
    running = epoll_ctl(epfd, EPOLL_CTL_ADD, stopFd, &stop) == 0;
    if (!running) PrintError("epoll_ctl");
  }

  g_Closing.clear();
  epoll_event events[kConsoleMaxEvents];
  while (running) {
    const int n = epoll_wait(epfd, events, kConsoleMaxEvents, kConsoleWaitMs);
    if (n < 0) {
      // A signal meant for another thread does not end the console.
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n && running; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stopFd)
        running = false;
      else if (fd == listenFd)
        AcceptConnections(epfd, listenFd);
      else
        running = ServeConnection(epfd, fd, events[i].events);
    }
    if (running && !g_Closing.empty()) running = DropOverdueConnections(epfd);
  }

  close(listenFd);
  g_Closing.clear();
  RemoveAllClientRecords(CloseDescriptor);
  close(epfd);
  return 0;
}

int RunConsoleServer(uint16_t port) {
  const int listenFd = ConsoleListen(port);
  if (listenFd < 0) return -1;
  return ServeConsole(listenFd, -1);
}
