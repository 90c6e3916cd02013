// Test tooling, not part of the product: meshwave-relay-standin, the relay
// ("TS") server that the end-to-end tests and the README's demo run in place
// of a real one. It logs clients in, hands out virtual addresses, records
// what they send, and does on request what a test needs a server to do.
//
// It speaks the framed message socket of the common library (CMessageSock:
// framing, acknowledgements, retransmission, slices and the duplicate filter
// all come from there) on two UDP ports: its own, where clients log in, and a
// "foreign" one (another port of the same host) that sends only on request,
// so a test can show that the client tells its server apart from others.
// Both sockets are bound to every address of the host, as the message socket
// does; run the stand-in where its address is the host's only one (its own
// network namespace), or on loopback, so its replies leave from that address.
// The stand-in logs through the common log manager, into the log ring of its
// IPC namespace: start it in one of its own (unshare --ipc), or it writes
// into the ring of a meshwave running beside it.
//
// Received messages (one table, RelayStandin.cpp, easy to extend):
//   Register (group, user, stored password + IKeyValue, first-login flag,
//     machine digest, empty, version, LAN id): the sender becomes a member
//     with the virtual address of (group, user) from the pool and gets
//     AuthResult reliably: "Success", virtual IP, netmask, "00", heartbeat
//     interval, user message, "", ISP code, its external IP and port as seen,
//     route flag "0", rank, rate, extra info. After "fail", the next
//     Register(s) get "Fail", "0.0.0.0", "0.0.0.0", the chosen code, ...
//   HearBeat (group, user, flag, online list[, report]): the member is heard.
//   UserQuit (group, user): the member is removed; with "quitnotice on" the
//     other members of its group get UserQuit (its user name) reliably.
//   IntroduceReqByName / IntroduceReqByIP (group, user, key, local list,
//     server, crypt, version, mapping port) from a member: when the key names
//     another logged-in member of the group (by user name / by virtual IP),
//     that member gets ContactReq reliably (held back by "delay ContactReq",
//     start 0): the asker's user, virtual IP, external IP and port as seen, the
//     request's local list, the ISP code, the request's server, crypt text,
//     version and mapping port, "". The asker gets IntroduceAck reliably once
//     the target's ContactAck "OK" arrives: the target's user, virtual IP,
//     external IP and port, the ContactAck's local list, the ISP code, the
//     ContactAck's server, crypt text, version and mapping port, "". A
//     ContactAck "Refuse" gives the asker IntroduceNak (key, "refused", kind).
//     When no ContactAck came within the contact wait ("contactwait", start
//     1000 ms, counted from the ContactReq; 0: at once), the IntroduceAck goes
//     out without it: local list "", server = this stand-in, crypt "nocrypt",
//     the version of the target's Register, "". Every request is answered, as a
//     real server may: each gets its own ContactReq and IntroduceAck, and a
//     target's ContactAcks for one asker complete that asker's requests in the
//     order they came. An unknown key (or the asker's own) gives IntroduceNak
//     (key, "no such user", kind); kind is "0" for a request by IP, "1" by
//     name. Requests from non-members are only recorded; at most kMaxPending
//     wait at once (more get a ContactReq and nothing else).
//   ContactAck (group, user, asker, OK|Refuse, local list, server, crypt,
//     version, mapping port): completes the pending introduction (above).
//   DataMsg (group, user, destination virtual IP, data packet): when the
//     sender and the destination are members of the group and relaying is
//     on, the data packet is sent unchanged to the destination's external
//     address as a 'D' datagram, as the sender would send it directly. Each
//     DataMsg is recorded as a "data" event (not as "rx") and counted. A
//     DataMsg that came in slices ends with one ';' too many (the slices'
//     reassembly adds it); that ';' is not relayed.
//   CryptPara (group, user, receiver, virtual IP, key length, hex values)
//     from a member, naming another member of its group as the receiver: sent
//     on to the receiver reliably from the own socket (held back by "delay
//     CryptPara", start 0), the fields after the receiver unchanged
//     (RelayCrypt.cpp). For a member of another server it goes to that
//     server, which delivers it to its member (a CryptPara that came from a
//     server is delivered, never passed on). Any other is only recorded.
//   RequestPeerInfoByName (group, user) from a member: answered with
//     RequestPeerInfoByNameAck (unreliable, from the socket it came to):
//     group, user, virtual IP, external IP and port as seen, and the
//     registration server id "<listen IP>:<own port>" (RelayPeerInfo.cpp).
//   PathTest, PathTestAck, FwdMsg: the servers' part of the clients' path
//     tests, and members of other servers: see "Path tests" below.
//   Any other message: only recorded.
//
// Path tests and other servers (RelayPaths.cpp). The lab's relay stand-ins
// form one network of servers: each learns the members of the others through
// the command "remote" (with the other server's address), and passes what is
// meant for such a member to that member's server, which delivers it. So a
// client only ever gets relayed data from its own server, and a peer on
// another server is reached through one server ("2", the peer's) or two
// ("1", the own, which passes it on).
//   PathTest (group, to, from, id, path id, ...): for a member "to" it goes
//     to the member's address unchanged, except that a path-2 probe that came
//     straight from its prober gets a field 8, the prober's address as seen
//     ("ip:port"). For a member of another server it goes on to that server
//     (path ids other than 2, and only when it did not come from a server).
//     The address a non-member's probe came from is kept for "netrtt".
//   PathTestAck (group, to, ...): delivered or passed on like a PathTest.
//   FwdMsg (U|R, ip, port, raw message text): the text goes to ip:port.
//   DataMsg for a member of another server goes on to that server (outcome
//     "forwarded"); DataMsgs from members of other servers are relayed too.
//   IntroduceReq for a member of another server: IntroduceAck at once, with
//     that server as the peer's server (its server introduces it on its side
//     when asked, or learns it from the peer's Hello). With
//     "contactfromasker on" this server sends that member the ContactReq
//     itself instead, from its own socket, and waits for the ContactAck,
//     which the member sends to its own server and that server passes on
//     here; then the IntroduceAck goes out as for a member of its own.
// Every path-test message the stand-in sends (delivered, passed on or sent
// for a FwdMsg) waits the path delay first ("pathdelay"), so that a test can
// make this server the slow one.
//
// Control commands (one per line; reply lines, then "."; see ControlChannel.h;
// TEXT arguments are decoded, see EscapedText.h):
//   ping                                 "ok"
//   events                               everything recorded, one per line:
//     "<n> <ms> rx <R|U|S> <ip:port> <own|foreign> <text>"  a received message
//     "<n> <ms> tx <R|U> <ip:port> <own|foreign> <text>"    a message sent
//     "<n> <ms> txrefused <R|U> <ip:port> <own|foreign> <text>"  one the socket refused
//     "<n> <ms> txfail <ip:port> <own|foreign>"             reliable send given up
//     "<n> <ms> stopped" / "<n> <ms> started"
//     "<n> <ms> data <R|U|S> <ip:port> <own|foreign> <group> <user> <destination> <outcome> <summary>"
//        a DataMsg; outcome "relayed", "refused" (relaying off), "nosender"
//        (sender not a member), "nodest" (no member with that address),
//        "sendfail" (the datagram could not be sent), "forwarded" (passed on to
//        the server of a member of another server), "malformed" (group,
//        user and destination then "-", summary the length); summary as
//        DataMsgView::Summary ("P <len> ipv4 SRC DST PROTO [icmp TYPE ID SEQ]")
//     (texts escaped, final NUL left out)
//   clear                                forget the events
//   members                              "<group> <user> <virtual IP> <ip:port> <ms since heard>"
//   fail CODE [COUNT [TEXT]]             answer the next COUNT (1) Registers with
//                                        failure CODE and user message TEXT; COUNT 0 ends it
//   usermsg TEXT                         user message of successful logins (start: empty)
//   extra TEXT                           extra info of successful logins (start: empty)
//   serverquit GROUP USER [own|foreign]  send ServerQuit to the member (own socket by default)
//   send GROUP USER R|U own|foreign TEXT send the message text TEXT to the member
//   relay on|off                         forward DataMsgs (start: on) or drop them
//   relayed                              DataMsg counters: "member <group> <user> <from it> <to it>"
//                                        per member (or member of another server) ever counted,
//                                        then "dropped <outcome> <n>" per outcome but "forwarded"
//   resetcounts                          zero the DataMsg counters
//   contactwait MS                       how long an IntroduceAck waits for its ContactAck (start: 1000)
//   delay ContactReq|CryptPara MS        every ContactReq it sends, or CryptPara it passes on, waits MS
//                                        first (start: 0, at most kMaxDelayMs): the asker's first frame,
//                                        relayed at once, reaches the target before its ContactReq; the
//                                        peers' direct path opens before a CryptPara passed on arrives
//   quitnotice on|off                    tell the group of a UserQuit (start: off)
//   contactfromasker on|off              send the ContactReq for a member of another
//                                        server from here, the asker's server (start: off)
//   stop                                 close both sockets: nothing is answered or acknowledged
//   start                                open them again on the same ports
//   rank N                               rank of successful logins (AuthResult field 12)
//   remote GROUP USER VIP IP:PORT SERVER a member of the server at SERVER (ip:port),
//                                        with its virtual and external address (added or replaced)
//   pathdelay MS                         delay of every path-test message sent (start: 0)
//   netrtt GROUP USER KEY [ID]           NetRTTTestAck ("x", ID (start: 1), KEY, the user's
//                                        address as seen) to that address: a member's, else
//                                        the one its last PathTest came from
// Unknown or malformed commands answer "error ...".
//
// One thread: the event loop of main(); every callback runs on it.
#ifndef MESHWAVE_STANDIN_RELAYSTANDIN_H
#define MESHWAVE_STANDIN_RELAYSTANDIN_H

