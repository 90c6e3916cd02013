// Who sent the message being handled, in the terms of the sender rule
// (SenderRule.h): the own server, a server host, the peer the message is
// about, a program on this host, or a stranger. And the servers that count
// as server hosts: the own server's IP, and the servers that the index
// answers of this run named, which the index worker hands over (g_TSList
// itself is consumed as servers are tried).
//
// Everything runs on the loop thread with the client mutex held, except
// KeepIndexServerHosts, which the index worker calls and which takes it.
#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "AddressText.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "PeerAddressRule.h"
#include "StunNode.h"

using namespace senderrule;

namespace {

// The address a dotted text names (network byte order), or 0 for none.
uint32_t AddrOf(const char* text) { return ExactIPv4(text); }

// The address of an "<ip>:<port>" text, or 0.
uint32_t AddrOfAddressText(const std::string& text) {
  std::string ip, port;
  return SplitAddressText(text.c_str(), &ip, &port) ? AddrOf(ip.c_str()) : 0;
}

}  // namespace

bool CStunClient::IsServerHost(uint32_t netOrderIP) const {
  if (netOrderIP == 0) return false;
  if (m_pConfig != nullptr && AddrOf(m_pConfig->GetServerIP()) == netOrderIP) return true;
  return std::find(m_IndexServerHosts.begin(), m_IndexServerHosts.end(), netOrderIP) != m_IndexServerHosts.end();
}

bool CStunClient::IsServerHost(const char* ipText) const { return IsServerHost(AddrOf(ipText)); }

unsigned CStunClient::ClassifySender(uint32_t netOrderIP, uint16_t port, const StunNode* peer) const {
  unsigned classes = 0;
  if (IsServerHost(netOrderIP)) classes |= kServerHost;
  if (m_pConfig != nullptr && AddrOf(m_pConfig->GetServerIP()) == netOrderIP && netOrderIP != 0 &&
      port == m_pConfig->GetServerPort())
    classes |= kOwnServer;
  if (netOrderIP == htonl(INADDR_LOOPBACK)) classes |= kLocalProgram;
  if (peer != nullptr) {
    // The peer's server counts only as a server named it.
    if (!peer->m_bGreetedFirst && netOrderIP != 0 && AddrOfAddressText(peer->m_ServerAddr) == netOrderIP)
      classes |= kServerHost;
    classes |= peeraddress::PeerFacts(*peer, netOrderIP, port, m_OwnPublicIPs);
  }
  return classes;
}

unsigned CStunClient::ClassifyLastSender(const StunNode* peer) const {
  if (m_pMSGSock == nullptr) return 0;
  const ACE_INET_Addr& sender = m_pMSGSock->getLastSender();
  return ClassifySender(htonl(sender.get_ip_address()), sender.get_port_number(), peer);
}

unsigned CStunClient::ClassifyLastSender(const char* aboutPeer) {
  const StunNode* peer = aboutPeer != nullptr && aboutPeer[0] != '\0' ? FindStunNode(aboutPeer) : nullptr;
  return ClassifyLastSender(peer);
}

void CStunClient::RefuseSender(Kind kind, const char* aboutPeer) {
  if (m_pMSGSock == nullptr) return;
  LogRefusal(kind, m_pMSGSock->getLastSender());
  if (kind != Kind::kCryptPara || aboutPeer == nullptr || aboutPeer[0] == '\0') return;
  StunNode* peer = FindStunNode(aboutPeer);
  if (peer != nullptr) CryptParaRefused(peer, ClassifyLastSender(peer));
}

void CStunClient::LogRefusal(Kind kind, const ACE_INET_Addr& from, const char* why) {
  m_RefusalLog.Refused(kind, htonl(from.get_ip_address()), from.get_port_number(), why);
}

void CStunClient::KeepIndexServerHosts(const std::vector<uint32_t>& hosts) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  for (uint32_t host : hosts) {
    if (host == 0) continue;
    const auto kept = std::find(m_IndexServerHosts.begin(), m_IndexServerHosts.end(), host);
    if (kept != m_IndexServerHosts.end()) m_IndexServerHosts.erase(kept);
    m_IndexServerHosts.push_back(host);
    if (m_IndexServerHosts.size() > kMaxIndexServerHosts) m_IndexServerHosts.pop_front();
  }
}
