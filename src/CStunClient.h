// The client engine: one object per process, built by the runner and reached
// by other threads only through g_pStunClient.
//
// It adds to its base the login state (the status machine), the client's own
// view of itself (virtual address, public address, rank, server) and the
// periodic timers of the engine. CStunClient::Init builds the poll event
// handler, the message handler and the message socket, arms the timers, and
// ends in status svrquit, which starts the search for a relay server.
//
// Threading: construction, Init and destruction run on the main thread while
// no loop runs. Every other operation runs on the loop thread with the client
// mutex (m_Mutex of the base) held, or on another thread that takes it first.
// Stop() only sets an atomic flag and may be called from a signal handler.
#ifndef MESHWAVE_CSTUNCLIENT_H
#define MESHWAVE_CSTUNCLIENT_H

#include <sys/time.h>

#include <ace/INET_Addr.h>
#include <ace/Thread_Semaphore.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "BuildVariant.h"
#include "CRouteTables.h"
#include "CStunBase.h"
#include "CTimerHeap.h"
#include "ClientStatus.h"
#include "HotPath.h"
#include "IPLinkPath.h"
#include "IPMaskPair.h"
#include "IStunClientOps.h"
#include "KeyAgreement.h"
#include "PeerAddressRule.h"
#include "RefusalLog.h"
#include "SenderRule.h"
#include "TokenBucket.h"
#include "WhiteList.h"

class CBiDirectionBuffer;
class CCryptogram;
class CIndexClient;
class CPacketCodec;
class LoopWaker;
class CTapEventHandler;
class IPLinkPath;
class MessageBuilder;
struct TimerHandle;
namespace Json {
class Value;
}

// The relay server the client is logged in to. Only the address and port are
// used; the other fields keep their start values.
struct StunServerRecord {
  std::string m_IP;
  uint16_t m_Port = 0;
  std::string m_Name;
  std::string m_ID = "-1";
  std::string m_Text1;
  std::string m_Text2;
  PathInfo m_PathInfo;
  timeval m_Time1 = {0, 0};
  timeval m_Time2 = {0, 0};
  timeval m_Time3 = {0, 0};
  std::string m_Text3;
  int32_t m_iCounter = 0;
};

class CStunClient : public CStunBase, public IStunClientOps {
 public:
  // Periods of the engine's own timers, milliseconds.
  static constexpr int kIntroduceCheckMs = 5000;
  static constexpr int kPathTestMs = 1000;
  static constexpr int kRouteRefreshMs = 60000;
  static constexpr int kHeartBeatCheckMs = 5000;
  // Retry delays of the server search, milliseconds.
  static constexpr int kReLoginSoonMs = 10;
  static constexpr int kReLoginSameServerMs = 10000;
  static constexpr int kReLoginLongMs = 30000;
  static constexpr int kRestartSearchMs = 10000;
  static constexpr int kRestartSearchLongMs = 40000;
  static constexpr int kQueryStartRetryMs = 10000;
  // Every this many retry-arming index results, the long delay is used.
  static constexpr int kLongRetryEvery = 4;
  // Sends of a message to the server before it is given up.
  static constexpr int kServerMsgRetries = 30;
  // The relay rate limit's bucket after login, bits.
  static constexpr int kRateBufferBits = 40960;
  // Used when the server gives no usable heartbeat interval.
  static constexpr int kNoHeartBeatInterval = 268435455;
  // The version sent in Register, introductions, Hello and ContactAck.
  static constexpr const char* kClientVersion = buildvariant::kClientVersion;
  // After a kick-out notice that leaves the login in place, the login is
  // confirmed to the server this much later.
  static constexpr int kRefreshAfterKickNoticeMs = 15000;

  // Normal mode: the identity comes from the configuration file.
  explicit CStunClient(const char* configPath);
  // Test mode: the identity given here (the password in its stored form)
  // replaces that of the configuration file; empty or null texts count as "".
  CStunClient(const char* configPath, const char* group, const char* user, const char* storedPasswd);
  ~CStunClient() override;

  // The loop's stop test: -1 in the final statuses, else 0.
  int otherActions() override;
  // Ends the loop after its current pass; async-signal-safe.
  void Stop() { SetStopFlag(); }
  // True when the client could not be set up to run (no wake-up descriptor
  // for its loop): it said so on standard error, its stop flag is set and
  // it started no search.
  bool StartFailed() const { return m_bStartFailed; }
  // Takes over a received data packet (data start past the 17-byte header)
  // and releases it on every path; a good frame goes to the TAP device.
  MW_PER_FRAME void RecvData(CBiDirectionBuffer* packet, const ACE_INET_Addr& from) override;
  // The virtual address and netmask in network byte order (0, 0 before login).
  void GetVirtualSubnet(uint32_t* ip, uint32_t* netmask) override;

  // The one place where the status changes. 0 when the event is accepted
  // (whether or not the status changed), -1 when it is refused. An accepted
  // change of value releases m_StatusSemaphore once. With flag 0, a status of
  // svrquit after the event starts (or continues) the search for a server.
  int change_status(ClientEvent event, int flag);
  ClientStatus GetClientStatus() const { return m_iStatus; }

  // Peer tables by group.
  bool GroupExists(const char* group) const;
  void AddGroup(const char* group);
  void RemoveGroup(const char* group);
  // m_MsgIdCounter in lower-case hex, then the counter advances.
  std::string NextMsgId();
  CClientConfigFile* GetConfig() const { return m_pConfig; }

  // ---- The TAP device (callers hold m_Mutex) ----
  // The data path's entry for a frame that the host wrote to the virtual
  // interface (the packet-information prefix already dropped). The frame
  // stays the caller's: it is read, or transformed in place by prepending
  // into its head room, but neither kept nor released here.
  MW_PER_FRAME void ProcessTapFrame(CBiDirectionBuffer* frame);
  // The TAP device could not be opened: status nicerror.
  void SetNicErrorStatus();