#include <ace/INET_Addr.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CMessageSock.h"
#include "ControlChannel.h"
#include "EventHandler.h"
#include "EventLog.h"
#include "MessageCodec.h"
#include "MessageHandler.h"
#include "RelayMembers.h"

namespace standin {

struct RelayOptions {
  std::string ip;               // the address announced in the ready line
  uint16_t port = 0;            // own port (0: the system chooses)
  uint16_t foreignPort = 0;     // 0: own port + 1 (or system's choice when own is 0)
  std::string pool = "10.7.0.0/24";
  uint32_t firstHost = 2;
  int heartbeatInterval = 10;   // AuthResult field 5
  std::string ispCode = "1";    // field 8
  std::string rank = "2";       // field 12
  std::string rate = "0";       // field 13
};

class RelayStandin : public IControlCommands {
 public:
  static constexpr int kRetries = 30;
  static constexpr int64_t kDefaultContactWaitMs = 1000;
  static constexpr size_t kMaxPending = 1024;
  static constexpr int64_t kMaxDelayMs = 60000;  // of "pathdelay" and "delay"

  RelayStandin();
  ~RelayStandin() override;

  // Opens both sockets and the control channel. False with `error`.
  bool Start(const RelayOptions& options, const std::string& controlPath, std::string* error);
  // One pass of the loop: descriptors for up to 100 ms, then one
  // retransmission pass of each open socket.
  void RunOnce();
  uint16_t OwnPort() const { return m_Own.port; }
  uint16_t ForeignPort() const { return m_Foreign.port; }
  std::string PoolText() const { return m_Pool.Describe(); }

