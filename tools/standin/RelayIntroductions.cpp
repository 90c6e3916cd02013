// Test tooling: the relay stand-in's peer introductions — IntroduceReqByName,
// IntroduceReqByIP and the ContactAck that completes them (see RelayStandin.h).
// Every request gets its own ContactReq and IntroduceAck, as from a real
// server: a client that asks for a peer twice (by address for its own frame,
// by name for the peer's) is introduced twice.
//
// A member of another server is introduced at once, with its server named;
// or, with "contactfromasker on", this (the asker's) server sends the
// ContactReq to that member itself, from its own socket, and the member's
// server passes the ContactAck back here, so that a client can be shown to
// take a ContactReq from a server of its group other than its own.
#include <iterator>

#include "Clock.h"
#include "RelayStandin.h"

namespace standin {

namespace {

// The fields of an IntroduceReq after group and user, in their order.
struct IntroduceRequest {
  std::string key;
  std::string localList;
  std::string server;
  std::string crypt;
  std::string version;
  std::string mappingPort;
};

// The fields of a ContactAck after group and user, in their order.
struct ContactAnswer {
  std::string asker;
  std::string verdict;  // "OK" or "Refuse"
  std::string localList;
  std::string server;
  std::string crypt;
  std::string version;
  std::string mappingPort;
};

// ContactReq and IntroduceAck share one layout: the other side's user,
// virtual IP, external IP and port, then what it told about itself.
struct PeerFields {
  const RelayMember* member;
  std::string localList;
  std::string ispCode;
  std::string server;
  std::string crypt;
  std::string version;
  std::string alternativePort;
};

std::string PeerMessage(const char* name, const PeerFields& p) {
  MessageBuilder b(name);
  b.addPara(p.member->user);                        // 1 user name
  b.addPara(p.member->virtualIP);                   // 2 virtual IP
  b.addPara(p.member->extIP);                       // 3 external IP as seen
  b.addPara(std::to_string(p.member->extPort));     // 4 external port as seen
  b.addPara(p.localList);                           // 5 local address list
  b.addPara(p.ispCode);                             // 6 ISP identity code
  b.addPara(p.server);                              // 7 its server
  b.addPara(p.crypt);                               // 8 crypt text
  b.addPara(p.version);                             // 9 client version
  b.addPara(p.alternativePort);                     // 10 alternative port
  b.addPara("");                                    // 11 not used
  CBiDirectionString* s = b.getMsgBuffer();
  return std::string(reinterpret_cast<const char*>(s->getData()), static_cast<size_t>(s->getDataLen()));
}

bool MemberAddress(const RelayMember& m, ACE_INET_Addr* addr) { return addr->set(m.extPort, m.extIP.c_str()) == 0; }

}  // namespace

void RelayStandin::OnIntroduceReqByName(Endpoint& ep, const ACE_INET_Addr&, MsgParser& fields) {
  OnIntroduceReq(ep, fields, false);
}

void RelayStandin::OnIntroduceReqByIP(Endpoint& ep, const ACE_INET_Addr&, MsgParser& fields) {
  OnIntroduceReq(ep, fields, true);
}

void RelayStandin::OnIntroduceReq(Endpoint& ep, MsgParser& fields, bool byIP) {
  const std::string group = Next(fields);
  const std::string user = Next(fields);
  IntroduceRequest r;
  r.key = Next(fields);
  r.localList = Next(fields);
  r.server = Next(fields);
  r.crypt = Next(fields);
  r.version = Next(fields);
  r.mappingPort = Next(fields);
  const RelayMember* asker = m_Members.Find(group, user);
  if (!asker || r.key.empty()) return;  // recorded only
  const RelayMember* target = byIP ? m_Members.FindByVirtualIP(group, r.key) : m_Members.Find(group, r.key);
  const RelayMember* remote = byIP ? m_Remotes.FindByVirtualIP(group, r.key) : m_Remotes.Find(group, r.key);
  if (!target && remote && remote->user != asker->user && m_ContactFromAsker) {
    const PeerFields toTarget{asker, r.localList, m_Options.ispCode, r.server, r.crypt, r.version, r.mappingPort};
    ContactOtherServersMember(ep, *asker, *remote, r.key, byIP, PeerMessage("ContactReq", toTarget));
    return;
  }
  if (!target && remote && remote->user != asker->user) {
    // Its own server tells the other side; this one cannot ask it to wait.
    PeerFields toAsker{remote, "", m_Options.ispCode, remote->server, "nocrypt", remote->version, ""};
    ACE_INET_Addr to;
    if (MemberAddress(*asker, &to)) SendText(ep, to, CMessageSock::RELIABLE_MSG, PeerMessage("IntroduceAck", toAsker));
    return;
  }
  ACE_INET_Addr targetAddr, askerAddr;
  if (!target || target == asker || !MemberAddress(*target, &targetAddr)) {
    SendIntroduceNak(ep, *asker, r.key, "no such user", byIP);
    return;
  }
  if (!MemberAddress(*asker, &askerAddr)) return;

  PeerFields toTarget{asker, r.localList, m_Options.ispCode, r.server, r.crypt, r.version, r.mappingPort};
  SendContactReq(ep, targetAddr, PeerMessage("ContactReq", toTarget));
  AwaitContactAck(ep, *asker, *target, r.key, byIP);
}

void RelayStandin::ContactOtherServersMember(Endpoint& ep, const RelayMember& asker, const RelayMember& remote,
                                             const std::string& key, bool byIP, const std::string& contactReq) {
  ACE_INET_Addr remoteAddr;
  if (!MemberAddress(remote, &remoteAddr)) return;
  SendContactReq(ep, remoteAddr, contactReq);
  AwaitContactAck(ep, asker, remote, key, byIP);
}

void RelayStandin::AwaitContactAck(Endpoint& ep, const RelayMember& asker, const RelayMember& target,
                                   const std::string& askerKey, bool byIP) {
  if (m_ContactWaitMs == 0) {
    SendIntroduceAckUnconfirmed(ep, asker, target);
    return;
  }
  if (m_PendingCount >= kMaxPending) return;
  // The wait begins once the ContactReq is out.
  const int64_t dueMs = Clock::NowMs() + m_ContactDelayMs + m_ContactWaitMs;
  m_Pending[PendingKey(target.group, target.user, asker.user)].push_back(PendingIntroduction{askerKey, byIP, dueMs});
  ++m_PendingCount;
}

void RelayStandin::SendContactReq(Endpoint& ep, const ACE_INET_Addr& to, const std::string& contactReq) {
  SendLater(ep, m_ContactDelayMs, to, CMessageSock::RELIABLE_MSG, contactReq);
}

const RelayMember* RelayStandin::MemberOrRemote(const std::string& group, const std::string& user) const {
  const RelayMember* member = m_Members.Find(group, user);
  return member ? member : m_Remotes.Find(group, user);
}

void RelayStandin::SendIntroduceAckUnconfirmed(Endpoint& ep, const RelayMember& asker, const RelayMember& target) {
  ACE_INET_Addr askerAddr;
  if (!MemberAddress(asker, &askerAddr)) return;
  // A member of another server is that server's.
  const bool remote = m_Members.Find(target.group, target.user) != &target;
  const std::string server = remote ? target.server : m_Options.ip + ":" + std::to_string(m_Own.port);
  PeerFields toAsker{&target, "", m_Options.ispCode, server, "nocrypt", target.version, ""};
  SendText(ep, askerAddr, CMessageSock::RELIABLE_MSG, PeerMessage("IntroduceAck", toAsker));
}

void RelayStandin::SendOverdueIntroductions(int64_t nowMs) {
  for (auto it = m_Pending.begin(); it != m_Pending.end();) {
    const std::string& group = std::get<0>(it->first);
    const RelayMember* target = MemberOrRemote(group, std::get<1>(it->first));
    const RelayMember* asker = m_Members.Find(group, std::get<2>(it->first));
    std::deque<PendingIntroduction>& queue = it->second;
    // Each waits on its own ("contactwait" may have changed in between).
    for (auto q = queue.begin(); q != queue.end();) {
      if (nowMs < q->dueMs) {
        ++q;
        continue;
      }
      if (target && asker && m_Own.sock) SendIntroduceAckUnconfirmed(m_Own, *asker, *target);
      q = queue.erase(q);
      --m_PendingCount;
    }
    it = queue.empty() ? m_Pending.erase(it) : std::next(it);
  }
}

void RelayStandin::OnContactAck(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields) {
  const std::string group = Next(fields);
  const std::string user = Next(fields);
  ContactAnswer a;
  a.asker = Next(fields);
  a.verdict = Next(fields);
  a.localList = Next(fields);
  a.server = Next(fields);
  a.crypt = Next(fields);
  a.version = Next(fields);
  a.mappingPort = Next(fields);
  // The ContactReq named the asker as registered; the client lower-cases
  // nothing it sends back, so the names match as they stand.
  // The oldest request of that asker for this target is the one answered.
  auto it = m_Pending.find(PendingKey(group, user, a.asker));
  if (it == m_Pending.end()) {
    // The answer to a ContactReq that the asker's server sent: it goes
    // there (never on again once a server sent it).
    const RelayMember* remoteAsker = m_Remotes.Find(group, a.asker);
    ACE_INET_Addr askersServer;
    if (remoteAsker && !FromOtherServer(from) && m_Members.Find(group, user) && ServerOf(*remoteAsker, &askersServer) &&
        m_Own.sock)
      SendText(m_Own, askersServer, CMessageSock::RELIABLE_MSG, m_RxText);
    return;  // else recorded only
  }
  const PendingIntroduction pending = it->second.front();
  it->second.pop_front();
  --m_PendingCount;
  if (it->second.empty()) m_Pending.erase(it);
  const RelayMember* target = MemberOrRemote(group, user);
  const RelayMember* asker = m_Members.Find(group, a.asker);
  ACE_INET_Addr askerAddr;
  if (!target || !asker || !MemberAddress(*asker, &askerAddr)) return;
  if (a.verdict != "OK") {
    SendIntroduceNak(ep, *asker, pending.askerKey, "refused", pending.byIP);
    return;
  }
  PeerFields toAsker{target, a.localList, m_Options.ispCode, a.server, a.crypt, a.version, a.mappingPort};
  SendText(ep, askerAddr, CMessageSock::RELIABLE_MSG, PeerMessage("IntroduceAck", toAsker));
}

void RelayStandin::SendIntroduceNak(Endpoint& ep, const RelayMember& asker, const std::string& key,
                                    const std::string& reason, bool byIP) {
  ACE_INET_Addr to;
  if (!MemberAddress(asker, &to)) return;
  MessageBuilder b("IntroduceNak");
  b.addPara(key);              // 1 the key asked for
  b.addPara(reason);           // 2 reason
  b.addPara(byIP ? "0" : "1");  // 3 request kind: "0" by IP
  SendText(ep, to, CMessageSock::RELIABLE_MSG, BuiltText(b));
}

}  // namespace standin
