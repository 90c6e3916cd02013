// The UDP message socket: the one socket through which the client talks to
// its relay server and to its peers.
//
// Every datagram is framed as
//
//   "STUN;" <9-digit sequence number> ";" <type> ";" <body> NUL
//
// with five types: 'R' reliable message (acknowledged, retransmitted until
// acknowledged), 'U' unreliable message (sent once), 'A' acknowledgement (no
// body), 'S' one slice of a message text longer than 1300 bytes, and 'D' data
// packet (the client's tunnelled frames, sequence field always zero).
//
// The socket queues reliable messages per destination with one message in
// flight, adapts the retransmission interval to the measured response time,
// gives a destination up after its head message used all its sends (and tells
// the client through the send-failure callback), cuts long texts into slices
// and joins received ones, and drops duplicates of reliable messages and
// slices.
//
// Every received datagram is input from anyone on the network. The receive
// path never reads or writes outside a buffer, and every piece of state that a
// sender can make it keep is bounded (see the limits below).
//
// Threading: everything runs on the event-loop thread with the client mutex
// held; the socket has no lock of its own.
#ifndef MESHWAVE_CMESSAGESOCK_H
#define MESHWAVE_CMESSAGESOCK_H

#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "CBiDirectionString.h"
#include "HotPath.h"
#include "ReusedBuffer.h"
#include "MessageHandler.h"

class DottedIPv4;
class EventHandler;
class StunNode;

// Called once per destination that is given up: its head message used all
// its sends without an acknowledgement. `userData` is what the socket was
// built with; `dest` is the destination's address and port.
typedef void (*MsgTxErrorCallback)(void* userData, const ACE_INET_Addr& dest);

// Notified when the acknowledgement of its message arrives; owned by the
// queued message and destroyed with it.
class IMsgCompletion {
 public:
  virtual ~IMsgCompletion() {}
  virtual void OnAcknowledged() = 0;
};

// Order of sequence numbers: a number just before the wrap (above 999998999)
// sorts before a number just after it (999 or less); otherwise by value.
// Only numbers drawn close to each other are ordered consistently by it, so
// containers never rely on it as a total order.
struct SeqNum_less {
  bool operator()(uint32_t a, uint32_t b) const {
    if (a > 999998999u && b <= 999u) return true;
    if (a <= 999u && b > 999998999u) return false;
    return a < b;
  }
};

// One queued outgoing datagram: a reliable message, a slice, or a data
// packet copy.
class CBacklogMessage {
 public:
  // Keeps its own copy of the datagram. Last sent starts one second in the
  // past so a message that was never sent is due at once.
  CBacklogMessage(uint32_t seq, const CBiDirectionBuffer& datagram, int maxCount, char type,
                  IMsgCompletion* completion);
  virtual ~CBacklogMessage();
  CBacklogMessage(const CBacklogMessage&) = delete;
  CBacklogMessage& operator=(const CBacklogMessage&) = delete;

  bool HasBuffer() const { return m_pBuffer != nullptr && m_pBuffer->getDataLen() > 0; }

  uint32_t m_Seq;
  CBiDirectionBuffer* m_pBuffer;  // owned; the complete datagram, header and NUL included
  int32_t m_SentCount = 0;
  int32_t m_MaxCount;
  int64_t m_FirstSentUs;  // Clock:: microseconds
  int64_t m_LastSentUs;
  char m_Type;  // 'R' (also every slice of a reliable message), the message's own type, or 'D'
  IMsgCompletion* m_pCompletion;  // owned, may be null
};

// A queued extra copy of a data packet with its destination.
class CBacklogDataPacket : public CBacklogMessage {
 public:
  CBacklogDataPacket(const CBiDirectionBuffer& datagram, int maxCount, const char* ip, uint16_t port,
                     uint16_t channel);