  // ---- Login, heartbeats and logout (callers hold m_Mutex) ----
  // Sends Register to the current server and arms the login timer.
  void SendLoginMsgToSrv();
  void AuthResult(const char* result, const IPMaskPair& pair, const char* code, int heartBeatInterval,
                  const char* userMessage, const char* ispCode, const char* routeFlag, const char* rank,
                  const char* maxPktRate) override;
  void LoginTimeout();
  static void LoginTimeout_CB(void* arg);
  void SendUserQuitMsgToSrv();
  void SendUserQuitMsgToClients();
  // Sends UserQuit to the server and to the peers.
  void Logout();
  void SendHeartBeatMsg();
  void SendRefreshHeartBeatMsg();
  static void RefreshHeartBeat_CB(void* arg);
  // The one gate for messages to the current server: sends only while logged
  // in (or when forced) and only when a server is set. 0 when handed to the
  // socket, -1 when refused.
  int SendMessageToStunServer(CBiDirectionBuffer* msg, char mode, bool force);
  // To "<ip>:<port>" without the login test; "" means the current server.
  void SendMessageToStunServer(CBiDirectionBuffer* msg, char mode, const char* destination);
  // Moves the message socket to a higher port when no peer answers any more.
  void RefreshLocalListenPort();
  // The default gateway's hardware address, colons removed, lower case; ""
  // when there is no gateway or no ARP entry for it.
  std::string GetLocalLanID();
  // True when the message socket's last datagram came from the current
  // server's address and port.
  bool FromOwnServer();

  // ---- The sender rule (SenderRule.h; callers hold m_Mutex) ----
  unsigned ClassifyLastSender(const char* aboutPeer) override;
  void RefuseSender(senderrule::Kind kind, const char* aboutPeer) override;
  // Where a datagram from `netOrderIP`:`port` comes from (SenderRule.h's
  // facts) for a message about `peer` (null: about nobody): the one
  // classification every rule about a received datagram reads.
  unsigned ClassifySender(uint32_t netOrderIP, uint16_t port, const StunNode* peer) const;
  // The same of the datagram the message socket received last.
  unsigned ClassifyLastSender(const StunNode* peer) const;
  // The own server's IP or a server that an index answer of this run named:
  // nothing a stranger names may make the client send reliable traffic there.
  bool IsServerHost(uint32_t netOrderIP) const;
  bool IsServerHost(const char* ipText) const;
  // Logs (rate-limited) a refused message of `kind` from `from`; `why` null
  // shows the senders its row accepts.
  void LogRefusal(senderrule::Kind kind, const ACE_INET_Addr& from, const char* why = nullptr);
  // Adds the servers (IPv4, network byte order) that an index answer named
  // to those kept from earlier answers of this run; takes m_Mutex (the index
  // worker calls it). At most kMaxIndexServerHosts are kept: beyond that the
  // one named longest ago goes. A server named again counts as named now.
  void KeepIndexServerHosts(const std::vector<uint32_t>& hosts);
  static constexpr size_t kMaxIndexServerHosts = 64;

  // ---- Failover through the index server (callers hold m_Mutex, except
  // IndexServerContactResult and IndexQueryNotStarted, which run on the
  // index worker and take it) ----
  // Searches a relay server through the index server.
  void ServerQuit();
  void RxServerQuit() override;
  void ContactIndexServer();
  // The query's outcome. A server named by the answer (`ip` as the answer
  // gave it) comes with `address`, its dotted address as the worker looked
  // it up; it is handed over to the loop thread, which logs in to it:
  // logging in may move the message socket, and only the loop thread changes
  // what it waits on. Nothing is looked up here.
  void IndexServerContactResult(const char* code, const char* ip, const char* port, const char* address);
  // No index host resolved, so no query went out: the search is retried
  // later, as when the worker could not be started.
  void IndexQueryNotStarted();
  // The loop thread's half of an answer that named a server: logs in to the
  // server handed over, if any, and arms the retry.
  void LoginToIndexedServer();
  static int IndexAnswerHandedOver_CB(int unused, void* arg);
  static void RestartLogin_CB(void* arg);
  static void ReLogin_CB(void* arg);

  // ---- Small state setters of the login result ----
  void SetMWExtraInfo(const char* extraInfo) override;
  int SetUserWhiteList(const char* userInfo) override;
  // With both texts non-empty: the own public address as the server sees it.
  void SetMyExtIPPort(const char* ip, const char* port) override;
  // Our public IPs in effect (OwnPublicAddress.cpp). The own server sees us
  // at `netOrderIP`: when it is none of ours, we moved, and a peer that
  // shared our LAN behind a former IP of ours is forgotten.
  void OwnServerSeesUsAt(uint32_t netOrderIP);
  // Another server we believe sees us at `netOrderIP` now (a second line).
  void OtherServerSeesUsAt(uint32_t netOrderIP);

