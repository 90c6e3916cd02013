// Helpers for tests that build a real client.
#ifndef MESHWAVE_TESTS_CLIENTTESTSUPPORT_H
#define MESHWAVE_TESTS_CLIENTTESTSUPPORT_H

#include <ace/Guard_T.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "CIndexClient.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "TestSupport.h"

namespace testsupport {

// A client starts its server search on construction, and the index query
// reports from a thread of its own. Waits (at most 20 s of real time, scaled)
// until no query is running, then does what the loop thread does with an
// answer that named a server (logs in to it), so the test sees the client's
// state after the report. False when the query did not report in time.
inline bool WaitForIndexQuery(CStunClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(20000));
  for (;;) {
    {
      ACE_Guard<ACE_Thread_Mutex> lock(client.m_Mutex);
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
  ACE_Guard<ACE_Thread_Mutex> lock(client.m_Mutex);
  for (int i = 0; i < 256 && client.m_pMSGSock != nullptr; ++i) {
    pollfd p{client.m_pMSGSock->GetHandle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    CMessageSock::OnUDPReadable(client.m_pMSGSock->GetHandle(), client.m_pMSGSock);
  }
}

}  // namespace testsupport

#endif  // MESHWAVE_TESTS_CLIENTTESTSUPPORT_H