  std::string m_Ip;  // "0.0.0.0" when none was given
  uint16_t m_Port;
  uint16_t m_Channel;
  ACE_INET_Addr m_Addr;
  int64_t m_CreatedUs;
};

// The reliable queue of one destination. Messages stand in the order their
// sequence numbers were drawn; the first is the head, the only one that is
// retransmitted.
class CReliableMsgQueue {
 public:
  static constexpr int kInitialIntervalMs = 500;

  CReliableMsgQueue();
  ~CReliableMsgQueue();
  CReliableMsgQueue(const CReliableMsgQueue&) = delete;
  CReliableMsgQueue& operator=(const CReliableMsgQueue&) = delete;

  size_t size() const { return m_Messages.size(); }
  bool empty() const { return m_Messages.empty(); }
  CBacklogMessage* Head() const { return m_Messages.empty() ? nullptr : m_Messages.front(); }
  // Adds in SeqNum_less position (for the socket's own numbers: at the end).
  // False, with nothing added, when the number is queued already.
  bool Add(CBacklogMessage* msg);
  // Takes the message out of the queue (not deleted); null when not queued.
  CBacklogMessage* Take(uint32_t seq);
  void Clear();

  std::list<CBacklogMessage*> m_Messages;  // owned
  int32_t m_Interval = kInitialIntervalMs;
  int64_t m_LastActivityUs = 0;
  ACE_INET_Addr m_Dest;  // where the queue's messages go
  // The socket's count of messages in all its queues, kept by Add, Take and
  // Clear; null for a queue of its own.
  size_t* m_pTotal = nullptr;
};

// Reassembly record of one sliced message.
class CSlicedMessage {
 public:
  static CSlicedMessage* Create(int count);  // null when out of memory
  ~CSlicedMessage();
  CSlicedMessage(const CSlicedMessage&) = delete;
  CSlicedMessage& operator=(const CSlicedMessage&) = delete;

  size_t BufferSize() const;
  bool Complete() const { return m_Stored == m_Count; }

  int32_t m_Count = 0;
  char* m_Flags = nullptr;  // m_Count + 1: '0' missing, '1' stored, then NUL
  int32_t m_Total = 0;      // buffer size - 1 until the last slice arrives, then the message length
  int64_t m_CreatedUs = 0;
  char* m_Buffer = nullptr;  // m_Count * 1300 + 17 bytes, zero-filled
  int32_t m_Stored = 0;      // number of '1' flags

 private:
  CSlicedMessage() = default;
};

class CMessageSock {
 public:
  // ---- Wire format ----
  static constexpr int kHeaderLen = 17;
  static constexpr int kAckLen = 18;
  static constexpr int kMaxDatagram = 2000;
  static constexpr int kSliceSize = 1300;
  static constexpr uint32_t kSeqModulus = 999999998;  // the counter's start value is taken modulo this
  static constexpr uint32_t kMaxSeq = 999999998;      // the number after it is 0
  static constexpr char RELIABLE_MSG = 'R';
  static constexpr char UNRELIABLE_MSG = 'U';
  static constexpr char ACK_MSG = 'A';
  static constexpr char SLICED_MSG = 'S';
  static constexpr char DATA_PACKET = 'D';

  // ---- Sending ----
  static constexpr int kMaxQueuedPerDest = 300;     // a queue above this takes no more messages
  static constexpr int kImmediateSlices = 20;       // slices of one message sent at once
  static constexpr int kSendTimeoutMs = 1;
  static constexpr int kSentCountIntervalReset = 3;  // above this many sends the interval is 500 again
  static constexpr int64_t kIdleQueueMs = 180000;    // an empty queue idle this long is deleted
  static constexpr int kPassBudgetMs = 20;           // work per periodic pass
  static constexpr int kDataCopyGapMs = 10;          // least gap between two copies of a data packet
  static constexpr int kDataCopyLifeMs = 800;        // a queued data-packet copy lives this long
  static constexpr int kMaxIntervalMs = 600000;      // the adapted interval never grows beyond this
  // Every received Hello or path test may make the client answer its sender
  // reliably, so the queues are bounded as a whole as well: a flood of forged
  // senders must not make the socket keep a queue and a message copy each.
  static constexpr size_t kMaxDestinations = 4096;     // queues; empty ones are given up first
  static constexpr size_t kMaxQueuedTotal = 32768;     // messages and slices in all queues together