  // ---- Peer introduction, contact and hello (callers hold m_Mutex) ----
  // A group whose name begins with this tag holds at most kDdnsMaxPeers.
  static constexpr const char* kDdnsGroupTag = "vx_ddns";
  static constexpr size_t kDdnsMaxPeers = 10;
  // Any group: records beyond this many are not created (a flood of
  // greetings from made-up users must not grow the table without end).
  static constexpr size_t kMaxPeerRecords = 4096;
  // Pending introduction requests kept at once; when full, requests older
  // than kIntroducePendingMs are forgotten first, then new keys are refused.
  static constexpr size_t kMaxPendingIntroductions = 1024;
  static constexpr int64_t kIntroducePendingMs = 10000;
  // LAN probes sent for one local address list (a real list holds one).
  static constexpr int kMaxLanProbes = 8;
  // Records of peers that greeted before any server introduced them: at
  // most this many at once, and new ones at most kGreetFirstBurst at a time,
  // then one per kGreetFirstRefillMs. A real peer greets first only in the
  // moment before its introduction reaches us, or when our record of it has
  // aged out while it still greets us; either way it is introduced again as
  // soon as data flows, so a few such records are plenty. Anyone can send a
  // greeting under a made-up name: this keeps made-up peers from filling the
  // table and from costing more than a reply each.
  static constexpr size_t kMaxGreetFirstRecords = 32;
  static constexpr int kGreetFirstBurst = 8;
  static constexpr int64_t kGreetFirstRefillMs = 1000;
  // Seconds a greet-first record lives unless an introduction replaces it.
  static constexpr int kGreetFirstLifeSeconds = 60;
  // Introduction requests that data packets under a name without an
  // introduced record cause: at most kDatagramAskBurst at a time, then one
  // per kDatagramAskRefillMs. After our own restart every member's frames
  // arrive under names we have no record of (200 members are all asked
  // about within 9 s), while anyone can send packets under made-up names:
  // those hold at most 32 + 15 s x 20/s = 332 of the pending table's 1,024
  // entries (an entry is pending 10 to 15 s). The requests for frames from
  // vexNet and the re-introductions draw on the pending table alone, so
  // these never starve them.
  static constexpr int kDatagramAskBurst = 32;
  static constexpr int64_t kDatagramAskRefillMs = 50;
  // Requests for a known peer heard from an IP that no server vouched for
  // while its record is not reachable (it may have a new public IP): a
  // budget of their own, so that made-up names never delay them.
  static constexpr int kMovedPeerAskBurst = 8;
  static constexpr int64_t kMovedPeerAskRefillMs = 1000;
  // A local address list an introduction names is kept up to this length.
  static constexpr size_t kMaxLocalListChars = 512;

  // Asks the current server to introduce the peer named by user name
  // (byName non-zero) or by virtual IP text; at most one request per key is
  // pending, and only while logged in.
  void AskServerIntroductPeer(const std::string& peerKey, int byName);
  // The same by name, for a request a received data packet causes: drawn
  // from the data packets' own budget (kDatagramAskBurst) unless one is
  // pending.
  void AskServerIntroductPeerForDatagram(std::string_view user);
  // The same, drawn from `budget` (a new request only); `who` names the
  // budget's users in the log line of a request not sent.
  void AskServerIntroductPeerWithin(TokenBucket* budget, std::string_view user, const char* who);
  // A peer heard under its name from an IP that no server vouched for while
  // its record is not reachable: it may have a new public IP, which its
  // server sees, so the server is asked for it at once (kMovedPeerAskBurst).
  void AskAgainIfPeerMoved(const StunNode& peer, uint32_t netOrderIP);
  // Creates (or replaces) the record of a peer the server introduced;
  // nothing with ForceForward 1.
  void CreateNewStunNode(const char* user, const char* virtualIP, const char* extIP, uint16_t port,
                         const char* ispCode, const char* serverAddr, const char* version, uint16_t altPort,
                         uint16_t channel);
  // Who made a record: an introduction from a server host, or the peer's own
  // greeting (then without a cryptogram, a trusted server, vouched addresses
  // or a path test, and no route to its virtual IP).
  enum class PeerOrigin { kIntroduced, kGreetedFirst };
  StunNode* CreatePeerRecord(const char* user, const char* virtualIP, const char* extIP, uint16_t port,
                             const char* ispCode, const char* serverAddr, const char* version, uint16_t altPort,
                             uint16_t channel, PeerOrigin origin);
  // Keeps the local address list that the peer's introduction named as its
  // vouched LAN addresses: the LAN probes of its later Hellos are held to
  // them, and datagrams from them are the peer's.
  void KeepIntroducedAddrList(const char* user, const char* localAddrs);
  // Whether a peer that greets first may get a record: it claims no virtual
  // IP that another user's record holds, and the greet-first records are
  // within their bound and rate. Logs a refusal.
  bool MayRecordGreeter(const char* user, const char* virtualIP, const ACE_INET_Addr& from);
  // Sends Hello straight to a peer address; 0 when handed to the socket, -1
  // when refused (ForceForward 1, no address, no socket).
  int SendHelloMessage(const char* ip, uint16_t port, uint16_t channel, bool lanProbe, bool reply, char type);
  // LAN probes to the peer's local addresses, then a Hello to its public one.
  // The list is one an introduction from a server host named; no probe goes
  // to a server host.
  void SendHelloToAddrList(const char* ip, uint16_t port, const char* localAddrs);
  // The same for a list a Hello gave: only its addresses that the peer's
  // introduction listed too (`vouched`; null: every one) are probed.
  void SendHelloToAddrList(const char* ip, uint16_t port, const char* localAddrs, const VouchedAddresses* vouched);
  // A Hello from an address no server vouched for the named user (`peer`,
  // null when there is no record): one unreliable answer to a greeting, and
  // for a user without a record a greet-first record when it may have one.
  void GreetingFromAStranger(StunNode* peer, const char* user, const char* virtualIP, const char* ispCode,
                             const char* replyFlag, const char* lanProbe, const char* version,
                             const char* serverAddr, const ACE_INET_Addr& from);
  // One unreliable reply Hello to `to` for a greeting (reply flag "0") that
  // changes nothing: a stranger's, one from a vouched address where the
  // record does not move, or a reachable peer's from its send address
  // (GreetingAnswer.cpp).
  void AnswerGreetingOnce(const char* replyFlag, const char* lanProbe, const ACE_INET_Addr& to);
  // The address frames go to becomes ip:port (the routing holder follows).
  // Only where PeerAddressRule.h lets a datagram of the peer's move it.
  void MoveSendAddress(StunNode* peer, const char* ip, uint16_t port);
  // The crypt set-up an IntroduceAck asks for: sends CryptPara and returns
  // the cryptogram the peer's new record must hold (taken out of the old
  // record), or null.
  std::unique_ptr<CCryptogram> LaunchCryptFromIntroduceAck(const char* user, const char* crypt);
  // Replaces the record's cryptogram with `crypt` when the user has a record;
  // otherwise `crypt` goes. Null does nothing.
  void InstallPeerCryptogram(const char* user, std::unique_ptr<CCryptogram> crypt);

