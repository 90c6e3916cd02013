/*
 * Resolves a host name to an IPv4 address on a detached thread, so the caller never blocks on the
 * resolver. The HostLookup and its thread each hold a shared pointer to one Shared block, so
 * either may end first. The constructor settles dotted addresses, empty names, a full helper count
 * and setup failures at once through Finish. Otherwise it makes an eventfd and starts Run, which
 * calls getaddrinfo, posts the result through Finish and then releases its slot in g_UnderWay.
 */
#include "HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

namespace {

// Counts helpers in flight. The constructor raises it, and lowers it again on each path that
// starts no thread; Run lowers it after posting its result.
std::atomic<int> g_UnderWay{0};

// The system error number that stands for a resolver's result.
int ErrorOfLookup(int rc, int savedErrno) {
  switch (rc) {
    case EAI_SYSTEM:
      return savedErrno != 0 ? savedErrno : EIO;
    case EAI_AGAIN:
      return EAGAIN;
    case EAI_MEMORY:
      return ENOMEM;
    default:
      return ENOENT;
  }
}

}  // namespace

struct HostLookup::Shared {
  explicit Shared(std::string name) : host(std::move(name)) {}
  ~Shared() {
    if (fd >= 0) ::close(fd);
  }
  void Finish(uint32_t found, int failure) {
    address = found;
    error = failure;
    // The address and error are stored before `done` is set, so a reader that sees true also sees
    // them. The eventfd is written after, so a waiter woken by it finds Done() true.
    done.store(true);
    if (fd >= 0) {
      const uint64_t one = 1;
      const ssize_t ignored = ::write(fd, &one, sizeof(one));
      (void)ignored;
    }
  }

  const std::string host;
  int fd = -1;  // an eventfd, written once the look-up ended
  // Written before `done` is set, read only after.
  uint32_t address = 0;
  int error = 0;
  std::atomic<bool> done{false};
};

HostLookup::HostLookup(const std::string& host) : m_pShared(std::make_shared<Shared>(host)) {
  in_addr dotted;
  if (inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
    m_pShared->Finish(dotted.s_addr, 0);
    return;
  }
  if (host.empty()) {
    m_pShared->Finish(0, ENOENT);
    return;
  }
  // Reserving first closes the race between two constructors. With 8 running, the ninth adds, sees
  // 8, and gives its slot back.
  if (g_UnderWay.fetch_add(1) >= kMaxUnderWay) {
    g_UnderWay.fetch_sub(1);
    m_pShared->Finish(0, EAGAIN);
    return;
  }
  m_pShared->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_pShared->fd < 0) {
    const int error = errno;
    g_UnderWay.fetch_sub(1);
    m_pShared->Finish(0, error);
    return;
  }
  try {
    // The thread gets its own copy of the shared pointer, so Shared and its eventfd outlive a
    // HostLookup destroyed early.
    std::thread(&HostLookup::Run, m_pShared).detach();
  } catch (const std::system_error&) {
    g_UnderWay.fetch_sub(1);
    m_pShared->Finish(0, EAGAIN);
  }
}

HostLookup::~HostLookup() = default;

void HostLookup::Run(std::shared_ptr<Shared> shared) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // Cleared so that EAI_SYSTEM with no errno set maps to EIO, not a stale number.
  errno = 0;
  const int rc = ::getaddrinfo(shared->host.c_str(), nullptr, &hints, &found);
  const int savedErrno = errno;
  uint32_t address = 0;
  if (rc == 0 && found != nullptr && found->ai_family == AF_INET)
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  if (found != nullptr) ::freeaddrinfo(found);
  // A success without an IPv4 address counts as EAI_NONAME, giving ENOENT; EAI_AGAIN gives EAGAIN.
  shared->Finish(address, address != 0 ? 0 : ErrorOfLookup(rc == 0 ? EAI_NONAME : rc, savedErrno));
  g_UnderWay.fetch_sub(1);
}

int HostLookup::ReadyFd() const { return m_pShared->fd; }

bool HostLookup::Done() const { return m_pShared->done.load(); }

uint32_t HostLookup::Address() const { return Done() ? m_pShared->address : 0; }

int HostLookup::Error() const { return Done() ? m_pShared->error : 0; }

int HostLookup::UnderWay() { return g_UnderWay.load(); }
