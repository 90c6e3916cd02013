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
//   UserQuit (group, user): the member is removed.
//   RequestPeerInfoByName (group, user): only recorded.
//   Any other message: only recorded.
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
//     (texts escaped, final NUL left out)
//   clear                                forget the events
//   members                              "<group> <user> <virtual IP> <ip:port> <ms since heard>"
//   fail CODE [COUNT [TEXT]]             answer the next COUNT (1) Registers with
//                                        failure CODE and user message TEXT; COUNT 0 ends it
//   usermsg TEXT                         user message of successful logins (start: empty)
//   extra TEXT                           extra info of successful logins (start: empty)
//   serverquit GROUP USER [own|foreign]  send ServerQuit to the member (own socket by default)
//   send GROUP USER R|U own|foreign TEXT send the message text TEXT to the member
//   stop                                 close both sockets: nothing is answered or acknowledged
//   start                                open them again on the same ports
// Unknown or malformed commands answer "error ...".
//
// One thread: the event loop of main(); every callback runs on it.
#ifndef MESHWAVE_STANDIN_RELAYSTANDIN_H
#define MESHWAVE_STANDIN_RELAYSTANDIN_H

#include <ace/INET_Addr.h>
#include <ace/Thread_Mutex.h>

#include <cstdint>
#include <memory>
#include <string>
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
  void OnRecordOnly(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields);
  void SendAuthResult(Endpoint& ep, const ACE_INET_Addr& to, bool success, const std::string& virtualIP,
                      const std::string& code, const std::string& userMessage, const std::string& extra);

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
  // The member's address; false (reply set) when it is not a member.
  bool MemberAddr(const std::string& group, const std::string& user, ACE_INET_Addr* addr,
                  std::vector<std::string>* reply) const;
  // "own" or "foreign" (empty: own); null (reply set) for anything else or a closed socket.
  Endpoint* EndpointNamed(const std::string& name, std::vector<std::string>* reply);

  static std::string IpText(const ACE_INET_Addr& addr);    // "a.b.c.d"
  static std::string AddrText(const ACE_INET_Addr& addr);  // "a.b.c.d:port"

  PollEventHandler m_Events;
  ACE_Thread_Mutex m_LoopMutex;  // the event handler's wait/dispatch mutex; nothing else takes it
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
};

}  // namespace standin

#endif  // MESHWAVE_STANDIN_RELAYSTANDIN_H