  // ---- Data path (loop thread, m_Mutex held) ----
  // (ProcessTapFrame, the entry for frames from the host, is declared with
  // the TAP device above: an ARP request for another address is answered,
  // anything else routed to its peer.)
  // The one way to the TAP device: takes the buffer over and releases it
  // when there is no device (test mode, before the first login).
  MW_PER_FRAME virtual void WriteFrameToTap(CBiDirectionBuffer* frame);
  // 0 when the frame was an ARP request (answered or not), -1 otherwise.
  MW_PER_FRAME int ProcessARPRequest(const CPacketCodec& view);
  // Routes a unicast frame: directly to the peer, through a server, or not
  // at all. 0 once a route was chosen, -1 when the frame was dropped.
  MW_PER_FRAME int ProcessUniCastPkt(const CPacketCodec* view, CBiDirectionBuffer* frame);
  // Where the packet of a frame for `dest` goes.
  enum class DataRoute {
    kNone,        // not sent
    kDirect,      // to the peer's public address
    kOwnServer,   // DataMsg relayed by the own server
    kPeerServer,  // DataMsg relayed by the peer's server (its server text)
  };
  struct DataRouteChoice {
    DataRoute route = DataRoute::kNone;
    // Ask the server to introduce the destination by IP, before or after
    // the packet goes.
    bool askBefore = false;
    bool askAfter = false;
    const char* reason = nullptr;  // the log line of the route
  };
  // A frame's destination address, whose dotted text is made only when
  // something needs it (DataPathOut.cpp).
  class FrameDest;
  // The whole routing rule: ForceForward, the peer's record and status, its
  // path id, the rank, the ISP codes and the classmate list decide.
  MW_PER_FRAME DataRouteChoice ChooseDataRoute(FrameDest& dest, const StunNode* peer);
  // The destination is not in a non-empty white list (the list's own lock
  // only; the console makes the same test).
  bool WhiteListRefuses(uint32_t netOrderAddr) const { return m_WhiteList.Refuses(netOrderAddr); }
  // The frame as this client's data packet, encrypted for the peer when
  // encryption is on and its cryptogram is ready; -1: drop the frame.
  MW_PER_FRAME int BuildDataPacket(CBiDirectionBuffer* frame, StunNode* peer);
  // Relays a data packet as DataMsg through the own server, or through the
  // server at `server` ("ip:port"; "" the current one), under the relay rate
  // limit; only while logged in.
  void LetServerForward(CBiDirectionBuffer* packet, const char* dest);
  MW_PER_FRAME void LetServerForward(CBiDirectionBuffer* packet, const char* dest, const char* server);
  // Both forms; `server` null for the own server.
  MW_PER_FRAME void RelayDataPacket(CBiDirectionBuffer* packet, const char* dest, const char* server);
  // The relay rate limit: 1 when a packet of `length` bytes may go now (the
  // new bucket level in *update), 0 when it must be dropped.
  MW_PER_FRAME int CheckSendingRate(const timeval& now, int length, int32_t* update);
  // One copy of the packet to the peer's public address.
  MW_PER_FRAME void SendDataDirectly(CBiDirectionBuffer* packet, const StunNode* peer);
  // A data packet under `peer`'s name passed its checks (`keyChecked`: an
  // "E" whose key-check bytes passed). Relayed by a server (from the current
  // server's IP), it renews the peer's life; straight from an address a
  // server vouched for the peer, it also makes the peer reachable and moves
  // the send address where PeerAddressRule.h lets it; from anywhere else it
  // is not the peer's and changes nothing.
  MW_PER_FRAME void NoteDataFromPeer(StunNode* peer, uint32_t senderAddr, uint16_t senderPort, const char* user,
                                     bool keyChecked);
  // Why a plain data packet under the name of `peer` (null: a name without
  // a record) is dropped, or null when it is not: its frame's sender (bytes
  // 2-5 of the source MAC) is a peer that encrypts, or another user than
  // the one named.
  MW_PER_FRAME const char* RefusesPlainFrame(const StunNode* peer, const CBiDirectionBuffer* payload);
  // The data-packet and DataMsg prefixes of the configured identity, built
  // on every successful login; freed by the destructor.
  void BuildDataPrefixes();
  void FreeDataPrefixes();

  // ---- Small client operations other features use ----
  StunNode* FindStunNode(const char* user);
  // The same for a name whose length is known (a field of a data packet).
  MW_PER_FRAME StunNode* FindStunNode(std::string_view user);
  // The record with that virtual IP text; null without a peer table.
  StunNode* findDstIPInStunNodeMap(const char* virtualIP);
  // Forgets a peer: its path entry and its record. "" does nothing.
  void RemovePeer(const char* user);
  // 10/8, 172.16/12, 192.168/16, 169.254/16 and the text "127.0.0.1".
  static bool IsPrivateIP(const char* ip);
  // Forgets the introduction requests sent more than kIntroducePendingMs
  // ago, so that the peer may be asked for again.
  void CheckIntroduceReqMap();

