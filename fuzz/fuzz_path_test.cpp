// Arbitrary bytes as path-test messages (PathTest, PathTestAck) arriving at a
// real client as datagrams, from 127.0.0.1 (where relay requests are taken)
// or from a peer's address, between ticks of the path-test scheduler on a
// manual clock, so answers meet real probe records.
//
// The client is logged in (rank 3) with two peers: "bob" (a server of his
// own, so three paths) and "carol" (the same server, two paths). Checked
// after every input: the path entries stay those of the peers, no path holds
// more than one series' probes, the peer table gains no record, and the
// socket's and the introduction table's bounds hold.
//
// Input: byte 0 chooses the sender (bit 0: 127.0.0.1, else the peer's
// address), the text in front of the rest (bits 1-2: "PathTest;",
// "PathTestAck;", "PathTest;grp;" or "PathTest;grp;usr;bob;"), and whether
// the clock moves a second and the scheduler runs first (bit 3); the rest
// completes the message text.
//
// The name is always PathTest or PathTestAck: the checks are what those
// promise, and other messages may rightly do otherwise (a server's
// ContactReq adds a record, its TM_KickOffYou ends the login that every later
// input needs).
//
// A client looks for its servers as soon as it is built, so the fuzzer moves
// into a network namespace of its own with only loopback; without the
// privilege it fuzzes nothing.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "CMessageSock.h"
#include "CStunClient.h"
#include "ClientTestSupport.h"
#include "PrivateNetwork.h"
#include "Clock.h"
#include "IPLinkPath.h"
#include "StunNode.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void DrainSocket(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
  }
}

CStunClient* g_Client = nullptr;
int g_Local = -1, g_Peer = -1, g_PeerServer = -1;
uint16_t g_LocalPort = 0, g_PeerPort = 0, g_PeerServerPort = 0;

void AddPeers() {
  const std::string peerServer = "127.0.0.3:" + std::to_string(g_PeerServerPort);
  const std::string ownServer = "127.0.0.1:" + std::to_string(g_LocalPort);
  if (g_Client->FindStunNode("bob") == nullptr)
    g_Client->CreateNewStunNode("bob", "10.7.0.3", "127.0.0.2", g_PeerPort, "", peerServer.c_str(), "3.4.0", 0, 0);
  if (g_Client->FindStunNode("carol") == nullptr)
    g_Client->CreateNewStunNode("carol", "10.7.0.4", "127.0.0.2", g_PeerPort, "", ownServer.c_str(), "3.4.0", 0, 0);
  g_Client->FindStunNode("bob")->status = CAN_BE_REACHED;
}

void SetUpClient() {
  Clock::SetManual(1700000000LL * 1000000);
  g_Local = testsupport::BoundUdpSocket("127.0.0.1", &g_LocalPort);
  g_Peer = testsupport::BoundUdpSocket("127.0.0.2", &g_PeerPort);
  g_PeerServer = testsupport::BoundUdpSocket("127.0.0.3", &g_PeerServerPort);
  if (g_Local < 0 || g_Peer < 0 || g_PeerServer < 0) return;

  char dir[] = "/tmp/mw-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string conf = std::string(dir) + "/client.conf";
  std::ofstream(conf) << "loginTimerout=3000\n";
  g_TSList.clear();
  g_TSList[0] = "127.0.0.1:" + std::to_string(g_LocalPort);  // the "server" is the local socket
  CStunClient* client = new CStunClient(conf.c_str(), "grp", "usr", "\x01secret");
  testsupport::LogInDirectly(*client, "10.7.0.2", "3");
  std::lock_guard<std::mutex> lock(client->m_Mutex);
  g_Client = client;
  AddPeers();
}

// Hands every waiting datagram to the client's socket callback.
void Dispatch() {
  for (int i = 0; i < 8; ++i) {
    pollfd p{g_Client->m_pMSGSock->GetHandle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    CMessageSock::OnUDPReadable(g_Client->m_pMSGSock->GetHandle(), g_Client->m_pMSGSock);
  }
}

void CheckBounds() {
  Check(g_Client->m_pStunNodes->size() <= 2);
  for (const auto& entry : g_Client->UsrsPathMap) {
    Check(entry.first == "bob" || entry.first == "carol");
    const IPLinkPath* link = entry.second;
    Check(link != nullptr && link->m_PathTestCounter <= IPLinkPath::kSeriesLength);
    for (const auto& path : link->m_PathInfos)
      if (path.second != nullptr) Check(path.second->m_TestRecords.size() <= 10);
  }
  Check(g_Client->IntroduceReqMap.size() <= CStunClient::kMaxPendingIntroductions);
  Check(g_Client->m_pMSGSock->QueueCount() <= CMessageSock::kMaxDestinations);
  Check(g_Client->m_pMSGSock->QueuedMessageCount() <= CMessageSock::kMaxQueuedTotal);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (EnterLoopbackOnlyNetwork()) SetUpClient();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_Client == nullptr || size < 1 || size > 1900) return 0;
  const uint8_t control = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  static const char* const kNames[] = {"PathTest;", "PathTestAck;", "PathTest;grp;", "PathTest;grp;usr;bob;"};
  const std::string text = kNames[(control >> 1) & 3] + rest;
  const std::string datagram = "STUN;000000000;U;" + text + std::string(1, '\0');

  {
    std::lock_guard<std::mutex> lock(g_Client->m_Mutex);
    AddPeers();
    if (control & 8) {
      Clock::AdvanceMs(1000);
      CStunClient::IPLinkTestThread_CB(g_Client);
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(g_Client->m_pMSGSock->GetPort());
  const int from = (control & 1) ? g_Local : g_Peer;
  ::sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));

  std::lock_guard<std::mutex> lock(g_Client->m_Mutex);
  Dispatch();
  CheckBounds();
  for (int fd : {g_Local, g_Peer, g_PeerServer}) DrainSocket(fd);
  return 0;
}
