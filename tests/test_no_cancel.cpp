// The loop's system calls without libc's cancellation wrappers answer as
// libc's functions do: the same results, and errno on failure. And they are
// not libc's: where NoCancel.h makes them inline system calls, none of them
// acts on a pending cancellation request, which each of libc's does.
#include "NoCancel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace {

// A pipe, both ends non-blocking, closed on scope exit.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int in() const { return fds[0]; }
  int out() const { return fds[1]; }
};

// A UDP socket bound to an ephemeral port of 127.0.0.1.
struct LoopbackSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  LoopbackSocket() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  ~LoopbackSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// Where NoCancel.h has inline system calls: on x86-64 Linux. This file is
// built without the sanitizers that send them through libc even in the
// sanitized build (tests/CMakeLists.txt), so that they are tested.
#if defined(__x86_64__) && defined(__linux__)
constexpr bool kInlineSystemCalls = true;
#else
constexpr bool kInlineSystemCalls = false;
#endif

// Runs `call` on a thread of its own that has a cancellation request pending
// (deferred, enabled right before the call) and tells whether the call
// returned. In a process with more than one thread each of libc's poll,
// read, write, sendto and recvfrom is a cancellation point: the request
// ends the thread inside the call. A system call made straight from the
// caller's code is none, and returns.
bool ReturnsWithCancellationPending(const std::function<void()>& call) {
  void* (*body)(void*) = [](void* argument) -> void* {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cancel(pthread_self());  // pending while cancellation is off
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);  // no cancellation point itself
    (*static_cast<const std::function<void()>*>(argument))();
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    return argument;
  };
  pthread_t thread;
  if (pthread_create(&thread, nullptr, body, const_cast<std::function<void()>*>(&call)) != 0) {
    ADD_FAILURE() << "no thread";
    return false;
  }
  void* result = nullptr;
  pthread_join(thread, &result);
  return result != PTHREAD_CANCELED;
}

}  // namespace

// Each call beside libc's function of the same name, which shows that the
// check tells the two apart.
TEST(NoCancelTest, TheInlineCallsAreNotLibcsCancellationPoints) {
  Pipe pipe;
  LoopbackSocket socket;
  ASSERT_GE(pipe.in(), 0);
  ASSERT_GE(socket.fd, 0);
  char buffer[8];
  pollfd entry{pipe.in(), POLLIN, 0};
  sockaddr* to = reinterpret_cast<sockaddr*>(&socket.addr);
  const struct {
    const char* name;
    std::function<void()> ours;
    std::function<void()> libcs;
  } cases[] = {
      {"poll", [&] { nocancel::Poll(&entry, 1, 0); }, [&] { ::poll(&entry, 1, 0); }},
      {"read", [&] { nocancel::Read(pipe.in(), buffer, sizeof(buffer)); },
       [&] { (void)::read(pipe.in(), buffer, sizeof(buffer)); }},
      {"write", [&] { nocancel::Write(pipe.out(), "x", 1); }, [&] { (void)::write(pipe.out(), "x", 1); }},
      {"sendto", [&] { nocancel::SendTo(socket.fd, "x", 1, MSG_DONTWAIT, to, sizeof(socket.addr)); },
       [&] { ::sendto(socket.fd, "x", 1, MSG_DONTWAIT, to, sizeof(socket.addr)); }},
      {"recvfrom", [&] { nocancel::RecvFrom(socket.fd, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, nullptr); },
       [&] { ::recvfrom(socket.fd, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReturnsWithCancellationPending(c.ours), kInlineSystemCalls)
        << (kInlineSystemCalls ? "libc's function was called" : "libc's function was expected");
    EXPECT_FALSE(ReturnsWithCancellationPending(c.libcs)) << "libc's function returned: the check sees nothing";
  }
}

TEST(NoCancelTest, PipeCarriesBytesAndPollSeesThem) {
  Pipe pipe;
  ASSERT_GE(pipe.in(), 0);
  pollfd entry{pipe.in(), POLLIN, 0};
  EXPECT_EQ(nocancel::Poll(&entry, 1, 0), 0) << "nothing written yet";

  EXPECT_EQ(nocancel::Write(pipe.out(), "frame", 5), 5);
  EXPECT_EQ(nocancel::Poll(&entry, 1, 0), 1);
  EXPECT_TRUE(entry.revents & POLLIN);
  char buffer[16] = {};
  EXPECT_EQ(nocancel::Read(pipe.in(), buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "frame");
}

TEST(NoCancelTest, DatagramArrivesWithItsSender) {
  LoopbackSocket from, to;
  ASSERT_GE(from.fd, 0);
  ASSERT_GE(to.fd, 0);
  const char payload[] = "datagram";
  EXPECT_EQ(nocancel::SendTo(from.fd, payload, sizeof(payload), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to.addr),
                             sizeof(to.addr)),
            static_cast<ssize_t>(sizeof(payload)));
  pollfd entry{to.fd, POLLIN, 0};
  ASSERT_EQ(nocancel::Poll(&entry, 1, 5000), 1);

  char buffer[64] = {};
  sockaddr_in sender{};
  socklen_t senderLen = sizeof(sender);
  EXPECT_EQ(nocancel::RecvFrom(to.fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                               &senderLen),
            static_cast<ssize_t>(sizeof(payload)));
  EXPECT_STREQ(buffer, payload);
  EXPECT_EQ(senderLen, sizeof(sender));
  EXPECT_EQ(sender.sin_port, from.addr.sin_port);
  EXPECT_EQ(sender.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(NoCancelTest, FailuresReturnMinusOneAndSetErrno) {
  Pipe pipe;
  LoopbackSocket socket;
  ASSERT_GE(pipe.in(), 0);
  ASSERT_GE(socket.fd, 0);
  const int closedFd = ::dup(pipe.in());
  ASSERT_GE(closedFd, 0);
  ::close(closedFd);
  char buffer[8];
  sockaddr_in sender{};
  socklen_t senderLen = sizeof(sender);
  pollfd entry{pipe.in(), POLLIN, 0};

  const struct {
    const char* name;
    std::function<ssize_t()> call;
    int expectedErrno;
  } cases[] = {
      {"read of a closed descriptor", [&] { return nocancel::Read(closedFd, buffer, sizeof(buffer)); }, EBADF},
      {"read of an empty non-blocking pipe", [&] { return nocancel::Read(pipe.in(), buffer, sizeof(buffer)); },
       EAGAIN},
      {"write to a closed descriptor", [&] { return nocancel::Write(closedFd, "x", 1); }, EBADF},
      {"receive on an empty socket",
       [&] {
         return nocancel::RecvFrom(socket.fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&sender), &senderLen);
       },
       EAGAIN},
      {"send without an address on an unconnected socket",
       [&] { return nocancel::SendTo(socket.fd, "x", 1, MSG_DONTWAIT, nullptr, 0); }, EDESTADDRREQ},
      {"poll of more entries than a process may have",
       [&] { return static_cast<ssize_t>(nocancel::Poll(&entry, 1u << 30, 0)); }, EINVAL},
  };
  for (const auto& c : cases) {
    errno = 0;
    const ssize_t result = c.call();
    const int err = errno;
    EXPECT_EQ(result, -1) << c.name;
    EXPECT_EQ(err, c.expectedErrno) << c.name << ": " << std::strerror(err);
  }
}
