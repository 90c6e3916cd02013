// Helpers for tests of the local console: a real console server on
// 127.0.0.1 (a port the system chooses) served by a thread of the test, and a
// TCP connection to it that reads with a deadline, so that a missing reply
// fails the test instead of hanging it.
#ifndef MESHWAVE_TESTS_CONSOLETESTSUPPORT_H
#define MESHWAVE_TESTS_CONSOLETESTSUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "ConsoleServer.h"
#include "TestSupport.h"

namespace consoletest {

// Upper bound of every wait for the server on an idle machine (scaled by
// the tests' time factor); only a broken server reaches it.
constexpr int kDeadlineMs = 10000;

// Serves the console on its own thread from construction to destruction.
class ServerThread {
 public:
  // `sendBuffer` > 0 shrinks the send buffer of every connection the server
  // accepts, so that replies soon wait at the server instead of in the system.
  explicit ServerThread(int sendBuffer = 0) {
    listenFd_ = ConsoleListen(0);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (listenFd_ < 0 || stopFd_ < 0) {
      ADD_FAILURE() << "console server could not be set up";
      return;
    }
    if (sendBuffer > 0) setsockopt(listenFd_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { ServeConsole(listenFd_, stopFd_); });
  }
  ~ServerThread() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      if (write(stopFd_, &one, sizeof(one)) != sizeof(one)) ADD_FAILURE() << "stop not signalled";
      thread_.join();
    }
    if (stopFd_ >= 0) close(stopFd_);
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// One console connection from the test's side.
class Connection {
 public:
  // `receiveBuffer` > 0 shrinks the socket's receive buffer before it
  // connects, so that the server soon finds a connection that does not read
  // unable to take more.
  explicit Connection(uint16_t port, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (!connected_) ADD_FAILURE() << "connect to the console failed";
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  // Sends all bytes; false when the connection refuses them.
  bool Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until `count` bytes have come, the peer closed, or the deadline.
  std::string Read(size_t count) {
    std::string got;
    const auto deadline = testsupport::DeadlineAfterMs(kDeadlineMs);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (!WaitReadable(deadline)) break;
      char buf[4096];
      const size_t want = std::min(sizeof(buf), count - got.size());
      const ssize_t n = recv(fd_, buf, want, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // Reads until the received bytes end with `suffix` (or the peer closed, or
  // the deadline); returns everything read.
  std::string ReadUntil(const std::string& suffix) {
    std::string got;
    while (got.size() < suffix.size() || got.compare(got.size() - suffix.size(), suffix.size(), suffix) != 0) {
      const std::string more = Read(1);
      if (more.empty()) break;
      got += more;
    }
    return got;
  }

  // Reads everything up to the peer's close; `closed` tells whether it
  // closed before the deadline.
  std::string ReadToEnd(bool* closed) {
    std::string got;
    for (;;) {
      const std::string more = Read(4096);
      got += more;
      if (closedByPeer_ || more.empty()) break;
    }
    *closed = closedByPeer_;
    return got;
  }

  // Tells the server that nothing more comes, and goes on reading.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    Close();
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool WaitReadable(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

}  // namespace consoletest

#endif  // MESHWAVE_TESTS_CONSOLETESTSUPPORT_H