  // ---- Receiving: limits on what a sender can make the socket keep ----
  static constexpr int64_t kDuplicateWindowMs = 10000;
  static constexpr size_t kDuplicateFilterMaxKeys = 65536;  // oldest keys go first beyond this
  static constexpr size_t kRecentReliableMax = 21;
  static constexpr int kMaxSliceCount = 128;  // 166400 bytes of text; larger counts are refused
  static constexpr int kMaxPartialPerSource = 8;
  static constexpr int kMaxPartialTotal = 64;
  static constexpr size_t kMaxPartialBytes = 4u << 20;  // buffers of all partial messages together
  static constexpr int64_t kPartialMaxAgeMs = 60000;

  // Duplicate filter of received 'R' and 'S' datagrams: one process-wide
  // instance. A key (sequence number, channel, sender address and port) seen
  // within the last 10 seconds is a duplicate.
  class CReliableAckMap {
   public:
    CReliableAckMap() = default;
    virtual ~CReliableAckMap();
    CReliableAckMap(const CReliableAckMap&) = delete;
    CReliableAckMap& operator=(const CReliableAckMap&) = delete;

    // The key as text, "%d_%d_%s_%d": sequence number, channel, dotted
    // address, port (for log lines; the filter keeps keys in binary form).
    static std::string MakeKey(int32_t seq, uint16_t channel, const ACE_INET_Addr& from);
    // True when the key was seen within the window; otherwise records it under
    // the current time and returns false.
    bool IsDuplicate(int32_t seq, uint16_t channel, const ACE_INET_Addr& from);
    // Forgets every time entry older than the window.
    void RemoveExpired();
    void Clear();
    size_t Size() const { return m_Seen.size(); }
    // Keys held in the time entries, forgotten ones not yet compacted away included.
    size_t StoredKeys() const;

   private:
    struct Key {
      uint32_t seq;
      uint32_t ip;
      uint16_t port;
      uint16_t channel;
      bool operator==(const Key& o) const {
        return seq == o.seq && ip == o.ip && port == o.port && channel == o.channel;
      }
    };
    struct KeyHash {
      size_t operator()(const Key& k) const {
        uint64_t x = (static_cast<uint64_t>(k.ip) << 32) ^ (static_cast<uint64_t>(k.port) << 16) ^ k.channel;
        x ^= static_cast<uint64_t>(k.seq) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        return static_cast<size_t>(x);
      }
    };
    // The keys first seen at one instant; `head` of them were forgotten
    // already (the oldest go first when the filter is full).
    struct TimeEntry {
      std::vector<Key> keys;
      size_t head = 0;
    };
    void EvictOldest();

    // Time of first sighting (Clock:: microseconds) -> keys first seen then.
    std::map<int64_t, TimeEntry> m_ByTime;
    std::unordered_set<Key, KeyHash> m_Seen;
  };
  static CReliableAckMap& ReliableAckMap();

  // Binds a UDP socket on INADDR_ANY from `port` upward (up to 60000) and
  // writes the port reached back. A start port of 0 lets the system choose.
  // Its buffers stay at the system's default: larger ones (1 and 4 MiB each
  // way, each paired with the defaults by bench/datapath/bench.py) carried a
  // TCP stream through the tunnel 3 to 4 % slower on an idle machine, and
  // helped only while other processes kept the loop off its CPU.
  CMessageSock(uint16_t& port, EventHandler* eventHandler, MessageHandler* msgHandler,
               MsgTxErrorCallback onTxError, void* userData);
  ~CMessageSock();
  CMessageSock(const CMessageSock&) = delete;
  CMessageSock& operator=(const CMessageSock&) = delete;

