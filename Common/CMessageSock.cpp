/*
 * Carries text messages and data packets over one UDP socket. Every datagram starts with "STUN;",
 * a nine-digit sequence number and a type byte, each followed by ';', and ends with ';' and a NUL.
 * On the sending side, SendMessage adds the header and either sends at once or hands reliable
 * messages to a CReliableMsgQueue for their destination, keyed "channel:ip:port".
 * ReTransmitReliableMsg resends each queue's head at an adaptive interval until receivedAck takes
 * it out, and sendSlicedMessage cuts long texts into numbered slices. On the receiving side,
 * OnUDPReadable reads one datagram into a reused buffer, ProcessDatagram checks the framing,
 * ProcessValid acknowledges and filters duplicates, and receivedSlice reassembles slices within
 * bounds on count and bytes. Data packets go out once, and any further copies wait in a backlog
 * that ReTransDataPacket drains. All of these share the queues, the counters and the last sender.
 */
#include "CMessageSock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CCryptogram.h"
#include "DottedIPv4.h"
#include "Clock.h"
#include "EventHandler.h"
#include "NoCancel.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("MsgSock");

constexpr int64_t kUsPerMs = 1000;
constexpr int64_t kUsPerSec = 1000000;
// Sequence numbers run from 0 to kMaxSeq; message ids of slices are counted
// in the same circle.
constexpr int64_t kSeqCircle = static_cast<int64_t>(CMessageSock::kMaxSeq) + 1;

// Dotted text of an IPv4 socket address (a static-free helper for log lines
// and keys).
struct AddrText {
  char text[INET_ADDRSTRLEN];
  explicit AddrText(const ACE_INET_Addr& addr) {
    in_addr a;
    a.s_addr = htonl(addr.get_ip_address());
    // A failed conversion still leaves a NUL-terminated text for the log line or key.
    if (!inet_ntop(AF_INET, &a, text, sizeof(text))) std::strcpy(text, "0.0.0.0");
  }
  explicit AddrText(uint32_t hostOrderIp) {
    in_addr a;
    a.s_addr = htonl(hostOrderIp);
    if (!inet_ntop(AF_INET, &a, text, sizeof(text))) std::strcpy(text, "0.0.0.0");
  }
};

// Reads a decimal number of 1 to 9 digits from [p, end); false for anything else.
bool ParseDigits(const char* p, const char* end, int* out) {
  // At most 9 digits keeps the value below 10^9, so v never overflows an int. "12" gives 12; ""
  // and "1234567890" give false.
  int n = static_cast<int>(end - p);
  if (n < 1 || n > 9) return false;
  int v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  *out = v;
  return true;
}

