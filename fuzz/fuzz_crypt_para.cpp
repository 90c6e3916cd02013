// CryptPara messages through a real client: a datagram from the server, from
// a peer's address or from a stranger, carrying whatever text the input
// gives, read by the client's own socket callback and dispatched to
// RxCryptParaMsg.
//
// The client "usr" (10.7.0.2, encryption on) is logged in with two peers:
// "abe" on 127.0.0.2 (the client is the boss towards abe) and "zed" on
// 127.0.0.3 (zed is the boss). Checked after every input:
//  - a datagram from neither the server nor the named peer's address leaves
//    every cryptogram as it was;
//  - no cryptogram ends at state 1 without key material, and every key
//    material rests on a peer key in 2..p-2;
//  - at most one CryptPara answers an input, with its five head fields and
//    0, 3 or 4 hex fields, each empty or a hex number of at most 32 digits;
//  - the peer table keeps its two records.
//
// Input: byte 0 chooses the sender (bits 0-1: the server, the named peer's
// address, a stranger, the other peer's address), the named peer's
// cryptogram (bits 2-3: none, fresh, agreed, holding the boss's p and g),
// the peer (bit 4: abe or zed), whether it is reachable (bit 5), and whether
// the rest is every field behind the name CryptPara (bit 6) or the hex fields
// behind a correct head. In the text, $P $G $K $H and $F stand for the
// record's p, g, own key, held peer key and the key of a far end that
// adopted its values, and $p $g $k for a boss's values, so that inputs can
// match what the client holds.
//
// The name stays CryptPara whatever the input: the checks above are what a
// CryptPara promises, and other messages may rightly do otherwise (a
// server's ContactReq adds a record, its UserQuit removes one, its
// TM_KickOffYou ends the login that every later input would need).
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
#include <vector>