  // Frames and sends a message text (the buffer's data, no NUL yet; the
  // header and NUL are added to that buffer). Type 'R', 'U' or 'A'. Returns
  // -1 on refusal or failure, 0 for a 'U' or 'A' datagram sent, the sequence
  // number for an 'R' message, the last slice's number for a sliced text.
  int SendMessage(CBiDirectionBuffer* buf, char type, const char* ip, uint16_t port, uint16_t channel,
                  int retries, IMsgCompletion* completion);

  // Event-handler read callback; `arg` is the CMessageSock. Reads and
  // processes one datagram without blocking. Returns 0.
  MW_PER_FRAME static int OnUDPReadable(int fd, void* arg);
  // The receive path after the socket read: `rx` holds `n` received bytes at
  // getBuffer() (its length not yet set) from `from`. Takes `rx` over.
  MW_PER_FRAME void ProcessDatagram(CBiDirectionString* rx, int n, const ACE_INET_Addr& from);

  // Sends one datagram with a 1 ms send time-out. 0 or -1 (logged).
  int sendTo(const void* data, int len, const ACE_INET_Addr& to);
  MW_PER_FRAME int sendTo(const void* data, int len, const sockaddr_in& to);
  uint32_t getNextSeq();

  // ---- Data packets ----
  // The front of every data packet a user sends: the 'D' header and the user
  // field, "STUN;000000000;D;<user>;". Nothing in a data packet is escaped.
  static std::string DataPacketPrefix(const char* userName);
  // Wraps a frame as a data packet in place, by prepends into its head room:
  // `prefix` (DataPacketPrefix), the kind "P" or "E", the frame's own length
  // in decimal, the payload, then ";" and a NUL. The payload is the frame,
  // or, when `encrypt` is set and the peer's cryptogram is ready (state 1),
  // the DES-CBC cipher text of the two key-check bytes and the frame.
  // Returns 0, or -1 when the frame must be dropped: no frame or prefix, too
  // little room around the data, or a failed encryption (a packet marked "E"
  // never carries a frame in the clear). On -1 the frame's data are as given.
  MW_PER_FRAME static int BuildDataPacket(CBiDirectionBuffer* frame, std::string_view prefix, StunNode* peer,
                                          bool encrypt);
  // The same with the prefix made from the user name; a null or empty name
  // is refused ("Bad paras") with the buffer unchanged.
  static int BuildDataPacket(CBiDirectionBuffer* frame, const char* userName, StunNode* peer, bool encrypt);

  // ---- Reliable delivery and slicing ----
  int sendReliableMessage(const char* ip, uint16_t port, uint16_t channel, uint32_t seq,
                          CBiDirectionBuffer* datagram, char type, int retries, IMsgCompletion* completion);
  int sendSlicedMessage(const char* ip, uint16_t port, uint16_t channel, CBiDirectionBuffer* text, char type,
                        int retries);
  int receivedAck(const ACE_INET_Addr& from, uint16_t channel, uint32_t seq);
  void receivedSlice(const ACE_INET_Addr& from, uint16_t channel, uint32_t seq, int index, int count,
                     const char* bytes, int len);
  // Retransmission pass (once per event-loop pass). 1 when it stopped early.
  int ReTransmitReliableMsg();
  void CheckandDumpCachedMsg();
  // Resends queued data-packet copies (once per event-loop pass). 1 when it
  // stopped early.
  int ReTransDataPacket();
  // Sends a data packet once to ip:port and queues copies - 1 further copies
  // of it. An address text that is not numeric is refused ("Bad paras").
  void SendDataPacket(CBiDirectionBuffer* datagram, const char* ip, uint16_t port, uint16_t channel,
                      int copies);
  // The same to an address kept parsed (a peer's public address), which it
  // does not parse again.
  MW_PER_FRAME void SendDataPacket(CBiDirectionBuffer* datagram, const DottedIPv4& ip, uint16_t port, uint16_t channel,
                                   int copies);
  int ReopenSocket(uint16_t port);
  void ClearReliableQueues();
  void DropPendingMessages(const char* ip, uint16_t port);
  // `dest` is address and port joined by ':'.
  bool HasPendingMessages(const char* dest) const;