// The IPv4 socket address of an address in network byte order and a port.
sockaddr_in SocketAddress(uint32_t netOrderAddr, uint16_t port) {
  // The address is stored as given, already in network order; only the port is converted.
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = netOrderAddr;
  return sin;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queued messages

CBacklogMessage::CBacklogMessage(uint32_t seq, const CBiDirectionBuffer& datagram, int maxCount, char type,
                                 IMsgCompletion* completion)
    : m_Seq(seq), m_pBuffer(nullptr), m_MaxCount(maxCount), m_Type(type), m_pCompletion(completion) {
  // A buffer of exactly the datagram's size: it is only ever sent again, and
  // thousands of copies may be waiting at once.
  const int len = datagram.getDataLen();
  // An empty datagram gets no buffer, so m_pBuffer stays null and callers that test HasBuffer drop
  // the message.
  if (len > 0) {
    m_pBuffer = new (std::nothrow) CBiDirectionBuffer(len);
    if (m_pBuffer && m_pBuffer->IsValid()) m_pBuffer->push_end(datagram.getData(), len);
  }
  // The last send is placed one second in the past, so elapsed-time checks see the message as
  // already waiting.
  m_LastSentUs = Clock::NowUs() - kUsPerSec;
  m_FirstSentUs = m_LastSentUs;
}

CBacklogMessage::~CBacklogMessage() {
  delete m_pBuffer;
  delete m_pCompletion;
}

CBacklogDataPacket::CBacklogDataPacket(const CBiDirectionBuffer& datagram, int maxCount, const char* ip,
                                       uint16_t port, uint16_t channel)
    : CBacklogMessage(0, datagram, maxCount, CMessageSock::DATA_PACKET, nullptr),
      m_Ip(ip && *ip ? ip : "0.0.0.0"),
      m_Port(port),
      m_Channel(channel) {
  // A data copy's gap between sends and its lifetime, both checked in ReTransDataPacket, are
  // measured from this time.
  m_CreatedUs = Clock::NowUs();
  m_FirstSentUs = m_CreatedUs;
  m_LastSentUs = m_CreatedUs;
}

CReliableMsgQueue::CReliableMsgQueue() { m_LastActivityUs = Clock::NowUs(); }

CReliableMsgQueue::~CReliableMsgQueue() { Clear(); }

bool CReliableMsgQueue::Add(CBacklogMessage* msg) {
  SeqNum_less less;
  auto pos = m_Messages.end();
  // The socket's own numbers arrive in the order they were drawn, so the
  // walk normally stops at once; a list cannot be corrupted by an order that
  // is not transitive across the whole circle of numbers.
  while (pos != m_Messages.begin()) {
    auto prev = std::prev(pos);
    if ((*prev)->m_Seq == msg->m_Seq) return false;
    if (!less(msg->m_Seq, (*prev)->m_Seq)) break;
    pos = prev;
  }
  // The backward walk stops at the first smaller number, so an equal number further forward would
  // go unseen; this scan refuses it as well. On false the caller still owns msg.
  for (auto it = m_Messages.begin(); it != pos; ++it)
    if ((*it)->m_Seq == msg->m_Seq) return false;
  m_Messages.insert(pos, msg);
  // m_pTotal points at the socket's count of queued messages, which every insert, take and clear
  // keeps in step.
  if (m_pTotal) ++*m_pTotal;
  return true;
}

// Linear search by number. The message leaves the queue, and the caller must delete it; null when
// the number is absent.
CBacklogMessage* CReliableMsgQueue::Take(uint32_t seq) {
  for (auto it = m_Messages.begin(); it != m_Messages.end(); ++it) {
    if ((*it)->m_Seq == seq) {
      CBacklogMessage* msg = *it;
      m_Messages.erase(it);
      if (m_pTotal) --*m_pTotal;
      return msg;
    }
  }
  return nullptr;
}

void CReliableMsgQueue::Clear() {
  // The shared total drops by the number of messages about to be deleted.
  if (m_pTotal) *m_pTotal -= m_Messages.size();
  for (CBacklogMessage* msg : m_Messages) delete msg;
  m_Messages.clear();
}

CSlicedMessage* CSlicedMessage::Create(int count) {
  // count is bounded by kMaxSliceCount before it sizes two allocations.
  if (count <= 0 || count > CMessageSock::kMaxSliceCount) return nullptr;
  CSlicedMessage* rec = new (std::nothrow) CSlicedMessage();
  if (!rec) return nullptr;
  rec->m_Count = count;
  rec->m_Flags = new (std::nothrow) char[count + 1];
  rec->m_Buffer = new (std::nothrow) char[rec->BufferSize()]();
  // If either allocation failed, deleting the record frees whichever one succeeded.
  if (!rec->m_Flags || !rec->m_Buffer) {
    delete rec;
    return nullptr;
  }
  // m_Flags is a text of one '0' or '1' per slice: count 3 gives "000". m_Total counts the whole
  // buffer less one until the last slice sets the real length.
  std::memset(rec->m_Flags, '0', count);
  rec->m_Flags[count] = '\0';
  rec->m_Total = static_cast<int32_t>(rec->BufferSize()) - 1;
  rec->m_CreatedUs = Clock::NowUs();
  return rec;
}

CSlicedMessage::~CSlicedMessage() {
  delete[] m_Flags;
  delete[] m_Buffer;
}

size_t CSlicedMessage::BufferSize() const {
  // Room for every slice at full size plus kHeaderLen spare bytes.
  return static_cast<size_t>(m_Count) * CMessageSock::kSliceSize + CMessageSock::kHeaderLen;
}

// ---------------------------------------------------------------------------
// Duplicate filter

namespace {
// One filter serves every socket in the process; ReliableAckMap hands it out.
CMessageSock::CReliableAckMap g_ReliableAckMap;
}

CMessageSock::CReliableAckMap& CMessageSock::ReliableAckMap() { return g_ReliableAckMap; }

CMessageSock::CReliableAckMap::~CReliableAckMap() { Clear(); }

// A text form, "seq_channel_ip_port"; IsDuplicate itself uses the binary Key.
std::string CMessageSock::CReliableAckMap::MakeKey(int32_t seq, uint16_t channel, const ACE_INET_Addr& from) {
  char key[64];
  AddrText ip(from);
  std::snprintf(key, sizeof(key), "%d_%d_%s_%d", seq, static_cast<int>(channel), ip.text,
                static_cast<int>(from.get_port_number()));
  return key;
}

// True for a key already recorded. Otherwise the key is recorded under the current time and the
// result is false. m_Seen answers lookups, and m_ByTime orders keys by arrival for expiry and
// eviction; each time entry lists its keys, and head marks those already forgotten.
bool CMessageSock::CReliableAckMap::IsDuplicate(int32_t seq, uint16_t channel, const ACE_INET_Addr& from) {
  const Key key{static_cast<uint32_t>(seq), from.get_ip_address(), from.get_port_number(), channel};
  if (m_Seen.find(key) != m_Seen.end()) return true;
  // A flood of distinct keys must not grow the filter without end: beyond
  // the limit the oldest keys are forgotten first.
  while (m_Seen.size() >= kDuplicateFilterMaxKeys && !m_ByTime.empty()) EvictOldest();
  const int64_t now = Clock::NowUs();
  // Arrivals come in time order, so the newest entry is nearly always the place.
  auto it = m_ByTime.end();
  // An entry for the same microsecond takes the key. A newer time is appended with a hint. A clock
  // set back falls to a plain emplace, which also finds an entry that already has that time.
  if (m_ByTime.empty() || std::prev(it)->first != now) {
    it = (m_ByTime.empty() || std::prev(it)->first < now) ? m_ByTime.emplace_hint(it, now, TimeEntry())
                                                          : m_ByTime.emplace(now, TimeEntry()).first;
  } else {
    --it;
  }
  it->second.keys.push_back(key);
  m_Seen.insert(key);
  return false;
}

void CMessageSock::CReliableAckMap::RemoveExpired() {
  // Whole entries older than kDuplicateWindowMs are dropped. Keys before head were already erased
  // from m_Seen by EvictOldest, so only the rest are erased here.
  const int64_t limit = Clock::NowUs() - kDuplicateWindowMs * kUsPerMs;
  while (!m_ByTime.empty() && m_ByTime.begin()->first < limit) {
    TimeEntry& entry = m_ByTime.begin()->second;
    for (size_t i = entry.head; i < entry.keys.size(); ++i) m_Seen.erase(entry.keys[i]);
    m_ByTime.erase(m_ByTime.begin());
  }
}

// Forgets one key, the oldest; the caller's loop ensures m_ByTime is not empty.
void CMessageSock::CReliableAckMap::EvictOldest() {
  auto it = m_ByTime.begin();
  TimeEntry& entry = it->second;
  if (entry.head < entry.keys.size()) m_Seen.erase(entry.keys[entry.head++]);
  if (entry.head >= entry.keys.size()) {
    m_ByTime.erase(it);
    return;
  }
  // The oldest entry may also be the newest one, still taking keys (a burst
  // within one clock tick): drop the forgotten keys from its front now and
  // then, or it would grow for as long as the burst lasts.
  if (entry.head >= 1024 && entry.head * 2 >= entry.keys.size()) {
    entry.keys.erase(entry.keys.begin(), entry.keys.begin() + static_cast<std::ptrdiff_t>(entry.head));
    entry.head = 0;
  }
}

// Counts forgotten keys before head as well, so the result can exceed m_Seen.size().
size_t CMessageSock::CReliableAckMap::StoredKeys() const {
  size_t n = 0;
  for (const auto& entry : m_ByTime) n += entry.second.keys.size();
  return n;
}

void CMessageSock::CReliableAckMap::Clear() {
  m_ByTime.clear();
  m_Seen.clear();
}

// ---------------------------------------------------------------------------
// Construction, the socket itself

CMessageSock::CMessageSock(uint16_t& port, EventHandler* eventHandler, MessageHandler* msgHandler,
                           MsgTxErrorCallback onTxError, void* userData)
    : m_pEventHandler(eventHandler),
      m_pMsgHandler(msgHandler),
      m_pTxErrorFunc(onTxError),
      m_pTxErrorUserData(userData) {
  s_cat.Get();
  CustomChannel = nullptr;
  // Starting from the clock rather than 0 gives a socket made later other numbers than an earlier
  // one, so the duplicate filters, keyed on number and sender, are less likely to take a new
  // message for an old one.
  m_NextSeq = static_cast<uint32_t>(Clock::NowMs()) % kSeqModulus;
  OpenSocket(port);
  // Set even when no socket could be bound; the send and receive paths test m_pUDPSock themselves.
  m_bValid = true;
}

CMessageSock::~CMessageSock() {
  VXLOG(s_cat.Get(), TRACE, "destruct CMessageSock\n");
  // Closing first removes the read handler, so no receive callback can run while the queues are
  // freed.
  CloseSocket();
  ClearReliableQueues();
  ClearDataBacklog();
  ClearPartials();
}

// Tries the requested port, then each higher one up to 60000, until one binds; port 0 is tried
// once. When 5000 is taken and 5001 is free, the caller's port becomes 5001. When nothing binds,
// m_Port is the last number tried.
void CMessageSock::OpenSocket(uint16_t& port) {
  m_pUDPSock = new (std::nothrow) ACE_SOCK_Dgram();
  if (!m_pUDPSock) {
    VXLOG(s_cat.Get(), ERROR, "Fatal error, failed to new ACE_SOCK_Dgram!\n");
    m_Port = port;
    return;
  }
  uint32_t tried = port;
  bool bound = false;
  for (;;) {
    ACE_INET_Addr local(static_cast<u_short>(tried), static_cast<ACE_UINT32>(INADDR_ANY));
    if (m_pUDPSock->open(local) == 0) {
      bound = true;
      break;
    }
    // Port 0 lets the system choose; when even that fails there is nothing
    // better to try.
    if (tried == 0 || tried > 59999) break;
    ++tried;
  }
  m_Port = static_cast<uint16_t>(tried);
  if (bound) {
    ACE_INET_Addr local;
    // When port 0 was requested, the system's choice is read back here.
    if (m_pUDPSock->get_local_addr(local) == 0) m_Port = local.get_port_number();
  }
  port = m_Port;
  m_hUDPSock = m_pUDPSock->get_handle();
  // An unbound socket has no descriptor; registering it would leave a record
  // in the event handler that could never be removed again.
  if (m_pEventHandler && m_hUDPSock != ACE_INVALID_HANDLE)
    m_pEventHandler->registerHandler(m_hUDPSock, &CMessageSock::OnUDPReadable, nullptr, this, EVENT_READ);
}

void CMessageSock::CloseSocket() {
  if (!m_pUDPSock) return;
  if (m_pEventHandler && m_hUDPSock != ACE_INVALID_HANDLE) m_pEventHandler->removeHandler(m_hUDPSock);
  m_pUDPSock->close();
  delete m_pUDPSock;
  m_pUDPSock = nullptr;
  m_hUDPSock = ACE_INVALID_HANDLE;
}

ACE_HANDLE CMessageSock::GetHandle() const { return m_hUDPSock; }

// Returns the port actually bound, which may differ from the one requested.
int CMessageSock::ReopenSocket(uint16_t port) {
  m_Port = port;
  CloseSocket();
  OpenSocket(port);
  return m_Port;
}

bool CMessageSock::ParseAddr(const char* ip, uint16_t port, ACE_INET_Addr* out) {
  // Numeric addresses only: a name lookup would block the event loop.
  if (!ip || !*ip) return false;
  in_addr a;
  if (inet_aton(ip, &a) == 0) return false;
  // ACE takes the address in host order, so the inet_aton result is converted back.
  out->set(static_cast<u_short>(port), static_cast<ACE_UINT32>(ntohl(a.s_addr)));
  return true;
}

std::string CMessageSock::DestKey(uint16_t channel, const char* ip, uint16_t port) {
  ACE_INET_Addr addr;
  // Parsing first makes every accepted spelling of an address yield the one dotted key the queues
  // are stored under.
  if (ParseAddr(ip, port, &addr)) return DestKey(channel, addr);
  char key[96];
  // An unparsable address still gets a key, with its text cut to 60 characters so it fits in key.
  std::snprintf(key, sizeof(key), "%d:%.60s:%d", static_cast<int>(channel), ip ? ip : "", static_cast<int>(port));
  return key;
}

std::string CMessageSock::DestKey(uint16_t channel, const ACE_INET_Addr& addr) {
  char key[50];
  AddrText ip(addr);
  std::snprintf(key, sizeof(key), "%d:%s:%d", static_cast<int>(channel), ip.text,
                static_cast<int>(addr.get_port_number()));
  return key;
}

uint32_t CMessageSock::getNextSeq() {
  // Returns the current number and moves on, from kMaxSeq back to 0.
  uint32_t seq = m_NextSeq;
  m_NextSeq = (seq >= kMaxSeq) ? 0 : seq + 1;
  return seq;
}

int CMessageSock::sendTo(const void* data, int len, const ACE_INET_Addr& to) {
  return sendTo(data, len, SocketAddress(htonl(to.get_ip_address()), to.get_port_number()));
}

// Returns 0 when the whole datagram went out, -1 otherwise; a partial send counts as a failure.
int CMessageSock::sendTo(const void* data, int len, const sockaddr_in& to) {
  if (!data || len <= 0) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "sendTo");
    return -1;
  }
  if (!m_pUDPSock) return -1;
  // Try without waiting first; only a full socket buffer costs the time-out.
  ssize_t sent = nocancel::SendTo(m_hUDPSock, data, static_cast<size_t>(len), MSG_DONTWAIT,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  // Only a full socket buffer leads to the second, blocking send, bounded by kSendTimeoutMs.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    ACE_Time_Value timeout(0, kSendTimeoutMs * 1000);
    const ACE_INET_Addr addr(&to, sizeof(to));
    sent = m_pUDPSock->send(data, static_cast<size_t>(len), addr, 0, &timeout);
  }
  if (sent != len) {
    int err = errno;
    VXLOG(s_cat.Get(), ERROR, "ACE_SOCK_Dgram::send failed, error: %d\n", err);
    return -1;
  }
  return 0;
}

