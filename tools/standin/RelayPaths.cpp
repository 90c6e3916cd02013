// Test tooling: the relay stand-in's part in the clients' path tests, the
// members of other servers, and the NetRTTTestAck that lets a test drive a
// client's NAT decision (see RelayStandin.h, "Path tests and other servers").
#include <arpa/inet.h>

#include <cstdlib>

#include "Clock.h"
#include "EscapedText.h"
#include "RelayStandin.h"
#include "StandinProcess.h"

namespace standin {

namespace {

// The path id of probes that go through the peer's server: the one that
// learns the prober's public address from the server.
const char kPeerServerPath[] = "2";
// Upper bound on one wait of the event loop, so retransmits and overdue introductions in RunOnce
// are looked at at least this often.
constexpr int kMaxLoopWaitMs = 100;

bool IsDottedIPv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// "" never passes; maxLen is 5 for a port and 3 for a rank.
bool IsDigits(const std::string& s, size_t maxLen) {
  return !s.empty() && s.size() <= maxLen && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages

void RelayStandin::OnPathTest(Endpoint&, const ACE_INET_Addr& from, MsgParser& fields) {
  const std::string group = Next(fields);
  const std::string to = Next(fields);
  const std::string prober = Next(fields);
  Next(fields);  // message id
  const std::string pathId = Next(fields);
  // Fields are group, destination user, prober, message id and path id; without the first three
  // nothing is sent on.
  if (group.empty() || to.empty() || prober.empty()) return;  // recorded only
  const bool fromServer = FromOtherServer(from);
  const auto proberKey = std::make_pair(group, prober);
  // Only probes from clients record the prober's address, which CmdNetRTT can later answer to;
  // once kMaxProbers are known, new probers are left out but a known one still has its address
  // updated.
  if (!fromServer && (m_Probers.size() < kMaxProbers || m_Probers.count(proberKey) != 0))
    m_Probers[proberKey] = from;

  const RelayMember* dest = m_Members.Find(group, to);
  ACE_INET_Addr addr;
  // A member of this server is tried first; the probe reaches it whether it came from a client or
  // from another server.
  if (dest && addr.set(dest->extPort, dest->extIP.c_str()) == 0) {
    std::string text = m_RxText;
    if (pathId == kPeerServerPath && !fromServer) text += AddrText(from) + ";";
    SendPathMessage(addr, CMessageSock::UNRELIABLE_MSG, text);
    return;
  }
  // For a member of another server only a client's probe goes on to that server, never a path "2"
  // probe, and never one that itself came from a server, so probes don't bounce between servers.
  const RelayMember* remote = m_Remotes.Find(group, to);
  if (remote && !fromServer && pathId != kPeerServerPath && ServerOf(*remote, &addr))
    SendPathMessage(addr, CMessageSock::UNRELIABLE_MSG, m_RxText);
}

// The same routing as OnPathTest, without the prober record or the path id rule.
void RelayStandin::OnPathTestAck(Endpoint&, const ACE_INET_Addr& from, MsgParser& fields) {
  const std::string group = Next(fields);
  const std::string to = Next(fields);
  if (group.empty() || to.empty()) return;  // recorded only
  const RelayMember* dest = m_Members.Find(group, to);
  ACE_INET_Addr addr;
  if (dest && addr.set(dest->extPort, dest->extIP.c_str()) == 0) {
    SendPathMessage(addr, CMessageSock::UNRELIABLE_MSG, m_RxText);
    return;
  }
  const RelayMember* remote = m_Remotes.Find(group, to);
  if (remote && !FromOtherServer(from) && ServerOf(*remote, &addr))
    SendPathMessage(addr, CMessageSock::UNRELIABLE_MSG, m_RxText);
}

// The mode letter is passed on as the message type; port and address must parse or nothing is
// sent.
void RelayStandin::OnFwdMsg(Endpoint&, const ACE_INET_Addr&, MsgParser& fields) {
  const std::string mode = Next(fields);
  const std::string ip = Next(fields);
  const std::string port = Next(fields);
  // The rest is the message to send, raw, followed by ";" and the NUL.
  const int restLen = fields.getRemainLength();
  const char* rest = fields.getRestData(true);
  ACE_INET_Addr to;
  if ((mode != "U" && mode != "R") || !rest || restLen < 3 || rest[restLen - 1] != '\0' ||
      rest[restLen - 2] != ';' || !IsDigits(port, 5) || std::atol(port.c_str()) > 65535 ||
      to.set(static_cast<uint16_t>(std::atol(port.c_str())), ip.c_str()) != 0)
    return;  // recorded only
  // A rest of "Hello;x;" with its NUL is 9 bytes, and the 7 bytes "Hello;x" are sent.
  SendPathMessage(to, mode[0], std::string(rest, static_cast<size_t>(restLen - 2)));
}

// ---------------------------------------------------------------------------
// Other servers

bool RelayStandin::FromOtherServer(const ACE_INET_Addr& from) const {
  // A datagram counts as from another server when its ip:port equals the server of any remote
  // member.
  const std::string addr = AddrText(from);
  for (const RelayMember* m : m_Remotes.All())
    if (m->server == addr) return true;
  return false;
}

// Port 0 fails, so a server text without a port is not accepted.
bool RelayStandin::ServerOf(const RelayMember& remote, ACE_INET_Addr* addr) {
  std::string ip;
  uint16_t port = 0;
  return ParseHostPort(remote.server, 0, &ip, &port) && port != 0 && addr->set(port, ip.c_str()) == 0;
}

// ---------------------------------------------------------------------------
// Delayed sends ("pathdelay", "delay")

void RelayStandin::SendPathMessage(const ACE_INET_Addr& to, char type, const std::string& text) {
  // Path messages always leave from the own socket, delayed by "pathdelay".
  SendLater(m_Own, m_PathDelayMs, to, type, text);
}

// With a delay of 0 the text is sent at once; when kMaxDelayed sends are queued the text is
// dropped and logged as "txrefused".
void RelayStandin::SendLater(Endpoint& ep, int64_t delayMs, const ACE_INET_Addr& to, char type,
                             const std::string& text) {
  if (delayMs == 0) {
    SendText(ep, to, type, text);
    return;
  }
  if (m_Delayed.size() >= kMaxDelayed) {
    m_Log.Add("txrefused " + std::string(1, type) + " " + AddrText(to) + " " + ep.name + " " + EscapeBytes(text));
    return;
  }
  m_Delayed.emplace(Clock::NowMs() + delayMs, DelayedSend{&ep, to, type, text});
}

void RelayStandin::SendDueMessages(int64_t nowMs) {
  // Each entry is copied and erased before SendText runs.
  while (!m_Delayed.empty() && m_Delayed.begin()->first <= nowMs) {
    const DelayedSend d = m_Delayed.begin()->second;
    m_Delayed.erase(m_Delayed.begin());
    SendText(*d.ep, d.to, d.type, d.text);
  }
}

// With the next send due in 30 ms the wait is 30; an overdue send gives 1 and an empty queue gives
// 100.
int RelayStandin::LoopWaitMs(int64_t nowMs) const {
  if (m_Delayed.empty()) return kMaxLoopWaitMs;
  const int64_t wait = m_Delayed.begin()->first - nowMs;
  return wait < 1 ? 1 : (wait > kMaxLoopWaitMs ? kMaxLoopWaitMs : static_cast<int>(wait));
}

// ---------------------------------------------------------------------------
// Commands

bool RelayStandin::ExecutePathCommand(const std::string& cmd, const std::string& args,
                                      std::vector<std::string>* reply) {
  // The rank is kept as text and goes into AuthResult field 12 of later answers.
  if (cmd == "rank") {
    if (!IsDigits(args, 3)) {
      reply->push_back("error usage: rank N");
    } else {
      m_Options.rank = args;
      reply->push_back("ok");
    }
  } else if (cmd == "remote") {
    CmdRemote(args, reply);
  } else if (cmd == "pathdelay") {
    SetDelay(args, "pathdelay", &m_PathDelayMs, reply);
  } else if (cmd == "netrtt") {
    CmdNetRTT(args, reply);
  } else {
    return false;
  }
  return true;
}

void RelayStandin::CmdRemote(const std::string& args, std::vector<std::string>* reply) {
  std::string group, user, vip, ext, server, rest;
  SplitFirstWord(args, &group, &rest);
  SplitFirstWord(rest, &user, &rest);
  SplitFirstWord(rest, &vip, &rest);
  // Whatever follows the external address is the server, spaces included.
  SplitFirstWord(rest, &ext, &server);
  RelayMember m;
  m.server = server;
  ACE_INET_Addr serverAddr;
  if (group.empty() || user.empty() || !IsDottedIPv4(vip) || !ParseHostPort(ext, 0, &m.extIP, &m.extPort) ||
      m.extPort == 0 || !ServerOf(m, &serverAddr)) {
    reply->push_back("error usage: remote GROUP USER VIP IP:PORT SERVERIP:PORT");
    return;
  }
  // Group and user are escape-decoded only after the check; the virtual IP and addresses are taken
  // as written.
  m.group = DecodeEscapes(group);
  m.user = DecodeEscapes(user);
  m.virtualIP = vip;
  // Stored in AddrText form, so a later datagram from that server matches in FromOtherServer.
  m.server = AddrText(serverAddr);  // the form FromOtherServer compares with
  m.lastHeardMs = Clock::NowMs();
  // Put replaces an earlier remote with the same group and user.
  m_Remotes.Put(m);
  reply->push_back("ok");
}

void RelayStandin::CmdNetRTT(const std::string& args, std::vector<std::string>* reply) {
  std::string group, user, key, id, rest;
  SplitFirstWord(args, &group, &rest);
  SplitFirstWord(rest, &user, &rest);
  SplitFirstWord(rest, &key, &id);
  if (group.empty() || user.empty() || key.empty()) {
    reply->push_back("error usage: netrtt GROUP USER KEY [ID]");
    return;
  }
  ACE_INET_Addr to;
  const RelayMember* m = m_Members.Find(DecodeEscapes(group), DecodeEscapes(user));
  auto seen = m_Probers.find(std::make_pair(DecodeEscapes(group), DecodeEscapes(user)));
  // A member is answered at its registered external address; otherwise the last address seen from
  // that prober is used. Neither present, or a member address that does not parse, is an error.
  if (m ? to.set(m->extPort, m->extIP.c_str()) != 0 : seen == m_Probers.end()) {
    reply->push_back("error neither a member nor a prober: " + group + " " + user);
    return;
  }
  if (!m) to = seen->second;
  if (!m_Own.sock) {
    reply->push_back("error stopped");
    return;
  }
  MessageBuilder b("NetRTTTestAck");
  b.addPara("x");                                  // 1 not used by clients
  // With no ID the answer names NetRTTTest "1".
  b.addPara(id.empty() ? "1" : DecodeEscapes(id));  // 2 the NetRTTTest answered
  b.addPara(DecodeEscapes(key));                   // 3 who answers
  b.addPara(AddrText(to));                         // 4 the client's address as seen
  SendText(m_Own, to, CMessageSock::UNRELIABLE_MSG, BuiltText(b));
  reply->push_back("ok");
}

}  // namespace standin