  // Reads "<index>;<count>;" from offset 17 of a received 'S' datagram of
  // `len` bytes, cutting it in place. `paramsLen` receives the length of
  // both numbers with their separators. 0 on success, -1 when malformed.
  static int getSlicedParas(char* datagram, int len, int* index, int* count, int* paramsLen);

  // ---- State ----
  uint16_t GetPort() const { return m_Port; }
  bool IsValid() const { return m_bValid; }
  ACE_HANDLE GetHandle() const;
  const ACE_INET_Addr& getLastSender() const { return m_LastSender; }
  // The IPv4 address of `addr` in network order. An IPv4 address is read
  // from its own storage through a non-virtual call of get_addr(): the
  // receive path of every datagram then loads no vtable of ACE's and does not
  // call get_ip_address(), each on a page that nothing else of a wake touches.
  static uint32_t NetOrderAddr(const ACE_INET_Addr& addr) {
    if (addr.get_type() != AF_INET) return htonl(addr.get_ip_address());
    return static_cast<const sockaddr_in*>(addr.ACE_INET_Addr::get_addr())->sin_addr.s_addr;
  }
  // The IPv4 address of `addr` in network order, as NetOrderAddr gives it;
  // the last sender's is read from the storage kept at construction, which
  // calls into libACE not at all.
  uint32_t SenderNetOrderAddr(const ACE_INET_Addr& addr) const {
    if (&addr != &m_LastSender || addr.get_type() != AF_INET) return NetOrderAddr(addr);
    return reinterpret_cast<const sockaddr_in*>(m_pLastSenderStorage)->sin_addr.s_addr;
  }
  uint16_t getLastChannel() const { return m_LastChannel; }
  int32_t getLastSeq() const { return m_LastSeq; }

  // Inspection of the queues and records (console, tests).
  static std::string DestKey(uint16_t channel, const char* ip, uint16_t port);
  static std::string DestKey(uint16_t channel, const ACE_INET_Addr& addr);
  const CReliableMsgQueue* FindQueue(const char* ip, uint16_t port) const;
  size_t QueueCount() const { return m_ReliableQueues.size(); }
  size_t QueuedMessageCount() const { return m_QueuedTotal; }
  size_t PartialMessageCount() const { return m_PartialCount; }
  size_t PartialMessageBytes() const { return m_PartialBytes; }
  size_t DataPacketBacklogSize() const { return m_DataBacklog.size(); }
  size_t RecentReliableCount() const { return m_RecentReliable.size(); }
  void SetNextSeqForTest(uint32_t seq) { m_NextSeq = seq; }

 private:
  typedef std::map<int32_t, CSlicedMessage*> SliceRecords;  // message id -> record