bool CMessageSock::SubnetRefuses(const char* ip) const {
  if (!ip || !m_pMsgHandler) return false;
  IMessageSockOwner* owner = m_pMsgHandler->GetOwner();
  if (!owner) return false;
  uint32_t ownIp = 0, mask = 0;
  owner->GetVirtualSubnet(&ownIp, &mask);
  if (mask == 0) return false;
  uint32_t dest = inet_addr(ip);
  return ((dest ^ ownIp) & mask) == 0;
}

// ---------------------------------------------------------------------------
// Sending

int CMessageSock::SendMessage(CBiDirectionBuffer* buf, char type, const char* ip, uint16_t port,
                              uint16_t channel, int retries, IMsgCompletion* completion) {
  // The completion object is the socket's from here on, queued or not.
  if (!m_pUDPSock || SubnetRefuses(ip) || (type != RELIABLE_MSG && type != UNRELIABLE_MSG && type != ACK_MSG)) {
    delete completion;
    return -1;
  }
  ACE_INET_Addr dest;
  if (!buf || !buf->IsValid() || !ParseAddr(ip, port, &dest)) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "SendMessage");
    delete completion;
    return -1;
  }
  // A text longer than one slice goes the sliced path, which writes its own header per slice and
  // takes no completion.
  if (buf->getDataLen() > kSliceSize) {
    delete completion;
    return sendSlicedMessage(ip, port, channel, buf, type, retries);
  }
  uint32_t seq = getNextSeq();
  char header[kHeaderLen + 8];
  // "%.9d" pads to nine digits, so seq 42 gives "STUN;000000042;<type>;". ProcessValid later reads
  // these fields by position: digits at 5..13, the type at 15. The array leaves room for
  // snprintf's NUL.
  std::snprintf(header, sizeof(header), "STUN;%.9d;%c;", static_cast<int>(seq), type);
  int before = buf->getDataLen();
  buf->push_begin(header, kHeaderLen);
  // push_begin reports no failure, so the length shows whether the header fit.
  if (buf->getDataLen() != before + kHeaderLen) {
    // No head room left for the header: nothing sensible can be sent.
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "SendMessage");
    delete completion;
    return -1;
  }
  // A buffer filled to its capacity takes no NUL; receivers accept a datagram
  // that ends in ';' without it.
  buf->push_end(static_cast<unsigned char>(0));
  // A reliable message returns its sequence number; the other types return sendTo's 0 or -1.
  if (type == RELIABLE_MSG) return sendReliableMessage(ip, port, channel, seq, buf, type, retries, completion);
  delete completion;
  return sendTo(buf->getData(), buf->getDataLen(), dest);
}

// Returns the queue for the destination and channel, creating it when absent. At kMaxDestinations,
// empty queues are freed to make room, and the message is refused when none is empty. A new queue
// starts at the initial interval and counts into m_QueuedTotal.
CReliableMsgQueue* CMessageSock::FindOrCreateQueue(const ACE_INET_Addr& dest, uint16_t channel, int64_t nowUs) {
  std::string key = DestKey(channel, dest);
  auto it = m_ReliableQueues.find(key);
  if (it != m_ReliableQueues.end()) return it->second;
  // An empty queue holds nothing but its interval, so those go first.
  if (m_ReliableQueues.size() >= kMaxDestinations && DropEmptyQueues() == 0) {
    VXLOG(s_cat.Get(), WARN, "Too many destinations, message to %s refused\n", key.c_str());
    return nullptr;
  }
  CReliableMsgQueue* q = new (std::nothrow) CReliableMsgQueue();
  if (!q) {
    VXLOG(s_cat.Get(), FATAL, "Create CBacklogMessage object failed in CMessageSock::sendReliableMessage\n");
    return nullptr;
  }
  q->m_Interval = CReliableMsgQueue::kInitialIntervalMs;
  q->m_LastActivityUs = nowUs;
  q->m_Dest = dest;
  q->m_pTotal = &m_QueuedTotal;
  m_ReliableQueues.emplace(std::move(key), q);
  return q;
}