  // ---- Send failures and re-introduction (callers hold m_Mutex) ----
  // A peer whose direct path failed is asked for again through the server:
  // the first time after kReIntroduceFirstMs (the side whose user name sorts
  // greater) or kReIntroduceMs, then every kReIntroduceMs while it stays
  // unreachable, kReIntroduceRetries + 1 times at most.
  static constexpr int kReIntroduceFirstMs = 20000;
  static constexpr int kReIntroduceMs = 40000;
  static constexpr int kReIntroduceRetries = buildvariant::kReIntroduceRetries;
  // Re-introduce timers armed at once; beyond this a new chain is refused
  // (a flood of greetings and introductions must not arm timers without end).
  static constexpr size_t kMaxPendingReIntroductions = 4096;
  // The argument of one armed re-introduce timer.
  struct ReIntroduceReq {
    CStunClient* client;
    std::string user;
    int counter;  // attempts left after the next one
  };
  // A reliable message to `ip`:`port` was given up and the address is not
  // the current server's: the peer there (the first per group) is marked
  // unreachable, and a reachable one is asked for again later.
  void PeerSendFailed(const char* ip, uint16_t port);
  // A reachable peer is about to be replaced by a new introduction: it is
  // asked for again later (where buildvariant::kReIntroduceReplacedPeer).
  void CheckOldNode(const char* user);
  // One attempt of a chain: asks the server to introduce `user` again while
  // the peer is still recorded and unreachable, and arms the next attempt
  // while `counter` is above 0.
  void AskServerToReIntroduceMe(std::string user, int counter);
  static void ReIntroduce_CB(void* arg);

  // ---- Encryption negotiation (callers hold m_Mutex) ----
  // (RxCryptParaMsg, the receiver of CryptPara, is declared with the other
  // received messages below.)
  // Answers the server's ContactReq with ContactAck, "OK" when `accept` is
  // non-zero, else "Refuse", carrying this side's part of the crypt set-up.
  // Returns the cryptogram the peer's new record must hold: one taken out of
  // the peer's present record (which then holds none), or a new one (the
  // record keeps its own); null when encryption plays no part.
  std::unique_ptr<CCryptogram> SendContactAckNak(const char* user, const char* crypt, const char* virtualIP,
                                                 int accept);
  // Fields 6 to 9 of a received CryptPara; an absent field is null.
  struct CryptParaValues {
    const char* p = nullptr;
    const char* g = nullptr;
    const char* senderKey = nullptr;    // the sender's own public key
    const char* receiverKey = nullptr;  // this side's public key as the sender holds it
    int count = 0;                      // fields present, from field 6 on
  };
  // Which way a CryptPara goes: straight to the peer when its record is
  // reachable (else through the server), or through the server whatever the
  // record's status.
  enum class CryptParaRoute { kDirectWhenReachable, kThroughServer };
  // The way back to a sender of `from` (SenderClass bits): through the
  // server for what a server host relayed, else straight when reachable.
  static CryptParaRoute TheWayItCame(unsigned from) {
    return (from & senderrule::kServerHost) != 0 ? CryptParaRoute::kThroughServer
                                                 : CryptParaRoute::kDirectWhenReachable;
  }
  // When the two sides hold different keys (or one none): the boss's request
  // again, or the other side's reply again (its launch when it holds no
  // key), at most once per kAgreeAnewMinMs and route for a peer. Changes no
  // key itself. `why` is logged.
  static constexpr int64_t kAgreeAnewMinMs = 2000;
  void AgreeKeyAnew(StunNode* peer, CryptParaRoute route, const char* why);
  // Whether a paced key message may go out now: fewer than `perInterval`
  // went out in the interval of kAgreeAnewMinMs that `pace` counts (which
  // then counts this one too).
  bool PaceKeyMessage(StunNode::Pace* pace, int perInterval);
  // The answers to four-item CryptParas (replies again, launches,
  // confirmations) for one peer in one such interval: a few, so that
  // messages that crossed still settle at once.
  static constexpr int kFourItemAnswersPerInterval = 3;
  // An "E" packet under the peer's name that could not be read (the key
  // check failed, or no key is agreed): from the peer's introduced address
  // or relayed by a server host, the two agree anew the way it came; from
  // elsewhere a server vouched for the peer, through the server.
  void NoteUnreadablePacket(StunNode* peer, uint32_t senderAddr, uint16_t senderPort);
  // A CryptPara about `peer` from `from` (SenderRule.h's facts) was refused
  // for where it came from: from where the peer's own datagrams may come
  // (kRestartsAgreementViaServer) the exchange goes on through the server;
  // from anywhere else nothing starts.
  void CryptParaRefused(StunNode* peer, unsigned from);
  // Whether this side supplies the parameters towards `peerUser` (the boss;
  // KeyAgreement.h, BossByUserName).
  virtual bool IsBossTowards(const char* peerUser) const;
  // A client that keeps to the older rules of the key agreement: it never
  // stands in as the boss for a peer that holds itself the other side too,
  // answers no confirmation that names no key it holds, and asks for no key
  // when a peer sends plain frames though a key is agreed. This one does
  // all three (false); a test may play such a peer.
  virtual bool KeepsToTheOlderRules() const { return false; }
  // A plain data packet from `peer`, from `senderAddr`:`senderPort`, though
  // a key with it is agreed and it never encrypted: kAgreeAnewMinMs after
  // the agreement it holds no key, so this side asks as the boss does
  // (ClientKeyAgreementAnew.cpp).
  void NotePlainPacketDespiteKey(StunNode* peer, uint32_t senderAddr, uint16_t senderPort);

  // ---- Path tests and path choice (loop thread, m_Mutex held) ----
  // Makes (or replaces) the peer's path entry; `thirdPathFlag` when the peer
  // has a server of its own besides ours.
  void AddPathMap(const char* user, int thirdPathFlag);
  IPLinkPath* FindPathMap(const char* user);
  // Forgets the peer's entry; null, "" or an unknown user do nothing.
  void RemovePathMap(const char* user);
  void ClearPathMap();
  // One tick of the scheduler (IPLinkTestThread_CB, rank 2 or more).
  void RunPathTests();
  // My server's address text, "<ip>:<port>".
  std::string MyServerText() const;
  // The source address, port and channel of the datagram received last.
  void LastSender(std::string* ip, uint16_t* port, uint16_t* channel) const;