  void Execute(const std::string& line, std::vector<std::string>* reply) override;

 private:
  struct Endpoint;
  // Hands the texts of one socket to the stand-in.
  class EndpointHandler : public MessageHandler {
   public:
    explicit EndpointHandler(Endpoint* endpoint) : m_pEndpoint(endpoint) {}
    int handle(char* text, int len) override;

   private:
    Endpoint* m_pEndpoint;
  };
  struct Endpoint {
    Endpoint(RelayStandin* o, const char* n) : owner(o), name(n), handler(this) {}
    RelayStandin* owner;
    const char* name;  // "own" or "foreign"
    uint16_t port = 0;
    CMessageSock* sock = nullptr;  // owned; null while stopped
    EndpointHandler handler;
    char rxType = '?';  // type letter of the datagram being received
  };
  typedef void (RelayStandin::*MessageFunc)(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  struct MessageRule {
    const char* name;
    MessageFunc func;
  };
  static const MessageRule kMessageRules[];

  bool Open(Endpoint& ep, std::string* error);
  void Close(Endpoint& ep);
  static int OnDatagram(int, void* arg);
  static void OnTxError(void* userData, const ACE_INET_Addr& dest);
  void OnMessage(Endpoint& ep, const char* text, int len);

  // ---- Received messages ----
  void OnRegister(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  void OnHearBeat(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  void OnUserQuit(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  void NotifyQuit(const std::string& group, const std::string& user);

  // ---- Introductions (RelayIntroductions.cpp) ----
  struct PendingIntroduction {
    std::string askerKey;  // the request's key, for a Nak
    bool byIP = false;
    int64_t dueMs = 0;     // when the IntroduceAck goes out without a ContactAck
  };
  // (group, target user, asker user): that asker's requests, oldest first
  typedef std::tuple<std::string, std::string, std::string> PendingKey;
  void OnIntroduceReqByName(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  void OnIntroduceReqByIP(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  void OnIntroduceReq(Endpoint& ep, MsgParser& fields, bool byIP);
  void OnContactAck(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  void SendIntroduceNak(Endpoint& ep, const RelayMember& asker, const std::string& key, const std::string& reason,
                        bool byIP);
  // IntroduceAck without the target's own fields, for an introduction whose
  // ContactAck did not come in time.
  void SendIntroduceAckUnconfirmed(Endpoint& ep, const RelayMember& asker, const RelayMember& target);
  // The IntroduceAck waits for the target's ContactAck (or the contact wait).
  void AwaitContactAck(Endpoint& ep, const RelayMember& asker, const RelayMember& target,
                       const std::string& askerKey, bool byIP);
  // Sends the ContactReq (its text) after the contact delay.
  void SendContactReq(Endpoint& ep, const ACE_INET_Addr& to, const std::string& contactReq);
  // "contactfromasker": the ContactReq (its text) to a member of another
  // server, sent from here.
  void ContactOtherServersMember(Endpoint& ep, const RelayMember& asker, const RelayMember& remote,
                                 const std::string& key, bool byIP, const std::string& contactReq);
  // A member of this server, else of another one; null when neither.
  const RelayMember* MemberOrRemote(const std::string& group, const std::string& user) const;
  void SendOverdueIntroductions(int64_t nowMs);

  // ---- Encryption set-up and peer info (RelayCrypt.cpp, RelayPeerInfo.cpp) ----
  void OnCryptPara(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  void OnRequestPeerInfoByName(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  std::string RegistrationServerId() const;

  // ---- Relaying (RelayData.cpp) ----
  struct DataCounts {
    uint64_t fromMember = 0;  // DataMsgs it sent
    uint64_t toMember = 0;    // data packets relayed to it
  };
  void OnDataMsg(Endpoint& ep, const ACE_INET_Addr& from, const char* text, int len);
  void CmdRelayed(std::vector<std::string>* reply) const;
  void SendAuthResult(Endpoint& ep, const ACE_INET_Addr& to, bool success, const std::string& virtualIP,
                      const std::string& code, const std::string& userMessage, const std::string& extra);

  // ---- Path tests and other servers (RelayPaths.cpp) ----
  struct DelayedSend {
    Endpoint* ep;  // the socket it leaves from
    ACE_INET_Addr to;
    char type;
    std::string text;
  };
  static constexpr size_t kMaxDelayed = 4096;
  static constexpr size_t kMaxProbers = 1024;
  void OnPathTest(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  void OnPathTestAck(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  void OnFwdMsg(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  // The commands of RelayPaths.cpp; false (nothing replied) for any other.
  bool ExecutePathCommand(const std::string& cmd, const std::string& args, std::vector<std::string>* reply);
  void CmdRemote(const std::string& args, std::vector<std::string>* reply);
  void CmdNetRTT(const std::string& args, std::vector<std::string>* reply);
  // Whether the datagram came from a server that "remote" named.
  bool FromOtherServer(const ACE_INET_Addr& from) const;
  // The address of the server of a member of another server; false when
  // its server text is not "ip:port".
  static bool ServerOf(const RelayMember& remote, ACE_INET_Addr* addr);
  // Sends a path-test message after the path delay.
  void SendPathMessage(const ACE_INET_Addr& to, char type, const std::string& text);
  // Sends a message from `ep` after `delayMs` (0: now).
  void SendLater(Endpoint& ep, int64_t delayMs, const ACE_INET_Addr& to, char type, const std::string& text);
  void SendDueMessages(int64_t nowMs);
  // How long the loop may wait for descriptors: 100 ms, less when a delayed
  // message is due sooner.
  int LoopWaitMs(int64_t nowMs) const;

  // The parser's next field; "" when there is none.
  static std::string Next(MsgParser& fields);

  // ---- Sending ----
  void SendText(Endpoint& ep, const ACE_INET_Addr& to, char type, const std::string& text);
  static std::string BuiltText(MessageBuilder& builder);

  // ---- Commands ----
  void CmdMembers(std::vector<std::string>* reply) const;
  void CmdFail(const std::string& args, std::vector<std::string>* reply);
  void CmdServerQuit(const std::string& args, std::vector<std::string>* reply);
  void CmdSend(const std::string& args, std::vector<std::string>* reply);
  void CmdStop(std::vector<std::string>* reply);
  void CmdStart(std::vector<std::string>* reply);
  // A delay in ms (at most kMaxDelayMs) into *delayMs; the reply "ok" or
  // the usage of `cmd`.
  static void SetDelay(const std::string& arg, const char* cmd, int64_t* delayMs, std::vector<std::string>* reply);
  void CmdDelay(const std::string& args, std::vector<std::string>* reply);
  // "on" or "off" into *flag; false (reply set) for anything else.
  static bool SetSwitch(const std::string& arg, bool* flag, std::vector<std::string>* reply);
  // The member's address; false (reply set) when it is not a member.
  bool MemberAddr(const std::string& group, const std::string& user, ACE_INET_Addr* addr,
                  std::vector<std::string>* reply) const;
  // "own" or "foreign" (empty: own); null (reply set) for anything else or a closed socket.
  Endpoint* EndpointNamed(const std::string& name, std::vector<std::string>* reply);

  static std::string IpText(const ACE_INET_Addr& addr);    // "a.b.c.d"
  static std::string AddrText(const ACE_INET_Addr& addr);  // "a.b.c.d:port"

  PollEventHandler m_Events;
  std::mutex m_LoopMutex;  // the event handler's wait/dispatch mutex; nothing else takes it
  std::unique_ptr<ControlChannel> m_Control;
  Endpoint m_Own{this, "own"};
  Endpoint m_Foreign{this, "foreign"};
  RelayOptions m_Options;
  VirtualAddressPool m_Pool;
  RelayMembers m_Members;
  EventLog m_Log;
  int m_FailCount = 0;
  std::string m_FailCode;
  std::string m_FailMessage;
  std::string m_UserMessage;
  std::string m_ExtraInfo;
  bool m_RelayData = true;
  int64_t m_ContactWaitMs = kDefaultContactWaitMs;
  bool m_QuitNotice = false;
  bool m_ContactFromAsker = false;
  int64_t m_ContactDelayMs = 0;
  int64_t m_CryptDelayMs = 0;
  std::map<PendingKey, std::deque<PendingIntroduction>> m_Pending;
  size_t m_PendingCount = 0;  // requests in m_Pending
  std::map<std::pair<std::string, std::string>, DataCounts> m_DataCounts;  // (group, user)
  std::map<std::string, uint64_t> m_Dropped;                               // by outcome
  std::string m_RxText;  // the message being handled, as received (without its NUL)
  RelayMembers m_Remotes;  // members of other servers; `server` names theirs
  std::map<std::pair<std::string, std::string>, ACE_INET_Addr> m_Probers;  // (group, user)
  std::multimap<int64_t, DelayedSend> m_Delayed;  // by due time (ms)
  int64_t m_PathDelayMs = 0;
};

}  // namespace standin

#endif  // MESHWAVE_STANDIN_RELAYSTANDIN_H