size_t CMessageSock::DropEmptyQueues() {
  size_t dropped = 0;
  for (auto it = m_ReliableQueues.begin(); it != m_ReliableQueues.end();) {
    if (it->second->empty()) {
      delete it->second;
      it = m_ReliableQueues.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

void CMessageSock::SendQueued(CBacklogMessage* msg, const ACE_INET_Addr& to, int64_t nowUs) {
  // The first send stamps m_FirstSentUs, from which receivedAck measures the response time; a
  // failed send still counts.
  if (msg->m_SentCount == 0) msg->m_FirstSentUs = nowUs;
  msg->m_LastSentUs = nowUs;
  if (msg->HasBuffer()) sendTo(msg->m_pBuffer->getData(), msg->m_pBuffer->getDataLen(), to);
  ++msg->m_SentCount;
}

// Returns the sequence number when the message was queued, sent once, or dropped because the
// destination's queue is over kMaxQueuedPerDest; -1 on bad input, a refused queue or lack of
// memory.
int CMessageSock::sendReliableMessage(const char* ip, uint16_t port, uint16_t channel, uint32_t seq,
                                      CBiDirectionBuffer* datagram, char type, int retries,
                                      IMsgCompletion* completion) {
  ACE_INET_Addr dest;
  if (!ip || !*ip || !datagram || datagram->getDataLen() <= 0 || !ParseAddr(ip, port, &dest)) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "sendReliableMessage");
    delete completion;
    return -1;
  }
  VXLOG(s_cat.Get(), TRACE, "Now send reliable message: %s [%u -> %s:%u]\n",
        reinterpret_cast<const char*>(datagram->getData()), static_cast<unsigned>(channel), ip,
        static_cast<unsigned>(port));
  int64_t now = Clock::NowUs();
  CReliableMsgQueue* q = FindOrCreateQueue(dest, channel, now);
  if (!q) {
    delete completion;
    return -1;
  }
  size_t size = q->size();
  if (size > static_cast<size_t>(kMaxQueuedPerDest)) {
    delete completion;
    return static_cast<int>(seq);
  }
  int maxCount = (type == RELIABLE_MSG) ? retries : 1;
  // With fewer than two tries no queue is needed: one direct send.
  if (maxCount < 2) {
    delete completion;
    sendTo(datagram->getData(), datagram->getDataLen(), dest);
    return static_cast<int>(seq);
  }
  if (m_QueuedTotal >= kMaxQueuedTotal) {
    VXLOG(s_cat.Get(), WARN, "Too many queued messages, message to %s:%u refused\n", ip,
          static_cast<unsigned>(port));
    delete completion;
    return -1;
  }
  CBacklogMessage* msg = new (std::nothrow) CBacklogMessage(seq, *datagram, maxCount, RELIABLE_MSG, completion);
  if (!msg || !msg->HasBuffer()) {
    VXLOG(s_cat.Get(), FATAL, "Create CBacklogMessage object failed in CMessageSock::sendReliableMessage\n");
    // The constructor took the completion, so deleting msg frees it; without msg the completion is
    // still this function's.
    if (msg)
      delete msg;
    else
      delete completion;
    return -1;
  }
  // Only the head of an empty queue is sent at once. Later messages wait until an ack lets
  // receivedAck send them, or a retransmission pass reaches them, which keeps the order.
  if (size == 0) SendQueued(msg, dest, now);
  if (!q->Add(msg)) {
    delete msg;
    return -1;
  }
  q->m_LastActivityUs = now;
  return static_cast<int>(seq);
}

int CMessageSock::sendSlicedMessage(const char* ip, uint16_t port, uint16_t channel, CBiDirectionBuffer* text,
                                    char type, int retries) {
  ACE_INET_Addr dest;
  if (!ip || !*ip || !text || text->getDataLen() <= 0 || !ParseAddr(ip, port, &dest)) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "sendSlicedMessage");
    return -1;
  }
  VXLOG(s_cat.Get(), TRACE, "Now send sliced msg [%u -> %s:%u]\n", static_cast<unsigned>(channel), ip,
        static_cast<unsigned>(port));
  int64_t start = Clock::NowUs();
  CReliableMsgQueue* q = FindOrCreateQueue(dest, channel, start);
  if (!q || q->size() > static_cast<size_t>(kMaxQueuedPerDest)) return -1;
  int maxCount = (type == RELIABLE_MSG) ? retries : 1;
  if (maxCount < 1) return -1;

  const unsigned char* src = text->getData();
  int len = text->getDataLen();
  // Rounds up: a text of 2.5 slices makes 3.
  unsigned count = static_cast<unsigned>((len + kSliceSize - 1) / kSliceSize);
  // All slices that will wait in the queue must fit, or none is sent.
  size_t toQueue = maxCount >= 2 ? count : (count > static_cast<unsigned>(kImmediateSlices) ? count - kImmediateSlices : 0);
  if (m_QueuedTotal + toQueue > kMaxQueuedTotal) {
    VXLOG(s_cat.Get(), WARN, "Too many queued messages, message to %s:%u refused\n", ip,
          static_cast<unsigned>(port));
    return -1;
  }
  int lastSeq = -1;
  for (unsigned index = 0; index < count; ++index) {
    int offset = static_cast<int>(index) * kSliceSize;
    int chunk = std::min(kSliceSize, len - offset);
    // Each slice gets its own buffer: "STUN;<seq>;<sliced type>;<index>;<count>;", the bytes, then
    // ';' and a NUL. getSlicedParas reads index and count back from this.
    CBiDirectionBuffer slice(src + offset, chunk);
    uint32_t seq = getNextSeq();
    char header[64];
    int headerLen =
        std::snprintf(header, sizeof(header), "STUN;%.9d;%c;%u;%u;", static_cast<int>(seq), SLICED_MSG, index, count);
    slice.push_begin(header, headerLen);
    slice.push_end(static_cast<unsigned char>(';'));
    slice.push_end(static_cast<unsigned char>(0));

    bool sentNow = false;
    const bool immediate = index < static_cast<unsigned>(kImmediateSlices);
    if (immediate) sentNow = sendTo(slice.getData(), slice.getDataLen(), dest) == 0;
    // A slice of an unreliable message whose send failed gets one more try
    // from the queue, but no place was kept for it above: it waits only where
    // the slices still to come keep theirs. Towards an unreachable address
    // every such send fails, and a flood of relayed packets must not carry
    // the queues past their bound.
    const bool unsentWithoutPlace = immediate && !sentNow && maxCount < 2;
    if (unsentWithoutPlace && m_QueuedTotal + toQueue >= kMaxQueuedTotal) {
      VXLOG(s_cat.Get(), WARN, "Too many queued messages, slice to %s:%u dropped\n", ip,
            static_cast<unsigned>(port));
    } else if (!sentNow || maxCount >= 2) {
      CBacklogMessage* msg = new (std::nothrow) CBacklogMessage(seq, slice, maxCount, type, nullptr);
      if (!msg || !msg->HasBuffer()) {
        VXLOG(s_cat.Get(), ERROR, "Create CBacklogMessage object failed in CMessageSock::sendReliableMessage\n");
        delete msg;
        return -1;
      }
      msg->m_FirstSentUs = start;
      msg->m_LastSentUs = start;
      // A slice sent above counts as sent once; the others wait for their first send from the
      // queue.
      msg->m_SentCount = sentNow ? 1 : 0;
      // A refused Add (its number already queued) drops only this slice. The function returns the
      // last slice's number.
      if (!q->Add(msg)) {
        delete msg;
      } else {
        q->m_LastActivityUs = start;
      }
    }
    lastSeq = static_cast<int>(seq);
  }
  return lastSeq;
}

void CMessageSock::SendDataPacket(CBiDirectionBuffer* datagram, const char* ip, uint16_t port, uint16_t channel,
                                  int copies) {
  if (!m_pUDPSock || !ip || !*ip) return;
  in_addr a;
  const bool sendable = inet_aton(ip, &a) != 0;  // numeric only, as ParseAddr
  SendDataPacketTo(datagram, sendable, sendable ? a.s_addr : 0, ip, port, channel, copies);
}