#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "ClientTestSupport.h"
#include "PrivateNetwork.h"
#include "MessageCodec.h"
#include "StunNode.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A loopback UDP socket that sends to the client and collects what it gets.
class Endpoint {
 public:
  explicit Endpoint(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Endpoint() { ::close(fd_); }
  uint16_t port() const { return port_; }
  void SendTo(uint16_t port, const std::string& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  std::vector<std::string> Drain() const {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Peer {
  const char* user;
  const char* vip;
  const char* ip;
  Endpoint* at;
};

// A cryptogram that a peer record gets a copy of, and a far end that
// adopted its values (its key is a usable one for the record's p).
struct Prepared {
  CCryptogram* own = nullptr;
  CCryptogram* far = nullptr;
};

CStunClient* g_Client = nullptr;
Endpoint* g_Server = nullptr;
Endpoint* g_Stranger = nullptr;
Peer g_Peers[2];
// By the input's choice: none, fresh (state 0 with a key pair), agreed with
// its far end (state 1), holding the boss's p and g (state 0).
Prepared g_Choices[4];
CCryptogram* g_Boss = nullptr;  // a boss the input may quote

Prepared Prepare(CCryptogram* own, bool agree) {
  Prepared p;
  p.own = own;
  p.far = new CCryptogram(0);
  std::string pHex = own->GetPHex(), gHex = own->GetGHex(), pub = own->GetPubKeyHex();
  p.far->setEncryptParameters(pHex.c_str(), gHex.c_str(), pub.c_str());
  std::string farPub = p.far->GetPubKeyHex();
  if (agree) own->setEncryptParameters(nullptr, nullptr, farPub.c_str());
  return p;
}

void SetUpClient() {
  g_Server = new Endpoint("127.0.0.1");
  g_Stranger = new Endpoint("127.0.0.4");
  g_Peers[0] = {"abe", "10.7.0.5", "127.0.0.2", new Endpoint("127.0.0.2")};
  g_Peers[1] = {"zed", "10.7.0.9", "127.0.0.3", new Endpoint("127.0.0.3")};

  char dir[] = "/tmp/mw-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string conf = std::string(dir) + "/client.conf";
  std::ofstream(conf) << "enable_encrypt=1\nloginTimerout=3000\n";
  g_TSList.clear();
  g_TSList[0] = "127.0.0.1:" + std::to_string(g_Server->port());
  g_Client = new CStunClient(conf.c_str(), "grp", "usr", "\x01secret");
  testsupport::LogInDirectly(*g_Client, "10.7.0.2");
  std::lock_guard<std::mutex> lock(g_Client->m_Mutex);

  g_Boss = new CCryptogram(1);
  g_Choices[1] = Prepare(new CCryptogram(1), false);
  g_Choices[2] = Prepare(new CCryptogram(1), true);
  g_Choices[3] = Prepare(new CCryptogram(*g_Boss), false);
}

std::string Text(const char* t) { return t != nullptr ? t : ""; }

// The record as the input wants it; the other peer gets a fresh cryptogram.
StunNode* ResetPeer(const Peer& p, int cryptChoice, bool reachable) {
  StunNode* node = g_Client->m_pStunNodes->AddStunNode(
      new StunNode(p.user, p.vip, p.ip, p.at->port(), "", "", 100, 0, nullptr, nullptr, 0));
  if (g_Choices[cryptChoice].own != nullptr) node->pCrypt = new CCryptogram(*g_Choices[cryptChoice].own);
  node->status = reachable ? CAN_BE_REACHED : NODE_STATUS_INIT;
  return node;
}

void Replace(std::string& text, const std::string& token, const std::string& value) {
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
    text.replace(at, token.size(), value);
}

// $P $G $K $H: the record's p, g, own key and held peer key; $F: the key of
// the far end prepared for it; $p $g $k: the quotable boss's values.
std::string Substitute(std::string text, int cryptChoice) {
  const Prepared& c = g_Choices[cryptChoice];
  const struct {
    const char* token;
    CCryptogram* crypt;
    const char* (CCryptogram::*get)();
  } tokens[] = {{"$P", c.own, &CCryptogram::GetPHex},      {"$G", c.own, &CCryptogram::GetGHex},
                {"$K", c.own, &CCryptogram::GetPubKeyHex}, {"$H", c.own, &CCryptogram::GetPeerPubKeyHex},
                {"$F", c.far, &CCryptogram::GetPubKeyHex}, {"$p", g_Boss, &CCryptogram::GetPHex},
                {"$g", g_Boss, &CCryptogram::GetGHex},     {"$k", g_Boss, &CCryptogram::GetPubKeyHex}};
  for (const auto& t : tokens) Replace(text, t.token, t.crypt != nullptr ? Text((t.crypt->*t.get)()) : "");
  return text;
}

// What a cryptogram holds, to tell whether an input changed it.
struct Snapshot {
  const CCryptogram* ptr = nullptr;
  int state = -1;
  bool keyed = false;
  unsigned char check[2] = {0, 0};
  explicit Snapshot(const StunNode* n) {
    if (n == nullptr || n->pCrypt == nullptr) return;
    ptr = n->pCrypt;
    state = n->pCrypt->m_iState;
    keyed = n->pCrypt->HasKeyMaterial();
    std::memcpy(check, n->pCrypt->m_KeyCheck, 2);
  }
  bool operator==(const Snapshot& o) const {
    return ptr == o.ptr && state == o.state && keyed == o.keyed && std::memcmp(check, o.check, 2) == 0;
  }
};

void CheckKeyMaterial(const StunNode* n) {
  if (n == nullptr || n->pCrypt == nullptr) return;
  CCryptogram* c = n->pCrypt;
  if (c->m_iState == 1) Check(c->HasKeyMaterial());
  if (c->HasKeyMaterial()) {
    const std::string peerKey = Text(c->GetPeerPubKeyHex());
    Check(c->AcceptsPeerKey(peerKey.c_str()));
  }
}

// Every CryptPara the client sent anywhere since the last input.
int CheckAnswers() {
  int paras = 0;
  std::vector<std::string> sent = g_Server->Drain();
  for (const Peer& p : g_Peers)
    for (std::string& d : p.at->Drain()) sent.push_back(std::move(d));
  for (std::string& d : g_Stranger->Drain()) sent.push_back(std::move(d));
  for (std::string& d : sent) {
    if (d.size() <= static_cast<size_t>(CMessageSock::kHeaderLen)) continue;
    std::string body = d.substr(CMessageSock::kHeaderLen);
    MsgParser parser(&body[0], static_cast<int>(body.size()));
    const char* name = parser.getFirstPara();
    if (name == nullptr || std::strcmp(name, "CryptPara") != 0) continue;
    ++paras;
    std::vector<std::string> fields;
    for (const char* f = parser.getNextPara(); f != nullptr; f = parser.getNextPara()) fields.emplace_back(f);
    Check(fields.size() == 5 || fields.size() == 8 || fields.size() == 9);
    for (size_t i = 5; i < fields.size(); ++i) Check(fields[i].empty() || CCryptogram::IsPeerHex(fields[i].c_str()));
  }
  return paras;
}

void Dispatch() {
  for (int i = 0; i < 16; ++i) {
    pollfd p{g_Client->m_pMSGSock->GetHandle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    CMessageSock::OnUDPReadable(g_Client->m_pMSGSock->GetHandle(), g_Client->m_pMSGSock);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (EnterLoopbackOnlyNetwork()) SetUpClient();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_Client == nullptr || g_Client->m_pMSGSock == nullptr || size < 1 || size > 1200) return 0;
  const uint8_t control = data[0];
  const int senderChoice = control & 3;
  const int cryptChoice = (control >> 2) & 3;
  const Peer& named = g_Peers[(control >> 4) & 1];
  const Peer& other = g_Peers[((control >> 4) & 1) ^ 1];
  const bool reachable = (control & 0x20) != 0;
  const bool rawText = (control & 0x40) != 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::lock_guard<std::mutex> lock(g_Client->m_Mutex);
  StunNode* namedNode = ResetPeer(named, cryptChoice, reachable);
  StunNode* otherNode = ResetPeer(other, 1, false);
  CheckAnswers();  // nothing left over from the set-up

  const std::string head = rawText ? "" : "grp;" + std::string(named.user) + ";usr;" + named.vip + ";128;";
  std::string text = "CryptPara;" + head + rest;
  text = Substitute(text, cryptChoice);
  const Snapshot namedBefore(namedNode), otherBefore(otherNode);

  const Endpoint* senders[] = {g_Server, named.at, g_Stranger, other.at};
  senders[senderChoice]->SendTo(g_Client->m_pMSGSock->GetPort(), "STUN;000000000;U;" + text + std::string(1, '\0'));
  Dispatch();

  namedNode = g_Client->FindStunNode(named.user);
  otherNode = g_Client->FindStunNode(other.user);
  Check(namedNode != nullptr && otherNode != nullptr && g_Client->m_pStunNodes->size() == 2);
  // Only the server and a peer's own address may change that peer's key.
  if (senderChoice != 0 && senderChoice != 1) Check(Snapshot(namedNode) == namedBefore);
  if (senderChoice != 0 && senderChoice != 3) Check(Snapshot(otherNode) == otherBefore);
  CheckKeyMaterial(namedNode);
  CheckKeyMaterial(otherNode);
  Check(CheckAnswers() <= 1);
  // Keep the reliable queues short: nobody acknowledges the answers.
  for (const Peer& p : g_Peers) g_Client->m_pMSGSock->DropPendingMessages(p.ip, p.at->port());
  g_Client->m_pMSGSock->DropPendingMessages("127.0.0.1", g_Server->port());
  return 0;
}
