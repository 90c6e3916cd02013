// Arbitrary bytes as the messages that make a client record and greet peers
// (Hello, IntroduceAck, ContactReq), arriving at a real client as datagrams
// from its own server, from another port of the server's IP, from a peer's
// address or from a stranger, between steps of a manual clock.
//
// The client "usr" is logged in with encryption on and knows the peer "bob"
// (10.7.0.3). Checked after every input: the peer table and the records of
// peers that greeted first stay within their bounds, and those hold no
// cryptogram; a message that did not come from a server moved no virtual
// address of the table to another user and sent nothing to the server's IP
// (where an unanswered reliable message would count as the server lost); the
// socket's bounds hold.
//
// Input: byte 0 chooses the sender (bits 0-1: own server, the server's IP on
// another port, bob's address, a stranger), the message name in front of the
// rest (bits 2-3: "Hello;", "IntroduceAck;", "ContactReq;", "Hello;bob;"),
// and whether the clock moves a second first (bit 4). In the rest, each byte
// 0x01 stands for the port of a silent socket on the server's IP, so that
// inputs can name it.
//
// The name is always one of these three: the checks are what they promise,
// and other messages are not what this target is about; some would rightly
// change the client under every later input (a server's TM_KickOffYou ends
// the login).
//
// A client looks for its servers as soon as it is built, so the fuzzer moves
// into a network namespace of its own with only loopback; without the
// privilege it fuzzes nothing.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "CMessageSock.h"
#include "CStunClient.h"
#include "ClientTestSupport.h"
#include "Clock.h"
#include "PrivateNetwork.h"
#include "StunNode.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Datagrams waiting at `fd`, all read.
int Drain(int fd) {
  char buf[4096];
  int n = 0;
  while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++n;
  return n;
}

enum Sender { kOwnServer, kServerHost, kPeer, kStranger };

CStunClient* g_Client = nullptr;
int g_Senders[4] = {-1, -1, -1, -1};
uint16_t g_SenderPorts[4] = {0, 0, 0, 0};
int g_Silent = -1;
uint16_t g_SilentPort = 0;

void AddBob() {
  if (g_Client->FindStunNode("bob") != nullptr) return;
  g_Client->CreateNewStunNode("bob", "10.7.0.3", "127.0.0.2", g_SenderPorts[kPeer], "", "127.0.0.3:9", "3.4.0", 0, 0);
}

void SetUpClient() {
  Clock::SetManual(1700000000LL * 1000000);
  const char* ips[] = {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.9"};
  for (int s = 0; s < 4; ++s)
    if ((g_Senders[s] = testsupport::BoundUdpSocket(ips[s], &g_SenderPorts[s])) < 0) return;
  if ((g_Silent = testsupport::BoundUdpSocket("127.0.0.1", &g_SilentPort)) < 0) return;

  char dir[] = "/tmp/mw-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string conf = std::string(dir) + "/client.conf";
  std::ofstream(conf) << "loginTimerout=3000\nenable_encrypt=1\n";
  g_TSList.clear();
  g_TSList[0] = "127.0.0.1:" + std::to_string(g_SenderPorts[kOwnServer]);
  CStunClient* client = new CStunClient(conf.c_str(), "grp", "usr", "\x01secret");
  testsupport::LogInDirectly(*client, "10.7.0.2");
  std::lock_guard<std::mutex> lock(client->m_Mutex);
  g_Client = client;
  AddBob();
}

void Dispatch() {
  for (int i = 0; i < 8; ++i) {
    pollfd p{g_Client->m_pMSGSock->GetHandle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    CMessageSock::OnUDPReadable(g_Client->m_pMSGSock->GetHandle(), g_Client->m_pMSGSock);
  }
}

// Virtual address -> the user whose record holds it in the IP index.
std::map<std::string, std::string> AddressHolders() {
  std::map<std::string, std::string> holders;
  for (const auto& entry : g_Client->m_pStunNodes->GetIPIndex()) holders[entry.first] = entry.second->m_UserName;
  return holders;
}

void CheckBounds() {
  Check(g_Client->m_pStunNodes->size() <= CStunClient::kMaxPeerRecords);
  size_t greeters = 0;
  for (const auto& entry : *g_Client->m_pStunNodes) {
    if (!entry.second->m_bGreetedFirst) continue;
    ++greeters;
    Check(entry.second->pCrypt == nullptr);
  }
  Check(greeters <= CStunClient::kMaxGreetFirstRecords);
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
  const Sender sender = static_cast<Sender>(control & 3);
  static const char* const kNames[] = {"Hello;", "IntroduceAck;", "ContactReq;", "Hello;bob;"};
  std::string text = kNames[(control >> 2) & 3];
  const std::string silentPort = std::to_string(g_SilentPort);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0x01)
      text += silentPort;
    else
      text.push_back(static_cast<char>(data[i]));
  }
  const std::string datagram = "STUN;000000000;U;" + text + std::string(1, '\0');

  std::map<std::string, std::string> before;
  {
    std::lock_guard<std::mutex> lock(g_Client->m_Mutex);
    AddBob();
    if (control & 16) Clock::AdvanceMs(1000);
    before = AddressHolders();
  }
  Drain(g_Silent);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(g_Client->m_pMSGSock->GetPort());
  ::sendto(g_Senders[sender], datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));

  std::lock_guard<std::mutex> lock(g_Client->m_Mutex);
  Dispatch();
  CheckBounds();
  const bool fromServer = sender == kOwnServer || sender == kServerHost;
  if (!fromServer) {
    // Only a server may move a virtual address to another user, or make the
    // client send to an address on the server's host.
    const std::map<std::string, std::string> after = AddressHolders();
    for (const auto& held : before) {
      auto now = after.find(held.first);
      Check(now == after.end() || now->second == held.second);
    }
    Check(Drain(g_Silent) == 0);
  }
  for (int fd : g_Senders) Drain(fd);
  Drain(g_Silent);
  return 0;
}