void CMessageSock::SendDataPacket(CBiDirectionBuffer* datagram, const DottedIPv4& ip, uint16_t port,
                                  uint16_t channel, int copies) {
  if (!m_pUDPSock || ip.empty()) return;
  SendDataPacketTo(datagram, ip.Sendable(), ip.NetAddr(), ip.c_str(), port, channel, copies);
}

// The first copy goes out at once, and copies - 1 more wait in the backlog: copies 3 means one now
// and two later.
void CMessageSock::SendDataPacketTo(CBiDirectionBuffer* datagram, bool sendable, uint32_t netAddr,
                                    const char* ip, uint16_t port, uint16_t channel, int copies) {
  if (!datagram || datagram->getDataLen() <= 0 || !sendable) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "SendDataPacket");
    return;
  }
  sendTo(datagram->getData(), datagram->getDataLen(), SocketAddress(netAddr, port));
  if (copies > 1) {
    CBacklogDataPacket* copy = new (std::nothrow) CBacklogDataPacket(*datagram, copies - 1, ip, port, channel);
    if (!copy || !copy->HasBuffer()) {
      delete copy;
      return;
    }
    copy->m_Addr.set(port, static_cast<ACE_UINT32>(ntohl(netAddr)));
    m_DataBacklog.push_back(copy);
  }
}

// Returns 1 when kPassBudgetMs ran out, leaving the rest for the next call, and 0 otherwise.
// Copies go out at most once per kDataCopyGapMs and are dropped when all have been sent or the
// packet is kDataCopyLifeMs old.
int CMessageSock::ReTransDataPacket() {
  VXLOG(s_cat.Get(), TRACE, "ReTransDataPacket size[%d]\n", static_cast<int>(m_DataBacklog.size()));
  int64_t start = Clock::NowUs();
  for (auto it = m_DataBacklog.begin(); it != m_DataBacklog.end();) {
    int64_t now = Clock::NowUs();
    if (now - start >= kPassBudgetMs * kUsPerMs) return 1;
    CBacklogDataPacket* p = *it;
    if (p->m_SentCount < p->m_MaxCount && now - p->m_LastSentUs > kDataCopyGapMs * kUsPerMs) {
      if (now - p->m_CreatedUs >= kDataCopyLifeMs * kUsPerMs) {
        delete p;
        it = m_DataBacklog.erase(it);
        continue;
      }
      // Never wait here: a copy that does not fit in the socket buffer now
      // is of no use later either.
      if (m_pUDPSock && p->HasBuffer())
        m_pUDPSock->send(p->m_pBuffer->getData(), static_cast<size_t>(p->m_pBuffer->getDataLen()), p->m_Addr,
                         MSG_DONTWAIT);
      ++p->m_SentCount;
      p->m_LastSentUs = now;
    }
    if (p->m_SentCount >= p->m_MaxCount) {
      delete p;
      it = m_DataBacklog.erase(it);
      continue;
    }
    ++it;
  }
  return 0;
}

void CMessageSock::ClearDataBacklog() {
  for (CBacklogDataPacket* p : m_DataBacklog) delete p;
  m_DataBacklog.clear();
}

std::string CMessageSock::DataPacketPrefix(const char* userName) {
  // Data packets carry sequence number 0; the header is followed by the user name and ';'.
  std::string prefix = "STUN;000000000;D;";
  if (userName != nullptr) prefix += userName;
  prefix += ';';
  return prefix;
}

int CMessageSock::BuildDataPacket(CBiDirectionBuffer* frame, const char* userName, StunNode* peer, bool encrypt) {
  if (!userName || !*userName) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "BuildDataPacket");
    return -1;
  }
  return BuildDataPacket(frame, DataPacketPrefix(userName), peer, encrypt);
}

// Wraps the frame as prefix, "<kind>;<n>;", the frame, then ';' and a NUL. n is the plain length
// before encryption, so a receiver can cut off the zero padding. The prefix must be longer than
// the bare header, so it carries a name. Returns -1 when there is no room, leaving the frame as
// before for most failures.
int CMessageSock::BuildDataPacket(CBiDirectionBuffer* frame, std::string_view prefix, StunNode* peer, bool encrypt) {
  if (!frame || !frame->IsValid() || prefix.size() <= static_cast<size_t>(kHeaderLen)) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "BuildDataPacket");
    return -1;
  }
  const int n = frame->getDataLen();
  char kind = 'P';
  CCryptogram* crypt = (encrypt && peer) ? peer->pCrypt : nullptr;
  if (crypt && crypt->Agreed()) {
    // The key-check bytes lead the cipher text, the first one in front.
    if (frame->getHeadRoom() < 2) return -1;
    frame->push_begin(crypt->m_KeyCheck[1]);
    frame->push_begin(crypt->m_KeyCheck[0]);
    if (crypt->EncryptMsg(frame) != 0) {
      // EncryptMsg left the buffer unchanged, so dropping the two key-check bytes restores the
      // frame as given.
      frame->push_begin_index(2);
      return -1;
    }
    kind = 'E';
  }

  // "<kind>;<n>;" written back to front, so no formatting call is needed.
  char fields[16];
  // Digits are written from the end: n 305 with kind 'E' gives "E;305;", six bytes.
  char* p = fields + sizeof(fields);
  *--p = ';';
  unsigned v = static_cast<unsigned>(n);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  *--p = ';';
  *--p = kind;
  const int fieldsLen = static_cast<int>(fields + sizeof(fields) - p);
  const int prefixLen = static_cast<int>(prefix.size());
  if (frame->getHeadRoom() < fieldsLen + prefixLen || frame->getTailRoom() < 2) {
    VXLOG(s_cat.Get(), WARN, "No room for the data packet around a frame of %d bytes\n", n);
    return -1;
  }
  frame->push_begin(p, fieldsLen);
  frame->push_begin(prefix.data(), prefixLen);
  // On the stack, not in read-only data: a page fewer for the frame's wake.
  const unsigned char trailer[2] = {';', 0};
  frame->push_end(trailer, 2);
  return 0;
}

// ---------------------------------------------------------------------------
// Acknowledgements and retransmission

int CMessageSock::receivedAck(const ACE_INET_Addr& from, uint16_t channel, uint32_t seq) {
  std::string key = DestKey(channel, from);
  VXLOG(s_cat.Get(), TRACE, "Now in receivedAck for %u, key[%s]\n", seq, key.c_str());
  auto qit = m_ReliableQueues.find(key);
  // 0 for an unknown queue or a number already taken, such as a repeated ack; 1 when a message was
  // acknowledged.
  if (qit == m_ReliableQueues.end()) return 0;
  CBacklogMessage* msg = qit->second->Take(seq);
  if (!msg) return 0;
  int64_t firstSent = msg->m_FirstSentUs;
  IMsgCompletion* completion = msg->m_pCompletion;
  msg->m_pCompletion = nullptr;
  delete msg;
  if (completion) {
    completion->OnAcknowledged();
    delete completion;
  }
  // The notification may have changed the queues; look the queue up again.
  qit = m_ReliableQueues.find(key);
  if (qit == m_ReliableQueues.end()) return 1;
  CReliableMsgQueue* q = qit->second;
  int64_t now = Clock::NowUs();
  int64_t response = (now - firstSent) / kUsPerMs;
  if (response < 0) response = 0;  // the wall clock was set back
  // The new interval is (2 × old + response) / 3: an old interval of 300 ms and a response of 120
  // ms give 240 ms, capped at kMaxIntervalMs.
  int64_t interval = (6 * static_cast<int64_t>(q->m_Interval) + 3 * response) / 9;
  q->m_Interval = static_cast<int32_t>(std::min<int64_t>(interval, kMaxIntervalMs));

  // Up to two messages that were never sent follow now instead of waiting for the retransmission
  // pass; the first message already sent stops the walk.
  int followUps = 0;
  for (CBacklogMessage* next : q->m_Messages) {
    if (followUps >= 2 || next->m_SentCount > 0 || !next->HasBuffer()) break;
    next->m_FirstSentUs = now;
    SendQueued(next, q->m_Dest, now);
    ++followUps;
  }
  return 1;
}

