// Test tooling: the relay server stand-in — its sockets and the messages it
// answers (see RelayStandin.h). Its control commands are in RelayCommands.cpp.
#include "RelayStandin.h"

#include <sys/socket.h>

#include <cstring>

#include "Clock.h"
#include "EscapedText.h"

namespace standin {

// What the stand-in does with each received message, by name. A message not
// named here is only recorded.
const RelayStandin::MessageRule RelayStandin::kMessageRules[] = {
    {"Register", &RelayStandin::OnRegister},
    {"HearBeat", &RelayStandin::OnHearBeat},
    {"UserQuit", &RelayStandin::OnUserQuit},
    {"IntroduceReqByName", &RelayStandin::OnIntroduceReqByName},
    {"IntroduceReqByIP", &RelayStandin::OnIntroduceReqByIP},
    {"ContactAck", &RelayStandin::OnContactAck},
    {"CryptPara", &RelayStandin::OnCryptPara},
    {"RequestPeerInfoByName", &RelayStandin::OnRequestPeerInfoByName},
    {"PathTest", &RelayStandin::OnPathTest},
    {"PathTestAck", &RelayStandin::OnPathTestAck},
    {"FwdMsg", &RelayStandin::OnFwdMsg},
};

namespace {

// The trailing ';' makes only a first field of exactly "DataMsg" match, so a name such as
// "DataMsgX" goes through the normal path; the size minus one leaves out the NUL.
const char kDataMsgName[] = "DataMsg;";

}  // namespace

// The control channel is built on the same event loop, so its commands are handled between
// datagrams on the loop thread.
RelayStandin::RelayStandin() : m_Control(new ControlChannel(&m_Events, this)) {}

// Closes the control channel, then the foreign and own sockets, which is the reverse of the order
// Start opens them in.
RelayStandin::~RelayStandin() {
  m_Control.reset();
  Close(m_Foreign);
  Close(m_Own);
}

// Any failure returns false with *error set; a socket already opened stays open until the
// destructor closes it.
bool RelayStandin::Start(const RelayOptions& options, const std::string& controlPath, std::string* error) {
  m_Options = options;
  if (!m_Pool.Configure(options.pool, options.firstHost, error)) return false;
  m_Own.port = options.port;
  if (!Open(m_Own, error)) return false;
  // With port 4000 and no foreignPort, the foreign socket gets 4001; with port 0 both ask for any
  // free port.
  m_Foreign.port = options.foreignPort != 0 ? options.foreignPort
                                            : (options.port != 0 ? static_cast<uint16_t>(m_Own.port + 1) : 0);
  if (!Open(m_Foreign, error)) return false;
  return m_Control->Open(controlPath, error);
}

void RelayStandin::RunOnce() {
  // LoopWaitMs shortens the wait when a delayed send falls due sooner, so the timed work below
  // runs close to its due time.
  m_Events.handleEvents(m_LoopMutex, LoopWaitMs(Clock::NowMs()));
  SendOverdueIntroductions(Clock::NowMs());
  SendDueMessages(Clock::NowMs());
  if (m_Own.sock) m_Own.sock->ReTransmitReliableMsg();
  if (m_Foreign.sock) m_Foreign.sock->ReTransmitReliableMsg();
}

// A no-op for an endpoint that is already open, so it can be called again after Close.
bool RelayStandin::Open(Endpoint& ep, std::string* error) {
  if (ep.sock) return true;
  uint16_t port = ep.port;
  CMessageSock* sock = new CMessageSock(port, &m_Events, &ep.handler, &RelayStandin::OnTxError, &ep);
  const ACE_HANDLE h = sock->GetHandle();
  // The message socket moves on to the next free port by itself; a stand-in
  // that a test addresses by port must have exactly the one asked for.
  if (h == ACE_INVALID_HANDLE || (ep.port != 0 && port != ep.port)) {
    delete sock;
    *error = std::string("cannot bind the ") + ep.name + " UDP port " + std::to_string(ep.port);
    return false;
  }
  // Records the port actually bound, which is how a requested port 0 becomes known.
  ep.port = port;
  // Read through OnDatagram, which notes the datagram's type letter first.
  m_Events.removeHandler(h);
  m_Events.registerHandler(h, &RelayStandin::OnDatagram, nullptr, &ep, EVENT_READ);
  ep.sock = sock;
  return true;
}

void RelayStandin::Close(Endpoint& ep) {
  delete ep.sock;  // removes its descriptor from the event handler
  ep.sock = nullptr;
}

// Peeks at the header with MSG_PEEK, so the datagram stays queued for CMessageSock::OnUDPReadable;
// a header shorter than CMessageSock::kHeaderLen, or one without ';' as its seventeenth byte,
// gives the type letter '?'.
int RelayStandin::OnDatagram(int, void* arg) {
  Endpoint* ep = static_cast<Endpoint*>(arg);
  if (!ep->sock) return 0;
  char header[CMessageSock::kHeaderLen];
  ssize_t n = recv(ep->sock->GetHandle(), header, sizeof(header), MSG_PEEK | MSG_DONTWAIT);
  ep->rxType = (n == static_cast<ssize_t>(sizeof(header)) && header[16] == ';') ? header[15] : '?';
  return CMessageSock::OnUDPReadable(0, ep->sock);
}

// A send that failed is only logged, with the endpoint's name; nothing is resent from here.
void RelayStandin::OnTxError(void* userData, const ACE_INET_Addr& dest) {
  Endpoint* ep = static_cast<Endpoint*>(userData);
  ep->owner->m_Log.Add("txfail " + AddrText(dest) + " " + ep->name);
}

int RelayStandin::EndpointHandler::handle(char* text, int len) {
  m_pEndpoint->owner->OnMessage(*m_pEndpoint, text, len);
  return 0;
}

// getLastSender is read before any handler runs, since a handler may send and the sender must be
// the one of this datagram.
void RelayStandin::OnMessage(Endpoint& ep, const char* text, int len) {
  if (!text || len <= 0 || !ep.sock) return;
  const ACE_INET_Addr from = ep.sock->getLastSender();
  // Relayed frames are counted and summarised, not recorded byte for byte.
  if (static_cast<size_t>(len) >= sizeof(kDataMsgName) - 1 &&
      std::memcmp(text, kDataMsgName, sizeof(kDataMsgName) - 1) == 0) {
    OnDataMsg(ep, from, text, len);
    return;
  }
  // A trailing NUL is left out of both the log line and m_RxText, which handlers forward as it
  // stands.
  int shown = text[len - 1] == '\0' ? len - 1 : len;
  m_Log.Add(std::string("rx ") + ep.rxType + " " + AddrText(from) + " " + ep.name + " " +
            EscapeBytes(text, static_cast<size_t>(shown)));

  // The parser cuts fields in place; the record above keeps the text as received.
  m_RxText.assign(text, static_cast<size_t>(shown));
  // The copy keeps the full length with its NUL, so the parser gets what the socket delivered.
  std::vector<char> copy(text, text + len);
  MsgParser fields(copy.data(), len);
  const char* name = fields.getFirstPara();
  if (!name) return;
  // The first rule whose name matches exactly gets the fields; the message name has already been
  // read, so the handler's first Next is the second field.
  for (const MessageRule& rule : kMessageRules) {
    if (std::strcmp(rule.name, name) == 0) {
      (this->*rule.func)(ep, from, fields);
      return;
    }
  }
}

// A field that is missing reads as "", so a short message gives empty strings rather than failing.
std::string RelayStandin::Next(MsgParser& fields) {
  const char* f = fields.getNextPara();
  return f ? f : "";
}

void RelayStandin::OnRegister(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields) {
  const std::string group = Next(fields);
  const std::string user = Next(fields);
  if (group.empty() || user.empty()) return;  // recorded, not answered
  Next(fields);  // stored password
  Next(fields);  // first-login flag
  Next(fields);  // machine digest
  Next(fields);  // empty
  const std::string version = Next(fields);
  // Each Register counts m_FailCount down and is refused with the set code and message; with a
  // count of 2 the next two Registers fail and the third is accepted. No address is given out
  // meanwhile.
  if (m_FailCount > 0) {
    --m_FailCount;
    SendAuthResult(ep, from, false, "", m_FailCode, m_FailMessage, "");
    return;
  }
  // The same (group, user) gets the same virtual address on every Register.
  const std::string vip = m_Pool.AddressFor(group, user);
  if (vip.empty()) {
    SendAuthResult(ep, from, false, "", "11", "", "");  // pool used up: beyond the member limit
    return;
  }
  RelayMember m;
  m.group = group;
  m.user = user;
  m.virtualIP = vip;
  m.extIP = IpText(from);
  m.extPort = from.get_port_number();
  m.version = version;
  m.lastHeardMs = Clock::NowMs();
  // Put replaces an earlier entry, so a second Register updates the external address and version.
  m_Members.Put(m);
  SendAuthResult(ep, from, true, vip, "00", m_UserMessage, m_ExtraInfo);
}

void RelayStandin::SendAuthResult(Endpoint& ep, const ACE_INET_Addr& to, bool success, const std::string& virtualIP,
                                  const std::string& code, const std::string& userMessage, const std::string& extra) {
  MessageBuilder b("AuthResult");
  b.addPara(success ? "Success" : "Fail");                     // 1 result
  b.addPara(success ? virtualIP : "0.0.0.0");                  // 2 virtual IP
  b.addPara(success ? m_Pool.Netmask() : "0.0.0.0");           // 3 netmask
  b.addPara(code);                                             // 4 result code
  b.addPara(std::to_string(m_Options.heartbeatInterval));      // 5 heartbeat interval
  b.addPara(userMessage);                                      // 6 user message
  b.addPara("");                                               // 7 not used by clients
  b.addPara(m_Options.ispCode);                                // 8 ISP identity code
  b.addPara(IpText(to));                                       // 9 external IP as seen
  b.addPara(std::to_string(to.get_port_number()));             // 10 external port as seen
  b.addPara("0");                                              // 11 route flag
  b.addPara(m_Options.rank);                                   // 12 rank
  b.addPara(m_Options.rate);                                   // 13 rate
  b.addPara(extra);                                            // 14 extra info
  SendText(ep, to, CMessageSock::RELIABLE_MSG, BuiltText(b));
}

// A heartbeat also moves the member's external address to wherever it came from; one from a user
// who is not a member is ignored.
void RelayStandin::OnHearBeat(Endpoint&, const ACE_INET_Addr& from, MsgParser& fields) {
  const std::string group = Next(fields);
  const std::string user = Next(fields);
  m_Members.Touch(group, user, IpText(from), from.get_port_number(), Clock::NowMs());
}

void RelayStandin::OnUserQuit(Endpoint&, const ACE_INET_Addr&, MsgParser& fields) {
  const std::string group = Next(fields);
  const std::string user = Next(fields);
  // The quitting member is removed first, so it gets no notice of its own quit; a user who was not
  // a member triggers nothing.
  if (m_Members.Remove(group, user) && m_QuitNotice) NotifyQuit(group, user);
}

// Every notice goes out from the own socket whatever endpoint the quit came in on; a member whose
// address does not parse is skipped.
void RelayStandin::NotifyQuit(const std::string& group, const std::string& user) {
  for (const RelayMember* m : m_Members.InGroup(group)) {
    ACE_INET_Addr to;
    if (to.set(m->extPort, m->extIP.c_str()) != 0) continue;
    MessageBuilder b("UserQuit");
    b.addPara(user);
    SendText(m_Own, to, CMessageSock::RELIABLE_MSG, BuiltText(b));
  }
}

// With no socket or empty text nothing is sent or logged; a negative result from SendMessage is
// logged as "txrefused".
void RelayStandin::SendText(Endpoint& ep, const ACE_INET_Addr& to, char type, const std::string& text) {
  if (!ep.sock || text.empty()) return;
  CBiDirectionBuffer buf(text.data(), static_cast<int>(text.size()));
  int rc = ep.sock->SendMessage(&buf, type, IpText(to).c_str(), to.get_port_number(), 0, kRetries, nullptr);
  m_Log.Add(std::string(rc < 0 ? "txrefused " : "tx ") + type + " " + AddrText(to) + " " + ep.name + " " +
            EscapeBytes(text));
}

std::string RelayStandin::BuiltText(MessageBuilder& builder) {
  CBiDirectionString* s = builder.getMsgBuffer();
  return std::string(reinterpret_cast<const char*>(s->getData()), static_cast<size_t>(s->getDataLen()));
}

// Only the host part; AddrText adds ":port" and is the form compared with a remote member's server
// field.
std::string RelayStandin::IpText(const ACE_INET_Addr& addr) {
  char ip[32] = "?";
  addr.get_host_addr(ip, sizeof(ip));
  return ip;
}

std::string RelayStandin::AddrText(const ACE_INET_Addr& addr) {
  return IpText(addr) + ":" + std::to_string(addr.get_port_number());
}

}  // namespace standin
