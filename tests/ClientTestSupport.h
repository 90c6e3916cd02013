// Helpers for tests that build a real client.
#ifndef MESHWAVE_TESTS_CLIENTTESTSUPPORT_H
#define MESHWAVE_TESTS_CLIENTTESTSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "CIndexClient.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "IPMaskPair.h"
#include "TimeFactor.h"

namespace testsupport {

// A client starts its server search on construction, and the index query
// reports from a thread of its own. Waits (at most 20 s of real time, scaled)
// until no query is running, then does what the loop thread does with an
// answer that named a server (logs in to it), so the test sees the client's
// state after the report. False when the query did not report in time.
inline bool WaitForIndexQuery(CStunClient& client) {
  const auto deadline = DeadlineAfterMs(20000);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(client.m_Mutex);
      if (client.m_pIndexClient == nullptr || !client.m_pIndexClient->IsBusy()) {
        client.LoginToIndexedServer();
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

// Runs the client's socket callback, under its mutex, for every datagram
// waiting for it (at most 256).
inline void DispatchPending(CStunClient& client) {
  std::lock_guard<std::mutex> lock(client.m_Mutex);
  for (int i = 0; i < 256 && client.m_pMSGSock != nullptr; ++i) {
    pollfd p{client.m_pMSGSock->GetHandle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    CMessageSock::OnUDPReadable(client.m_pMSGSock->GetHandle(), client.m_pMSGSock);
  }
}

// Waits for the client's first index query (WaitForIndexQuery) and then logs
// it in as a server would: virtual address `vip`/24, rank `rank`. For the
// fuzz targets and benchmarks that want a logged-in client and no server to
// talk to.
inline void LogInDirectly(CStunClient& client, const char* vip, const char* rank = "2") {
  WaitForIndexQuery(client);
  std::lock_guard<std::mutex> lock(client.m_Mutex);
  client.m_iStatus = LOGINING_STATUS;
  client.AuthResult("Success", IPMaskPair(vip, "255.255.255.0"), "00", 30, "", "", "0", rank, nullptr);
}

// A non-blocking UDP socket bound to `ip` on a free port (in *port); -1
// when it cannot be made.
inline int BoundUdpSocket(const char* ip, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(ip);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace testsupport

#endif  // MESHWAVE_TESTS_CLIENTTESTSUPPORT_H