// Returns false only when the pass ran past kPassBudgetMs; the caller then stops and remembers
// this key.
bool CMessageSock::RetransmitQueue(const std::string& key, CReliableMsgQueue* q, int64_t passStartUs) {
  size_t colon = key.find(':');
  // The part before the colon is the channel, as DestKey writes it.
  if (colon == std::string::npos) {
    VXLOG(s_cat.Get(), ERROR, "Key is invalid, [%s]", key.c_str());
    return true;
  }
  VXLOG(s_cat.Get(), TRACE, "Checking queue, size[%d], [%u -> %s]\n", static_cast<int>(q->size()),
        static_cast<unsigned>(std::strtoul(key.c_str(), nullptr, 10)), key.c_str() + colon + 1);
  if (q->empty()) {
    // An empty queue is deleted only after kIdleQueueMs without activity. The caller finds its
    // next key by value, so erasing here is harmless.
    if (passStartUs - q->m_LastActivityUs > kIdleQueueMs * kUsPerMs) {
      m_ReliableQueues.erase(key);
      delete q;
    }
    return true;
  }
  for (;;) {
    int64_t now = Clock::NowUs();
    if (now - passStartUs > kPassBudgetMs * kUsPerMs) {
      VXLOG(s_cat.Get(), WARN, "In ReTransmitReliableMsg, DWELL time too long\n");
      return false;
    }
    CBacklogMessage* head = q->Head();
    // A head sent more than kSentCountIntervalReset times falls back to the initial interval
    // instead of staying at a long one.
    if (head->m_SentCount > kSentCountIntervalReset) q->m_Interval = CReliableMsgQueue::kInitialIntervalMs;
    int64_t sinceLast = (now - head->m_LastSentUs) / kUsPerMs;
    // A clock set back must not hold a message back until it catches up.
    if (now < head->m_LastSentUs || sinceLast > q->m_Interval) {
      q->m_LastActivityUs = now;
      if (head->m_SentCount < head->m_MaxCount) SendQueued(head, q->m_Dest, now);
    }
    // The head still has tries left: it waits for its ack, and the messages behind it wait as
    // well.
    if (head->m_SentCount < head->m_MaxCount) return true;

    if (head->m_Type == RELIABLE_MSG || head->m_Type == SLICED_MSG) {
      VXLOG(s_cat.Get(), TRACE, "ReTransmitReliableMsg failed msg:%s\n",
            head->HasBuffer() ? reinterpret_cast<const char*>(head->m_pBuffer->getData()) : "");
      // The destination is given up. The queue leaves the table before the
      // client hears of it, so whatever the client sends from the callback
      // starts a fresh queue instead of being dropped with this one.
      m_ReliableQueues.erase(key);
      ACE_INET_Addr dest = q->m_Dest;
      delete q;
      if (m_pTxErrorFunc) m_pTxErrorFunc(m_pTxErrorUserData, dest);
      return true;
    }
    // A queued slice of an unreliable message has had its one send; only it
    // is done, and the next one in the queue may go out in this pass.
    q->Take(head->m_Seq);
    delete head;
    if (q->empty()) return true;
  }
}

int CMessageSock::ReTransmitReliableMsg() {
  int64_t start = Clock::NowUs();
  VXLOG(s_cat.Get(), INFO, "ReTransmitReliableMsg, Num of dest: %d.\n", static_cast<int>(m_ReliableQueues.size()));
  // A pass that stopped early goes on next time with the queue where it
  // stopped, so the queues late in key order are served as well.
  const std::string cursor = m_RetransCursor;
  m_RetransCursor.clear();
  // Round 0 runs from the cursor to the end, and round 1 from the start up to the cursor, so each
  // queue is visited once.
  for (int round = 0; round < 2; ++round) {
    if (round == 1 && cursor.empty()) break;
    auto it = (round == 0) ? m_ReliableQueues.lower_bound(cursor) : m_ReliableQueues.begin();
    while (it != m_ReliableQueues.end() && (round == 0 || it->first < cursor)) {
      const std::string key = it->first;
      if (!RetransmitQueue(key, it->second, start)) {
        m_RetransCursor = key;
        return 1;
      }
      // Found again by value, because the queue may have been erased and the error callback may
      // have changed the table.
      it = m_ReliableQueues.upper_bound(key);
    }
  }
  VXLOG(s_cat.Get(), TRACE, "CheckandDumpCachedMsg \n");
  // Partial messages are tidied only after a pass that visited every queue.
  CheckandDumpCachedMsg();
  return 0;
}

void CMessageSock::ClearReliableQueues() {
  for (auto& entry : m_ReliableQueues) delete entry.second;
  m_ReliableQueues.clear();
  m_RetransCursor.clear();
}

void CMessageSock::DropPendingMessages(const char* ip, uint16_t port) {
  // Channel 0 only, matching the keys the receive path uses.
  auto it = m_ReliableQueues.find(DestKey(0, ip, port));
  if (it == m_ReliableQueues.end()) return;
  delete it->second;
  m_ReliableQueues.erase(it);
}

bool CMessageSock::HasPendingMessages(const char* dest) const {
  if (!dest) return false;
  // dest must be "ip:port" as DestKey writes it; only channel 0 is looked up.
  return m_ReliableQueues.find(std::string("0:") + dest) != m_ReliableQueues.end();
}

