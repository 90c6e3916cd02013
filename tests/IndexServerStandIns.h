// Test tooling: small stand-ins for an index server on 127.0.0.1 of the test
// program's own network namespace, for the tests of the index query and of
// the program as a process. Each listens on a free port, or on the port
// given (80 for a program that finds its index hosts through a hosts file).
// Every wait is bounded; the destructors stop them.
#ifndef MESHWAVE_TESTS_INDEXSERVERSTANDINS_H
#define MESHWAVE_TESTS_INDEXSERVERSTANDINS_H

#include <ace/INET_Addr.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "TimeFactor.h"

namespace testsupport {

// What an index server's answer begins with before its body.
inline const char kHttpOkHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// Writes `data` to `fd` and closes its sending side; stops on the first error.
inline void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
}

// A TCP socket bound to 127.0.0.1 (`port`, or a free one for 0), listening
// when asked to; its address goes to `addr`.
inline int LoopbackTcpSocket(bool listening, ACE_INET_Addr* addr, uint16_t port = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  if (listening) EXPECT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  addr->set(ntohs(a.sin_port), "127.0.0.1", 1, AF_INET);
  return fd;
}

// A TCP socket bound to 127.0.0.1 that does not listen: connecting to it is
// refused at once.
class RefusingPort {
 public:
  RefusingPort() { fd_ = LoopbackTcpSocket(false, &addr_); }
  ~RefusingPort() { close(fd_); }
  const ACE_INET_Addr* Address() const { return &addr_; }

 private:
  int fd_ = -1;
  ACE_INET_Addr addr_;
};

// Accepts at most one connection, records the request (up to the blank
// line) and answers with `answer`, then closes.
class OneShotHttpServer {
 public:
  explicit OneShotHttpServer(std::string answer, uint16_t port = 0) : answer_(std::move(answer)) {
    fd_ = LoopbackTcpSocket(true, &addr_, port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotHttpServer() {
    Stop();
    close(fd_);
  }
  const ACE_INET_Addr* Address() const { return &addr_; }
  // Valid once the client has finished (its destructor joined the worker).
  std::string Request() {
    Stop();
    return request_;
  }
  int Accepted() {
    Stop();
    return accepted_;
  }

 private:
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool WaitReadable(int fd) {
    const auto deadline = DeadlineAfterMs(10000);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!WaitReadable(fd_)) return;
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    ++accepted_;
    char buf[512];
    while (request_.find("\n\n") == std::string::npos && request_.size() < 4096) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, ScaledMs(10000)) <= 0) break;
      const ssize_t n = recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<size_t>(n));
    }
    WriteAll(conn, answer_);
    close(conn);
  }

  int fd_ = -1;
  ACE_INET_Addr addr_;
  std::string answer_;
  std::string request_;
  int accepted_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Accepts one connection and reads the request, then does what the test
// asks of it; the connection stays open until the object goes.
class HeldConnectionServer {
 public:
  explicit HeldConnectionServer(uint16_t port = 0) { fd_ = LoopbackTcpSocket(true, &addr_, port); }
  ~HeldConnectionServer() {
    Close();
    StopListening();
  }
  const ACE_INET_Addr* Address() const { return &addr_; }

  // Accepts the query's connection and reads its request; false when none
  // came within 10 s (scaled).
  bool AcceptRequest() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ScaledMs(10000)) <= 0) return false;
    conn_ = accept(fd_, nullptr, nullptr);
    std::string request;
    char buf[512];
    while (conn_ >= 0 && request.find("\n\n") == std::string::npos) {
      pollfd q{conn_, POLLIN, 0};
      if (poll(&q, 1, ScaledMs(10000)) <= 0) return false;
      const ssize_t n = recv(conn_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      request.append(buf, static_cast<size_t>(n));
    }
    return conn_ >= 0;
  }
  bool SendByte() { return send(conn_, "x", 1, MSG_NOSIGNAL) == 1; }
  // Ends the connection: a query still reading sees the end of the reply.
  void Close() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }
  // A connect still pending is refused at its next try.
  void StopListening() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  ACE_INET_Addr addr_;
};

}  // namespace testsupport

#endif  // MESHWAVE_TESTS_INDEXSERVERSTANDINS_H