  // ---- Server round-trip tests and NAT type ----
  // Senders whose reported port is kept; a further new sender is ignored.
  static constexpr size_t kMaxServerPortEntries = 256;
  // Round-trip tests to servers by sender key; registered by a program that
  // measures them (none in this one), not owned.
  typedef std::map<std::string, PathInfo*> RTTListener;
  // Take m_Mutex: never on the loop thread. -1 when one is registered.
  int SetRTTListener(RTTListener* listener);
  void ClearRTTListener();
  // A NetRTTTest to a server; SendLinkPkt takes m_Mutex, SendServerLinkPkt
  // expects it held and records the probe in `records`.
  void SendLinkPkt(const char* ip, uint16_t port);
  void SendServerLinkPkt(PathInfo* records, const char* ip, uint16_t port);

  // ---- White list and extra info ----
  // Each takes only the white list's own lock; IsInWhiteList may be called
  // from any thread. Results as the console and the data path expect them.
  int AddWhiteListIP(uint32_t netOrderAddr);
  int RemoveWhiteListIP(uint32_t netOrderAddr);
  int IsInWhiteList(uint32_t netOrderAddr) const;
  std::string GetMWExtraInfo() const;
  // The classmate list, replaced and copied whole; both take m_Mutex (never
  // on the loop thread). The getter returns the list's size.
  void SetClassmateMap(const std::map<std::string, std::string>& classmates);
  size_t GetClassmateMap(std::map<std::string, std::string>* out);

  // ---- Routing-table holder (dormant; see CRouteTables.h) ----
  void UpdateServerRoute(const char* newAddr, const char* oldAddr);

  // ---- Operations of received messages whose work arrives with the peer,
  // server-command, path and encryption features ----
  bool GetLastSenderAddr(uint32_t* addr) override;
  void RXIntroduceNak(const char* peerKey, const char* reason, const char* kind) override;
  void RxIntroduceAck(const char* user, const char* virtualIP, const char* extIP, uint16_t extPort,
                      const char* localAddrs, const char* ispCode, const char* serverAddr, const char* crypt,
                      const char* version, const char* altPort) override;
  void RxContactReq(const char* user, const char* virtualIP, const char* extIP, uint16_t extPort,
                    const char* localAddrs, const char* ispCode, const char* serverAddr, const char* crypt,
                    const char* version, const char* altPort) override;
  void RxHello(const char* user, const char* virtualIP, const char* lanProbe, const char* ispCode,
               const char* replyFlag, const char* version, const char* localAddrs, const char* serverAddr) override;
  void RxUserQuit(const char* user) override;
  void RxCryptParaMsg(const char* group, const char* user, const char* senderIP, const char* receiver,
                      const char* keyLength, MsgParser* parser) override;
  void RxServerHearBeat() override;
  void RxServerKickMeOut(const char* group, const char* user, const char* dupIP, const char* dupPort,
                         const char* dupRegSrvID, const char* flag) override;
  void ProcessRequestPeerInfoByName(const char* group, const char* user) override;
  void ProcessRequestPeerInfoByNameAck(const char* group, const char* user, const char* virtualIP,
                                       const char* extIP, const char* extPort, const char* regSrvID) override;
  void ProcessTM_KickOffYou() override;
  void ProcessOverPoint(const char* group, const char* user, const char* a, const char* b, const char* c) override;
  void ProcessNetRTTTestAck(const char* unused, const char* msgId, const char* senderKey,
                            const char* myIPPort) override;
  void ProcessPathTest(const char* group, const char* sendingUser, const char* destUser, const char* msgId,
                       const char* pathId, const char* data, int dataLen, const char* proberExt,
                       bool keepServer) override;
  void ProcessPathTestAck(const char* group, const char* user, const char* msgId, const char* pathId,
                          const char* extra) override;
  void UpdateMyExtIPPort(const char* group, const char* user, const char* ip, const char* port) override;
  // Asks the server for the client's own entry (RequestPeerInfoByName).
  void GetMyInfo(char mode);
  // Greets the online peers; the online list for the heartbeat.
  std::string SendHelloMessageToOtherOnLineClients();
  // The report for an unreliable heartbeat; false (and "") when there is
  // nothing new to report.
  bool BuildReportMsg(std::string* report);
  // Add their member to the report when its value changed since reported.
  void GetDirectNodeReport(Json::Value* report);
  void GetNATTypeReport(Json::Value* report);

  // Periodic timer callbacks; `arg` is the client.
  static void CheckIntroduceReqMap_CB(void* arg);
  static void IPLinkTestThread_CB(void* arg);
  static void RouteRefresh_CB(void* arg);
  static void HeartBeat_CB(void* arg);