const CReliableMsgQueue* CMessageSock::FindQueue(const char* ip, uint16_t port) const {
  auto it = m_ReliableQueues.find(DestKey(0, ip, port));
  return it == m_ReliableQueues.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Receive path

int CMessageSock::OnUDPReadable(int, void* arg) {
  CMessageSock* self = static_cast<CMessageSock*>(arg);
  if (!self) {
    VXLOG(s_cat.Get(), ERROR, "Warning Invalid pCMessageSock!\n");
    return 0;
  }
  if (!self->m_pUDPSock) {
    VXLOG(s_cat.Get(), ERROR, "Warning Invalid pTmpUDPSock!\n");
    return 0;
  }
  ReusedBuffer<CBiDirectionString>* rx = &self->m_RxBuffer;
  if (!rx->getBuffer()) {
    VXLOG(s_cat.Get(), ERROR, "Error pUDPRxBiDirectBuf->getBuffer returns NULL!\n");
    return 0;
  }
  // The reused buffer is emptied before each receive.
  rx->Rewind();
  self->m_LastChannel = 0;
  // Never block the loop: a spurious wake-up simply finds nothing, and the
  // last sender stays as it was (a failed receive writes no address). The
  // sender is received straight into the last sender, not copied there.
  ssize_t n = self->ReceiveFromSocket(rx->getBuffer(), kMaxDatagram);
  // Nothing was waiting, or the receive failed; either way there is nothing to process.
  if (n <= 0) return 0;
  // The buffer is not cleared between datagrams: end this one's bytes as a
  // fresh buffer would (the tail guard leaves room for this byte).
  rx->getBuffer()[n] = 0;
  self->ProcessDatagram(rx, static_cast<int>(n), self->m_LastSender);
  return 0;
}

ssize_t CMessageSock::ReceiveFromSocket(unsigned char* buf, size_t size) {
  // What ACE_SOCK_Dgram::recv does, into the address's storage as kept at
  // construction (see m_pLastSenderStorage).
  sockaddr* sender = m_pLastSenderStorage;
  // The storage's capacity goes in, and the kernel writes back the length it filled.
  socklen_t senderLen = static_cast<socklen_t>(m_LastSender.get_size());
  const ssize_t n = nocancel::RecvFrom(m_hUDPSock, buf, size, MSG_DONTWAIT, sender, &senderLen);
  m_LastSender.set_size(static_cast<int>(senderLen));
  m_LastSender.set_type(sender->sa_family);
  return n;
}

void CMessageSock::ProcessDatagram(CBiDirectionString* rx, int n, const ACE_INET_Addr& from) {
  if (!rx) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "ProcessDatagram");
    return;
  }
  unsigned char* d = rx->getBuffer();
  // rx must still be empty: the bytes lie in its raw buffer and only become data in ProcessValid.
  if (!d || n <= 0 || n > kMaxDatagram || rx->getDataLen() != 0) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "ProcessDatagram");
    rx->Release();
    return;
  }
  // OnUDPReadable passes m_LastSender itself, which needs no copy.
  if (&from != &m_LastSender) m_LastSender = from;
  m_LastChannel = 0;
  VXLOG(s_cat.Get(), TRACE, "receive from %s:%d\n", AddrText(from).text, static_cast<int>(from.get_port_number()));

  // A sender that left out the final NUL is tolerated. The receive buffer
  // keeps 4 spare bytes behind its capacity, so d[2000] is still inside it.
  if (d[n - 1] == ';') d[n++] = 0;

  bool valid = false;
  // Sixteen bytes cannot hold the header plus its ';' and NUL.
  if (n <= 16) {
    VXLOG(s_cat.Get(), WARN, "Warning Packet not long enough!\n");
  } else if (d[4] != ';') {
    VXLOG(s_cat.Get(), WARN, "Warning dataBuf[end]!=;, its value:%c(%.2X)\n", d[4], d[4]);
  } else {
    // Ends the text after "STUN", so the warning below prints only those four bytes.
    d[4] = 0;
    if (std::memcmp(d, "STUN", 4) != 0) {
      VXLOG(s_cat.Get(), WARN, "Warning Packet with wrong header:%s\n", reinterpret_cast<const char*>(d));
    } else if (d[n - 1] != 0) {
      VXLOG(s_cat.Get(), WARN, "Warning dataBuf[DataLen-1] is not %.2X(%.2X)!\n", 0, d[n - 1]);
    } else if (d[n - 2] != ';') {
      VXLOG(s_cat.Get(), WARN, "Warning dataBuf[DataLen-2] is not %c(%c ==> %.2X)!\n", ';', d[n - 2], d[n - 2]);
    } else {
      valid = true;
    }
  }
  if (!valid) {
    VXLOG(s_cat.Get(), TRACE, "Is not a valid stun packet! [%s]\n", "CustomChannel not valid");
    rx->Release();
    return;
  }
  ProcessValid(rx, n);
}

void CMessageSock::ProcessValid(CBiDirectionString* rx, int n) {
  // Marks the n received bytes as the buffer's data.
  if (rx->push_end_index(n) != 0) {
    VXLOG(s_cat.Get(), ERROR, "pUDPRxBiDirectBuf->push_end_index failed!\n");
    rx->Release();
    return;
  }
  char* d = reinterpret_cast<char*>(rx->getData());
  // The type counts only when followed by ';' at 16; otherwise it is 0 and the switch ignores the
  // message.
  char type = (d[16] == ';') ? d[15] : 0;

  if (type == DATA_PACKET) {
    IMessageSockOwner* owner = m_pMsgHandler ? m_pMsgHandler->GetOwner() : nullptr;
    // The header is stripped, so the owner sees the packet from the user name on.
    if (!owner || rx->push_begin_index(kHeaderLen) != 0) {
      rx->Release();
      return;
    }
    // The sender as it stands: nothing the owner does with a data packet
    // receives another datagram.
    owner->RecvData(rx, m_LastSender);  // the owner releases it
    return;
  }
  // Messages may lead to sends and callbacks of every kind: they get a copy.
  const ACE_INET_Addr from = m_LastSender;

  // Nine digits at 5..13 and a ';' at 14; the largest value, 999999999, fits in 32 bits.
  bool digits = d[14] == ';';
  for (int i = 5; digits && i <= 13; ++i) digits = d[i] >= '0' && d[i] <= '9';
  if (!digits) {
    VXLOG(s_cat.Get(), DEBUG, "Invalid sequence number!\n");
    rx->Release();
    return;
  }
  d[14] = 0;
  uint32_t seq = 0;
  for (int i = 5; i <= 13; ++i) seq = seq * 10 + static_cast<uint32_t>(d[i] - '0');
  m_LastSeq = static_cast<int32_t>(seq);

  switch (type) {
    case ACK_MSG:
      receivedAck(from, 0, seq);
      if (m_pMsgHandler) m_pMsgHandler->onAck(from, seq);
      break;
    case RELIABLE_MSG: {
      // The ack goes out even for a duplicate, since the peer may have lost the earlier ack and is
      // retransmitting.
      SendAck(seq, from);
      if (ReliableAckMap().IsDuplicate(static_cast<int32_t>(seq), 0, from)) break;
      ReliableAckMap().RemoveExpired();
      const RecentReliable key{from.get_ip_address(), from.get_port_number(), 0, seq};
      // A second, per-socket check behind the shared filter's time window; the key is added only
      // after delivery.
      if (IsRecent(key)) break;
      DeliverText(d + kHeaderLen, n - kHeaderLen);
      AddRecent(key);
      break;
    }
    case SLICED_MSG: {
      SendAck(seq, from);
      if (ReliableAckMap().IsDuplicate(static_cast<int32_t>(seq), 0, from)) break;
      ReliableAckMap().RemoveExpired();
      int index = 0, count = 0, paramsLen = 0;
      if (getSlicedParas(d, n, &index, &count, &paramsLen) == 0)
        receivedSlice(from, 0, seq, index, count, d + kHeaderLen + paramsLen, n - kHeaderLen - paramsLen);
      break;
    }
    case UNRELIABLE_MSG:
      DeliverText(d + kHeaderLen, n - kHeaderLen);
      break;
    default:
      break;
  }
  rx->Release();
}

void CMessageSock::DeliverText(char* text, int len) {
  if (m_pMsgHandler) m_pMsgHandler->handle(text, len);
}

void CMessageSock::SendAck(uint32_t seq, const ACE_INET_Addr& to) {
  char ack[21];
  // "STUN;<nine digits>;<ack type>;" plus snprintf's NUL fits in 21 bytes; kAckLen bytes are sent.
  std::snprintf(ack, sizeof(ack), "%s;%.9d;%c;", "STUN", static_cast<int>(seq), ACK_MSG);
  sendTo(ack, kAckLen, to);
}

bool CMessageSock::IsRecent(const RecentReliable& key) const {
  return std::find(m_RecentReliable.begin(), m_RecentReliable.end(), key) != m_RecentReliable.end();
}

void CMessageSock::AddRecent(const RecentReliable& key) {
  // A fixed-size window: the oldest key is forgotten when a new one arrives at kRecentReliableMax.
  if (m_RecentReliable.size() >= kRecentReliableMax) m_RecentReliable.pop_front();
  m_RecentReliable.push_back(key);
}