  void OpenSocket(uint16_t& port);
  void CloseSocket();
  // One datagram of at most `size` bytes into `buf` without waiting, its
  // sender into m_LastSender (left as it was when nothing was received).
  MW_PER_FRAME ssize_t ReceiveFromSocket(unsigned char* buf, size_t size);
  // Null (logged) when a new queue cannot be had.
  CReliableMsgQueue* FindOrCreateQueue(const ACE_INET_Addr& dest, uint16_t channel, int64_t nowUs);
  // Deletes every empty queue; the number deleted.
  size_t DropEmptyQueues();
  // One queue's share of a retransmission pass; false when the pass must stop.
  bool RetransmitQueue(const std::string& key, CReliableMsgQueue* queue, int64_t passStartUs);
  void SendQueued(CBacklogMessage* msg, const ACE_INET_Addr& to, int64_t nowUs);
  bool SubnetRefuses(const char* ip) const;
  void SendAck(uint32_t seq, const ACE_INET_Addr& to);
  MW_PER_FRAME void ProcessValid(CBiDirectionString* rx, int n);
  void DeliverText(char* text, int len);
  // The last delivered reliable messages, each by its sender and sequence
  // number. Kept whole: a sum of the parts would let two clients on
  // neighbouring addresses with close sequence numbers collide, and the
  // second one's message would be dropped as if delivered.
  struct RecentReliable {
    uint32_t ip;
    uint16_t port;
    uint16_t channel;
    uint32_t seq;
    bool operator==(const RecentReliable& o) const {
      return ip == o.ip && port == o.port && channel == o.channel && seq == o.seq;
    }
  };
  void AddRecent(const RecentReliable& key);
  bool IsRecent(const RecentReliable& key) const;
  CSlicedMessage* NewPartial(const std::string& source, int32_t id, int count, int64_t nowUs);
  // Takes the record out of the table (not deleted); the source entry goes
  // when it is left empty.
  void DetachPartial(std::map<std::string, SliceRecords>::iterator source, SliceRecords::iterator record);
  // Deletes the oldest partial message of `source` (of any source when null).
  bool EvictOldestPartial(const std::string* source);
  void ClearPartials();
  void ClearDataBacklog();
  static bool ParseAddr(const char* ip, uint16_t port, ACE_INET_Addr* out);
  // Both forms of SendDataPacket once the address is read: `sendable` and
  // `netAddr` are what inet_aton made of the text `ip`.
  MW_PER_FRAME void SendDataPacketTo(CBiDirectionBuffer* datagram, bool sendable, uint32_t netAddr, const char* ip,
                                     uint16_t port, uint16_t channel, int copies);

  uint16_t m_Port = 0;
  bool m_bValid = false;
  EventHandler* m_pEventHandler;
  MessageHandler* m_pMsgHandler;
  ACE_SOCK_Dgram* m_pUDPSock = nullptr;
  // m_pUDPSock's descriptor (invalid without a bound socket), kept here so
  // that the data path's sends and receives need not reach the socket
  // object, on a page of its own.
  ACE_HANDLE m_hUDPSock = ACE_INVALID_HANDLE;
  std::deque<RecentReliable> m_RecentReliable;
  std::map<std::string, CReliableMsgQueue*> m_ReliableQueues;
  std::list<CBacklogDataPacket*> m_DataBacklog;
  std::map<std::string, SliceRecords> m_Partials;  // source key -> records
  size_t m_PartialCount = 0;
  size_t m_PartialBytes = 0;
  size_t m_QueuedTotal = 0;  // messages in all reliable queues
  uint32_t m_NextSeq = 0;
  MsgTxErrorCallback m_pTxErrorFunc;
  void* m_pTxErrorUserData;
  void* CustomChannel = nullptr;  // never set in this system
  ACE_INET_Addr m_LastSender;
  // m_LastSender's own storage, asked of ACE once: it lies inside the member,
  // so it stays where it is for the socket's life (an assignment copies into
  // it). The receive path of every datagram then needs no call of ACE's
  // get_addr(), whose code is a page that nothing else of a wake touches.
  sockaddr* const m_pLastSenderStorage = static_cast<sockaddr*>(m_LastSender.ACE_INET_Addr::get_addr());
  uint16_t m_LastChannel = 0;
  int32_t m_LastSeq = 0;
  std::string m_RetransCursor;  // where an interrupted retransmission pass goes on
  // Every datagram is received into this one buffer (no allocation or
  // zero-fill per datagram); the receive path lends it out for the datagram.
  ReusedBuffer<CBiDirectionString> m_RxBuffer{kMaxDatagram};
};

#endif  // MESHWAVE_CMESSAGESOCK_H