  // ---- State (loop thread, under m_Mutex) ----
  const StatusTransitionTable* m_pStatusTable = &kStatusTransitionTable;
  CTapEventHandler* m_pTapHandler = nullptr;  // owned
  ClientStatus m_iStatus = INIT_STATUS;
  CStunNodeMap* m_pStunNodes = nullptr;  // the configured group's table in m_StunNodeMaps
  std::string DataMsgPrefix;
  std::string DataPktPrefix;
  std::map<std::string, timeval, std::less<>> IntroduceReqMap;
  CIndexClient* m_pIndexClient = nullptr;  // owned
  // A server named by the last index answer, waiting for the loop thread
  // (LoginToIndexedServer). `named` as the answer gave it, `ip` resolved.
  struct IndexedServer {
    bool pending = false;
    std::string named;
    std::string ip;
    std::string port;
  };
  IndexedServer m_IndexedServer;
  LoopWaker* m_pLoopWaker = nullptr;  // owned; the index worker wakes the loop with it
  bool m_bStartFailed = false;
  int32_t m_iServerLife = 0;               // s
  int32_t m_iHeartBeatInterval = 0;
  std::string ISPIdentityCode = "0";
  std::string m_MyExtIP;
  // Our public IPs in effect, as the servers we believe report them.
  peeraddress::OwnPublicIPs m_OwnPublicIPs;
  uint16_t m_MyExtPort = 0;
  std::string MyRegSrvID;
  TimerHandle* m_pLoginTimer = nullptr;
  std::map<std::string, IPLinkPath*, NameLess> UsrsPathMap;  // owns its values
  uint8_t m_Rank = 2;
  int32_t MaxPktRate = 0;  // bits per ms, 0: unlimited
  timeval m_LastRelayTime = {0, 0};
  int32_t RateBuffer = 0;  // bits
  int32_t m_iReportedDirectNum = 0;
  int32_t m_iReportedTotalNum = 0;
  std::map<std::string, uint16_t> m_ServerPortMap;
  int32_t m_iIsSymmetricalNAT = 0;
  int32_t m_iReportedNATType = 0;
  bool m_bTestMode = false;
  std::string m_TestGroup;
  std::string m_TestUser;
  std::string m_TestPasswd;  // stored form
  timeval m_LastHeartBeatTime = {0, 0};
  // Released once on every change of status; nothing waits on it.
  ACE_Thread_Semaphore m_StatusSemaphore{0, nullptr, nullptr, 2147483647};
  bool m_bLoginSuccessShown = false;
  IPMaskPair m_IPMaskPair;
  StunServerRecord m_MyServer;
  std::map<std::string, std::string> ClassmateMap;  // virtual IP -> user name
  // Destinations allowed to the data path; empty: all. Read by the console
  // thread too, hence its own lock.
  IPWhiteList m_WhiteList;
  CRouteTables m_RouteTables;
  int32_t m_iLoginCount = 0;
  std::string m_MWExtraInfo;
  // Peers with a re-introduction pending: user name -> the timer armed last
  // for it. Only the keys are consulted. Outlives logins.
  std::map<std::string, TimerHandle*> ReIntroduceTimerMap;
  // The arguments of the armed re-introduce timers, owned here so that those
  // still armed when the client goes are freed with it.
  std::map<const ReIntroduceReq*, std::unique_ptr<ReIntroduceReq>> m_ReIntroduceReqs;
  // The servers that the index answers of this run named (IPv4, network
  // byte order), the one named longest ago first: they count as server
  // hosts. Kept aside, since g_TSList is consumed, and for every answer,
  // since answers differ from query to query.
  std::deque<uint32_t> m_IndexServerHosts;
  // Refusals of the sender rule, logged once per kind and sender a minute.
  RefusalLog m_RefusalLog;
  // The rate of new greet-first records.
  TokenBucket m_GreetFirstRate{kGreetFirstBurst, kGreetFirstRefillMs};
  TokenBucket m_DatagramAskRate{kDatagramAskBurst, kDatagramAskRefillMs};
  TokenBucket m_MovedPeerAskRate{kMovedPeerAskBurst, kMovedPeerAskRefillMs};

 private:
  void InitMembers();
  void Init();
  // Ends start-up with an error: StartFailed().
  void RefuseToStart();
  // Frees what the client owns of the engine's later parts.
  void ReleaseIndexClient();
  void ReleaseTapHandler();
  // The routing holder: drops the default route "0.0.0.0" and its route flag,
  // and later empties its tables.
  void RemoveDefaultRoute();
  void ClearRouteTables();
  void ClearRouteFlag();
  // Logs a status change that the table refused, with where it was asked.
  void LogRefusedChange(const char* function, unsigned line, const char* file) const;
  // Prints a login result ("%s\n%s\n\n" of the headline and the result
  // text, the user-message line when asked for) and flushes.
  static void PrintLoginResult(const std::string& headline, const std::string& text, bool withUserMessage);
  void AuthSucceeded(const IPMaskPair& pair, const char* code, int heartBeatInterval, const char* userMessage,
                     const char* ispCode, const char* routeFlag, const char* rank, const char* maxPktRate);
  void AuthFailed(const char* code, const char* userMessage);
  // The number a timer handle is logged as.
  static int TimerId(const TimerHandle* handle) { return static_cast<int>(reinterpret_cast<uintptr_t>(handle)); }
  // Sets the server life back to ten heartbeat intervals.
  void RestartServerLife();
  // The one-shot timer that confirms the login after a kick-out notice.
  void ArmRefreshAfterKickNotice();
  // Arms a re-introduce timer for `user` and records it in
  // ReIntroduceTimerMap (replacing the entry there, if any).
  void StartReIntroduction(const std::string& user, int counter, int delayMs);
  // Cancels the pending login timer, if any, and logs it.
  void CancelLoginTimer(const char* function, unsigned line);
  // Arms a one-shot timer of the server search.
  void ArmSearchTimer(int delayMs, TimerCallback callback);
  // A query could not start: back to init, and a login attempt later.
  void RetryQueryLater();
  // Hands the login's routing settings to the routing holder.
  void EnableRouting();
  // Opens the TAP device after the first successful login, or reopens it
  // when the login gave another address.
  void OpenTapDevice(bool addressChanged);