// Reads "<index>;<count>;" behind the header and replaces both ';' with NUL. paramsLen covers both
// fields with their separators: "3;10;" gives index 3, count 10, paramsLen 5. Returns -1 for
// missing separators, non-digits or a count of 0.
int CMessageSock::getSlicedParas(char* datagram, int len, int* index, int* count, int* paramsLen) {
  if (!datagram || len <= 0 || !index || !count || !paramsLen) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "getSlicedParas");
    return -1;
  }
  if (len <= kHeaderLen) return -1;
  char* const begin = datagram + kHeaderLen;
  char* const end = datagram + len;
  char* sep1 = static_cast<char*>(std::memchr(begin, ';', static_cast<size_t>(end - begin)));
  if (!sep1 || !ParseDigits(begin, sep1, index)) return -1;
  *sep1 = 0;
  char* sep2 = static_cast<char*>(std::memchr(sep1 + 1, ';', static_cast<size_t>(end - (sep1 + 1))));
  if (!sep2 || !ParseDigits(sep1 + 1, sep2, count) || *count <= 0) return -1;
  *sep2 = 0;
  *paramsLen = static_cast<int>(sep2 + 1 - begin);
  return 0;
}

// ---------------------------------------------------------------------------
// Reassembly

void CMessageSock::receivedSlice(const ACE_INET_Addr& from, uint16_t channel, uint32_t seq, int index, int count,
                                 const char* bytes, int len) {
  if (!bytes || len <= 0 || index < 0 || count <= 0) {
    VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "receivedSlice");
    return;
  }
  // An index beyond the count cannot be stored in any record.
  if (index >= count) return;
  if (count > kMaxSliceCount) {
    VXLOG(s_cat.Get(), DEBUG, "Slice count %d refused\n", count);
    return;
  }
  const std::string source = DestKey(channel, from);
  // Counted around the same circle as the sequence numbers, so a message
  // whose slices straddle the wrap keeps one id.
  int64_t idv = (static_cast<int64_t>(seq) - index) % kSeqCircle;
  if (idv < 0) idv += kSeqCircle;
  const int32_t id = static_cast<int32_t>(idv);

  CSlicedMessage* rec = nullptr;
  auto sit = m_Partials.find(source);
  if (sit != m_Partials.end()) {
    auto rit = sit->second.find(id);
    if (rit != sit->second.end()) rec = rit->second;
  }
  if (!rec) {
    rec = NewPartial(source, id, count, Clock::NowUs());
    if (!rec) return;
  }
  // Slices that disagree with the record cannot belong to its message.
  if (count != rec->m_Count || index >= rec->m_Count) return;
  size_t offset = static_cast<size_t>(index) * kSliceSize;
  if (index == rec->m_Count - 1) {
    // The last slice's bytes end with the text's ';' and NUL.
    if (static_cast<size_t>(len) > rec->BufferSize() - offset) return;
    std::memcpy(rec->m_Buffer + offset, bytes, static_cast<size_t>(len));
    rec->m_Total = static_cast<int32_t>(offset + static_cast<size_t>(len));
  } else {
    if (len < kSliceSize) return;  // a middle slice always carries a full share
    std::memcpy(rec->m_Buffer + offset, bytes, kSliceSize);
  }
  // A repeated slice overwrites its bytes but is not counted twice.
  if (rec->m_Flags[index] != '1') {
    rec->m_Flags[index] = '1';
    ++rec->m_Stored;
  }
  if (!rec->Complete()) return;

  // Looked up again, now for the iterators that DetachPartial needs.
  sit = m_Partials.find(source);
  if (sit != m_Partials.end()) {
    auto rit = sit->second.find(id);
    if (rit != sit->second.end()) DetachPartial(sit, rit);
  }
  // Out of the table before the handler runs: nothing it does can reach it.
  DeliverText(rec->m_Buffer, rec->m_Total);
  delete rec;
}

// Makes room, then records a new partial message under its source and id. Eviction first brings
// the source under kMaxPartialPerSource, then the whole table under kMaxPartialTotal and
// kMaxPartialBytes. Returns null when still over a bound or out of memory.
CSlicedMessage* CMessageSock::NewPartial(const std::string& source, int32_t id, int count, int64_t nowUs) {
  size_t need = static_cast<size_t>(count) * kSliceSize + kHeaderLen;
  auto sit = m_Partials.find(source);
  while (sit != m_Partials.end() && sit->second.size() >= static_cast<size_t>(kMaxPartialPerSource)) {
    if (!EvictOldestPartial(&source)) break;
    // Eviction may have removed the source's last record and with it the source entry, so it is
    // looked up again.
    sit = m_Partials.find(source);
  }
  while (m_PartialCount >= static_cast<size_t>(kMaxPartialTotal) || m_PartialBytes + need > kMaxPartialBytes) {
    if (!EvictOldestPartial(nullptr)) break;
  }
  if (m_PartialCount >= static_cast<size_t>(kMaxPartialTotal) || m_PartialBytes + need > kMaxPartialBytes)
    return nullptr;
  CSlicedMessage* rec = CSlicedMessage::Create(count);
  if (!rec) return nullptr;
  rec->m_CreatedUs = nowUs;
  m_Partials[source][id] = rec;
  ++m_PartialCount;
  m_PartialBytes += rec->BufferSize();
  return rec;
}

void CMessageSock::DetachPartial(std::map<std::string, SliceRecords>::iterator source,
                                 SliceRecords::iterator record) {
  // Only unlinks the record and adjusts the counters; the caller still owns it and deletes it.
  --m_PartialCount;
  m_PartialBytes -= record->second->BufferSize();
  source->second.erase(record);
  if (source->second.empty()) m_Partials.erase(source);
}

// Frees the oldest record by creation time, among one source or among all when source is null; the
// first record found wins a tie. False when there was nothing to evict.
bool CMessageSock::EvictOldestPartial(const std::string* source) {
  auto first = source ? m_Partials.find(*source) : m_Partials.begin();
  if (first == m_Partials.end()) return false;
  auto last = source ? std::next(first) : m_Partials.end();
  bool found = false;
  std::map<std::string, SliceRecords>::iterator bestSource;
  SliceRecords::iterator bestRecord;
  for (auto sit = first; sit != last; ++sit) {
    for (auto rit = sit->second.begin(); rit != sit->second.end(); ++rit) {
      if (!found || rit->second->m_CreatedUs < bestRecord->second->m_CreatedUs) {
        found = true;
        bestSource = sit;
        bestRecord = rit;
      }
    }
  }
  if (!found) return false;
  VXLOG(s_cat.Get(), DEBUG, "Dropping partial message %d of %s\n", bestRecord->first, bestSource->first.c_str());
  CSlicedMessage* rec = bestRecord->second;
  DetachPartial(bestSource, bestRecord);
  delete rec;
  return true;
}

void CMessageSock::CheckandDumpCachedMsg() {
  int64_t now = Clock::NowUs();
  SeqNum_less less;
  for (auto sit = m_Partials.begin(); sit != m_Partials.end();) {
    SliceRecords& records = sit->second;
    if (records.empty()) {
      sit = m_Partials.erase(sit);
      continue;
    }
    // A source with a single record keeps it here. With two or more, only the one with the lowest
    // id under SeqNum_less can go, and only once it is older than kPartialMaxAgeMs; at most one
    // record per source goes per call.
    if (records.size() > 1) {
      auto oldest = records.begin();
      for (auto rit = records.begin(); rit != records.end(); ++rit)
        if (less(static_cast<uint32_t>(rit->first), static_cast<uint32_t>(oldest->first))) oldest = rit;
      if (now - oldest->second->m_CreatedUs > kPartialMaxAgeMs * kUsPerMs) {
        CSlicedMessage* rec = oldest->second;
        --m_PartialCount;
        m_PartialBytes -= rec->BufferSize();
        records.erase(oldest);
        delete rec;
      }
    }
    ++sit;
  }
}

void CMessageSock::ClearPartials() {
  for (auto& source : m_Partials)
    for (auto& record : source.second) delete record.second;
  m_Partials.clear();
  m_PartialCount = 0;
  m_PartialBytes = 0;
}