  // Path tests: a probe of the scheduler (-1 ends the tick's pass), its send
  // on one path (the socket's result, -1 when not sent), the evaluation.
  int SendPathProbe(const std::string& user, IPLinkPath* link, StunNode* peer);
  int SendProbeOnPath(const StunNode* peer, const std::string& msgId, const char* pathId);
  void EvaluatePaths(const std::string& user, IPLinkPath* link, StunNode* peer, const timeval& tick);
  // Received probes and answers.
  void AnswerPathProbe(const char* prober, const char* msgId, const char* pathId, const char* proberServer,
                       const char* proberExt, bool keepServer);
  void SendAnswerThroughServer(MessageBuilder& ack, const std::string& extIP, const std::string& extPort,
                               const std::string& serverIP, uint16_t serverPort, uint16_t channel);
  void CheckDualLine(StunNode* peer, const std::string& extIP, const std::string& extPort, const char* proberExt);
  void MeasureProbeAnswer(PathInfo* path, const char* user, const char* msgId, const char* pathId);
  void SendKeepAliveProbe(const StunNode* peer);
  // Relay requests from a local program, and relayed packets.
  struct RelayPacket {
    std::string dest;
    std::string pathId;  // the relayed form's (odd) path id
    const char* packet = nullptr;
    int packetLen = 0;
    bool urgent = false;
  };
  enum class RelayPath { kDirect, kOwnServer, kPeerServer };
  void ProcessRelayPathTest(const char* sendingUser, const char* destUser, int pathNumber, const char* data,
                            int dataLen);
  void RelayLocalPacket(const RelayPacket& relay);
  void SendRelayByChosenServer(const RelayPacket& relay, StunNode* peer, bool peerServer);
  void RelayByFallback(const RelayPacket& relay, StunNode* peer);
  int SendRelayCopy(const RelayPacket& relay, RelayPath path, const StunNode* peer);
  // NAT type.
  void RecordReportedPort(const char* senderKey, const char* myIPPort);
  void DecideNatType();
  void CompleteServerRTT(const char* senderKey, const std::string& msgId);
  void SendNetRTTTest(const char* ip, uint16_t port, const std::string& msgId, size_t fillerLength);
  // The negotiation's steps (ClientCryptNegotiation.cpp).
  // Whether a CryptPara naming `peer` may change anything: it names this
  // group, this user and the peer's virtual address (who may send one at
  // all is the sender rule's). Logs a refusal.
  bool CryptParaNamesUs(const StunNode* peer, const char* group, const char* senderIP, const char* receiver);
  // Whether a CryptPara from `from` (SenderRule.h's facts) may change an
  // agreed key: a server host relayed it, or it came from the address the
  // peer's introduction gave. Asks only.
  static bool MayChangeAgreedKey(unsigned from);
  // The moves: the boss's answers to a launch and to a reply, the other
  // side's to a request and to a confirmation that names no agreed key.
  // Each sends what it calls for (by `back`) and returns the cryptogram the
  // record must hold from now on, null to keep its own.
  // Whether this side, the other side by its order of names, answers the
  // peer as the boss: the peer holds itself the other side as well.
  bool StandsInAsBoss(const StunNode& peer, keyagreement::Form form, const CryptTexts& own,
                      const CryptParaValues& v) const;
  std::unique_ptr<CCryptogram> AnswerLaunch(StunNode* peer, CryptParaRoute back);
  std::unique_ptr<CCryptogram> AnswerReply(StunNode* peer, const CryptParaValues& v, CryptParaRoute back);
  std::unique_ptr<CCryptogram> AnswerRequest(StunNode* peer, const CryptParaValues& v, CryptParaRoute back);
  void AnswerConfirmation(StunNode* peer, const CryptParaValues& v, CryptParaRoute back);
  // The boss's cryptogram: the one it holds, agreed or with values of its
  // own, else a new one with a key pair.
  ChosenCryptogram BossValues(CCryptogram* held);
  // The other side's cryptogram for the boss's values: `held` when it is
  // agreed with them already (HoldsBossValues), else a new one that adopted
  // them; neither (get() null) when no key can be derived from them.
  ChosenCryptogram AdoptBossValues(CCryptogram* held, const char* p, const char* g, const char* bossKey);
  // Puts `next` into the record in place of the cryptogram it holds (which
  // goes); null does nothing, and an agreed cryptogram gives way only to an
  // agreed one, which keeps what the old one knew: that the peer encrypts.
  void InstallNegotiatedCryptogram(StunNode* peer, std::unique_ptr<CCryptogram> next);
  // How a CryptPara leaves (ClientCryptParaSend.cpp).
  // Fields 1 to 5 of a CryptPara to `peerUser`.
  void AddCryptParaHead(MessageBuilder* msg, const char* peerUser);
  // Fields 6 to 9 of a reply or confirmation: the cryptogram's p, g and
  // public key, and the peer's key.
  void AddCryptParaValuesWithPeerKey(MessageBuilder* msg, CCryptogram* crypt, const char* peerKey);
  // The boss's request with the values of the record's cryptogram; returns
  // the cryptogram made for it when the record's had none to give.
  std::unique_ptr<CCryptogram> SendCryptParaRequest(StunNode* peer, CryptParaRoute route);
  // The other side's launch: fields 1 to 5 alone.
  void SendCryptParaLaunch(StunNode* peer, CryptParaRoute route);
  // A reply (the other side) or a confirmation (the boss).
  void SendCryptParaWithPeerKey(StunNode* peer, CCryptogram* crypt, const char* peerKey, CryptParaRoute route);
  // Whether a key message may go straight to the peer: it will know it for
  // its own (reachable at a public address, and our datagrams leave from the
  // port it holds for us).
  bool SendsKeyMessagesDirectly(const StunNode& peer) const;
  void SendCryptPara(MessageBuilder* msg, const StunNode* peer, CryptParaRoute route);
  // The crypt set-up of introductions (ClientIntroduceCrypt.cpp).
  // The cryptogram that goes on to a peer's new record: one made for it, or
  // else the old record's own, taken out of the old record.
  std::unique_ptr<CCryptogram> DetachForNewRecord(StunNode* peer, ChosenCryptogram handover);
  // The crypt field of ContactAck and the cryptogram to hand over, for a
  // ContactReq whose crypt text asks for encryption.
  std::unique_ptr<CCryptogram> ChooseContactCrypt(const char* user, const char* crypt, const char* virtualIP,
                                                  std::string* field);
};

// Called by the message socket when a destination was given up; `userData`
// is the client.
void msg_tx_error_dealer(void* userData, const ACE_INET_Addr& addr);

// Process-wide state of the engine (one client per process).
// 1 until the first Register has been sent, then 0.
extern int32_t g_FirstLogin;
// Index results that armed a retry timer since the last successful login.
extern int32_t g_IndexRetryCount;
// Heartbeats sent since the last successful login.
extern uint64_t g_HeartBeatCount;
// Relay servers ("host:port") of the last index answer, by position. Written
// and read only by the index query's worker thread.
extern std::map<int, std::string> g_TSList;

#endif  // MESHWAVE_CSTUNCLIENT_H
