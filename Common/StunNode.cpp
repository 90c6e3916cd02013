/*
 * Keeps records of peers (StunNode) and a map that owns them (CStunNodeMap). A StunNode carries
 * one peer's names, addresses, times and life value, plus a cryptogram it owns when asked to
 * encrypt; its status moves only through StunNodeStatusTable. CStunNodeMap owns every record
 * through its name index. The IP-text index and the address index only point at the same records,
 * so any removal unlinks a record from them before deleting it. Lookups by numeric address
 * remember the last hit, and every change to the IP indexes first forgets that hit.
 */
#include "StunNode.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include "CCryptogram.h"
#include "Clock.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_nodeCat("StunNode");
LogCategory s_mapCat("NodeMap");

// Seconds after which the creation-time check answers 1.
constexpr int64_t kCreateCheckSeconds = 30;
// Distance of the expiry time from the creation time.
constexpr time_t kExpireSeconds = 110;

// Microseconds since the epoch, in 64 bits so seconds times a million cannot overflow: {2, 500000}
// gives 2500000.
int64_t ToUs(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

}  // namespace

// Looked up at event * kStunNodeStatusCount + status. A false cell refuses the event, and
// nextStatus -1 accepts it while leaving the status alone. For example, a send failure while
// reachable is the third event row, second column, and moves the node to NODE_SEND_FAILED.
const StunNodeStatusItem StunNodeStatusTable[kStunNodeEventCount * kStunNodeStatusCount] = {
    // NODE_RX_HELLO_EVENT: from INIT, CAN_BE_REACHED, NODE_SEND_FAILED
    {true, CAN_BE_REACHED},
    {true, -1},
    {true, CAN_BE_REACHED},
    // NODE_RX_PACKET_EVENT
    {true, CAN_BE_REACHED},
    {true, -1},
    {true, CAN_BE_REACHED},
    // NODE_TX_FAILED_EVENT: only a reachable peer can fail
    {false, -1},
    {true, NODE_SEND_FAILED},
    {false, -1},
};

// ---------------------------------------------------------------------------
// StunNode

void StunNode::InitCommon(int lifeValue) {
  (void)s_nodeCat.Get();
  m_pStatusTable = StunNodeStatusTable;
  Clock::Now(&m_CreateTime);
  m_LastContactTime = m_CreateTime;
  m_HelloTime = m_CreateTime;
  m_ExpireTime = m_CreateTime;
  // Expiry starts 110 s after creation: a record created at 1000 s expires at 1110 s.
  m_ExpireTime.tv_sec += kExpireSeconds;
  m_PublicPort = 0;
  m_AltPort = 0;
  m_iPeerServerFlag = 0;
  pCrypt = nullptr;
  m_Channel = 0;
  status = NODE_STATUS_INIT;
  m_iLifeValue = lifeValue;
  m_iSameLan = 0;
  m_ISPCode = "0";
}

StunNode::StunNode(const char* userName, const char* virtualIP, const char* publicIP, uint16_t publicPort,
                   const char* serverAddr, const char* clientVersion, int lifeValue, int encrypt,
                   const char* ispCode, void* /*unused*/, uint16_t channel) {
  // Null texts become empty strings, so later compares and copies need no null checks.
  InitCommon(lifeValue);
  m_UserName = OrEmpty(userName);
  m_VirtualIP = OrEmpty(virtualIP);
  m_PublicIP = OrEmpty(publicIP);
  m_PublicPort = publicPort;
  m_ServerAddr = OrEmpty(serverAddr);
  m_ClientVersion = OrEmpty(clientVersion);
  // An empty or null ISP code keeps InitCommon's "0".
  if (ispCode != nullptr && ispCode[0] != '\0') m_ISPCode = ispCode;
  m_Channel = channel;
  // Any nonzero encrypt gives the record its own cryptogram, which the destructor deletes.
  if (encrypt) pCrypt = new CCryptogram(1);
}

StunNode::StunNode(int lifeValue) { InitCommon(lifeValue); }

// No cryptogram, channel 0 and ISP code "0", as InitCommon leaves them.
StunNode::StunNode(const std::string& userName, const std::string& virtualIP, const std::string& publicIP,
                   uint16_t publicPort, int lifeValue) {
  InitCommon(lifeValue);
  m_UserName = userName;
  m_VirtualIP = virtualIP;
  m_PublicIP = publicIP;
  m_PublicPort = publicPort;
}

// The cryptogram is copied, not shared, so each record deletes only its own.
StunNode::StunNode(const StunNode& src)
    : m_pStatusTable(src.m_pStatusTable),
      m_CreateTime(src.m_CreateTime),
      m_ForwardBytes(src.m_ForwardBytes),
      m_UserName(src.m_UserName),
      m_VirtualIP(src.m_VirtualIP),
      m_PublicIP(src.m_PublicIP),
      m_PublicPort(src.m_PublicPort),
      m_AltPort(src.m_AltPort),
      m_ServerAddr(src.m_ServerAddr),
      m_LastContactTime(src.m_LastContactTime),
      m_HelloTime(src.m_HelloTime),
      m_ExpireTime(src.m_ExpireTime),
      m_PathId(src.m_PathId),
      m_iPeerServerFlag(src.m_iPeerServerFlag),
      pCrypt(src.pCrypt ? new CCryptogram(*src.pCrypt) : nullptr),
      m_Channel(src.m_Channel),
      m_ClientVersion(src.m_ClientVersion),
      status(src.status),
      m_iLifeValue(src.m_iLifeValue),
      m_iSameLan(src.m_iSameLan),
      m_ISPCode(src.m_ISPCode),
      m_bGreetedFirst(src.m_bGreetedFirst),
      m_Vouched(src.m_Vouched),
      m_KeyPace(src.m_KeyPace),
      m_bStandsInAsBoss(src.m_bStandsInAsBoss),
      m_KeyAgreedMs(src.m_KeyAgreedMs) {}

StunNode& StunNode::operator=(const StunNode& src) {
  if (this == &src) return *this;
  // Copy the cryptogram first: should that throw, this record is untouched.
  CCryptogram* crypt = src.pCrypt ? new CCryptogram(*src.pCrypt) : nullptr;
  // The old cryptogram goes only once its replacement exists.
  delete pCrypt;
  pCrypt = crypt;
  m_pStatusTable = src.m_pStatusTable;
  m_CreateTime = src.m_CreateTime;
  m_ForwardBytes = src.m_ForwardBytes;
  m_UserName = src.m_UserName;
  m_VirtualIP = src.m_VirtualIP;
  m_PublicIP = src.m_PublicIP;
  m_PublicPort = src.m_PublicPort;
  m_AltPort = src.m_AltPort;
  m_ServerAddr = src.m_ServerAddr;
  m_LastContactTime = src.m_LastContactTime;
  m_HelloTime = src.m_HelloTime;
  m_ExpireTime = src.m_ExpireTime;
  m_PathId = src.m_PathId;
  m_iPeerServerFlag = src.m_iPeerServerFlag;
  m_Channel = src.m_Channel;
  m_ClientVersion = src.m_ClientVersion;
  status = src.status;
  m_iLifeValue = src.m_iLifeValue;
  m_iSameLan = src.m_iSameLan;
  m_ISPCode = src.m_ISPCode;
  m_bGreetedFirst = src.m_bGreetedFirst;
  m_Vouched = src.m_Vouched;
  m_KeyPace = src.m_KeyPace;
  m_bStandsInAsBoss = src.m_bStandsInAsBoss;
  m_KeyAgreedMs = src.m_KeyAgreedMs;
  return *this;
}

StunNode::~StunNode() {
  delete pCrypt;
  pCrypt = nullptr;
  // Only records that ever left INIT log their end.
  if (status != NODE_STATUS_INIT) VXLOG(s_nodeCat.Get(), TRACE, "Des of StunNode\n");
}

// Returns -1 when there is no table, or when the event or status is out of range, or when the cell
// refuses the event; otherwise returns 0. The status changes only when the cell names a next
// status within range.
int StunNode::change_status(int event) {
  if (m_pStatusTable == nullptr) return -1;
  if (event < 0 || event >= kStunNodeEventCount) return -1;
  if (status < 0 || status >= kStunNodeStatusCount) return -1;
  const StunNodeStatusItem& cell = m_pStatusTable[event * kStunNodeStatusCount + status];
  if (!cell.valid) return -1;
  if (cell.nextStatus >= 0 && cell.nextStatus < kStunNodeStatusCount) status = cell.nextStatus;
  return 0;
}

// Answers 1 at most once per 30 s window and restarts the window at now. Created at 100.0 s, a
// call at 129.9 s gives 0, one at 130.0 s gives 1, and the next 1 comes at 160.0 s at the
// earliest. m_ExpireTime is not moved.
int StunNode::CheckCreateTimeout() {
  timeval now;
  Clock::Now(&now);
  if (ToUs(now) - ToUs(m_CreateTime) >= kCreateCheckSeconds * 1000000) {
    m_CreateTime = now;
    return 1;
  }
  return 0;
}

// Sums per name; the first count for a name creates its entry.
void StunNode::AddForwardBytes(const std::string& name, uint64_t count) {
  auto it = m_ForwardBytes.find(name);
  if (it == m_ForwardBytes.end())
    m_ForwardBytes.emplace(name, count);
  else
    it->second += count;
}

// Appends one line "    ==> name : N Bytes" per name, in the map's iteration order, to whatever
// out already holds.
void StunNode::DumpForwardBytes(std::string& out) const {
  char number[32];
  for (const auto& entry : m_ForwardBytes) {
    std::snprintf(number, sizeof(number), "%llu Bytes\n", static_cast<unsigned long long>(entry.second));
    out += "    ==> ";
    out += entry.first;
    out += " : ";
    out += number;
  }
}

const char* StunNode::StatusName(int status) {
  // Every status but CAN_BE_REACHED, INIT included, reads as CANNOT_BE_REACHED.
  return status == CAN_BE_REACHED ? "CAN_BE_REACHED" : "CANNOT_BE_REACHED";
}

void RefreshNodeLife(StunNode* node, int maxLifeValue) {
  if (node != nullptr) node->m_iLifeValue = maxLifeValue;
}

// ---------------------------------------------------------------------------
// CStunNodeMap

CStunNodeMap::CStunNodeMap() { (void)s_mapCat.Get(); }

CStunNodeMap::CStunNodeMap(const CStunNodeMap& src) : NameIndex() {
  (void)s_mapCat.Get();
  // Deep copy: this map owns its own copies of src's records.
  CopyRecordsFrom(src);
}

CStunNodeMap::CStunNodeMap(CStunNodeMap&& src) noexcept
    : NameIndex(std::move(static_cast<NameIndex&>(src))),
      m_IPIndex(std::move(src.m_IPIndex)),
      m_AddrIndex(std::move(src.m_AddrIndex)) {
  // Clearing src leaves it empty, so its destructor deletes none of the records this map now owns.
  src.NameIndex::clear();
  src.ClearIPIndex();
}

CStunNodeMap& CStunNodeMap::operator=(const CStunNodeMap& src) {
  if (this == &src) return *this;
  // The copy is made first, so if copying throws, this map is untouched. The move then frees the
  // old records.
  CStunNodeMap copy(src);
  *this = std::move(copy);
  return *this;
}

CStunNodeMap& CStunNodeMap::operator=(CStunNodeMap&& src) noexcept {
  if (this == &src) return *this;
  // This map's own records are deleted before src's are taken over.
  RemoveAll();
  NameIndex::operator=(std::move(static_cast<NameIndex&>(src)));
  m_IPIndex = std::move(src.m_IPIndex);
  m_AddrIndex = std::move(src.m_AddrIndex);
  src.NameIndex::clear();
  src.ClearIPIndex();
  return *this;
}

CStunNodeMap::~CStunNodeMap() { RemoveAll(); }

// copies maps each source record to its copy, so IP entries point at the new records. An IP entry
// whose record is absent from the name index is not carried over, and a null record stays null
// under its name.
void CStunNodeMap::CopyRecordsFrom(const CStunNodeMap& src) {
  std::unordered_map<const StunNode*, StunNode*> copies;
  for (const auto& entry : src) {
    StunNode* copy = entry.second ? new StunNode(*entry.second) : nullptr;
    NameIndex::operator[](entry.first) = copy;
    if (entry.second) copies[entry.second] = copy;
  }
  for (const auto& entry : src.m_IPIndex) {
    auto it = copies.find(entry.second);
    if (it != copies.end()) SetIPEntry(entry.first, it->second);
  }
}

void CStunNodeMap::RemoveAll() {
  // The IP index only refers to the records: drop it first, then delete each
  // record of the name index once.
  ClearIPIndex();
  for (auto& entry : static_cast<NameIndex&>(*this)) {
    delete entry.second;
    entry.second = nullptr;
  }
  NameIndex::clear();
}

void CStunNodeMap::DropFromIPIndex(const StunNode* r) {
  // Usually the entry under r's own IP; a scan catches an entry left under
  // another key. An entry that a later record took over is not r's and stays.
  auto it = r->m_VirtualIP.empty() ? m_IPIndex.end() : m_IPIndex.find(r->m_VirtualIP);
  if (it != m_IPIndex.end() && it->second == r) {
    EraseIPEntry(it);
    return;
  }
  // Removes every entry still pointing at r, under any key.
  for (it = m_IPIndex.begin(); it != m_IPIndex.end();) {
    if (it->second == r)
      it = EraseIPEntry(it);
    else
      ++it;
  }
}

bool CStunNodeMap::AddressOfText(const std::string& virtualIP, uint32_t* netOrderAddr) {
  in_addr a;
  // Only dotted IPv4 text converts. Any other text keeps its IP-text entry but gets no address
  // entry.
  if (inet_pton(AF_INET, virtualIP.c_str(), &a) != 1) return false;
  *netOrderAddr = a.s_addr;
  return true;
}

void CStunNodeMap::SetIPEntry(const std::string& virtualIP, StunNode* r) {
  ForgetLastFound();
  // Overwrites whatever record the IP held before in both indexes.
  m_IPIndex[virtualIP] = r;
  uint32_t addr;
  if (AddressOfText(virtualIP, &addr)) m_AddrIndex[addr] = r;
}

// Returns the next entry so callers can erase while scanning.
CStunNodeMap::IPIndex::iterator CStunNodeMap::EraseIPEntry(IPIndex::iterator it) {
  ForgetLastFound();
  uint32_t addr;
  if (AddressOfText(it->first, &addr)) m_AddrIndex.erase(addr);
  return m_IPIndex.erase(it);
}

void CStunNodeMap::ClearIPIndex() {
  ForgetLastFound();
  m_IPIndex.clear();
  m_AddrIndex.clear();
}

// On success the map owns r and returns it. For null, an empty name, or r already held under
// another name, it returns null and the caller keeps r.
StunNode* CStunNodeMap::AddStunNode(StunNode* r) {
  if (r == nullptr || r->m_UserName.empty()) return nullptr;

  auto it = find(r->m_UserName);
  // Already held under its own name: nothing changes, not even the IP index.
  if (it != end() && it->second == r) return r;
  // The same record under a second name would be deleted twice.
  for (const auto& entry : static_cast<const NameIndex&>(*this))
    if (entry.second == r) return nullptr;

  if (it != end()) {
    // A different record under the same name is unlinked and deleted before r takes its place.
    StunNode* old = it->second;
    if (old != nullptr) {
      DropFromIPIndex(old);
      delete old;
    }
    // The key takes the new record's spelling of the name.
    NameIndex::erase(it);
  }
  NameIndex::emplace(r->m_UserName, r);
  // A peer that only greeted is no route to the address it claims.
  if (!r->m_VirtualIP.empty() && !r->m_bGreetedFirst) SetIPEntry(r->m_VirtualIP, r);
  return r;
}

StunNode* CStunNodeMap::FindStunNodeByName(const std::string& userName) const {
  auto it = find(userName);
  return it == end() ? nullptr : it->second;
}

StunNode* CStunNodeMap::FindStunNodeByName(const char* userName) const {
  if (userName == nullptr) return nullptr;
  return FindStunNodeByName(std::string_view(userName));
}

StunNode* CStunNodeMap::FindStunNodeByName(std::string_view userName) const {
  auto it = find(userName);
  return it == end() ? nullptr : it->second;
}

// An empty IP never matches, so records without one cannot be found by it.
StunNode* CStunNodeMap::FindStunNodeByIP(const std::string& virtualIP) const {
  if (virtualIP.empty()) return nullptr;
  auto it = m_IPIndex.find(virtualIP);
  return it == m_IPIndex.end() ? nullptr : it->second;
}

StunNode* CStunNodeMap::FindStunNodeByAddr(uint32_t netOrderAddr) const {
  // The one remembered pair answers repeated lookups of the same address. A miss leaves the pair
  // as it was.
  if (m_pLastFoundByAddr != nullptr && m_LastFoundAddr == netOrderAddr) return m_pLastFoundByAddr;
  auto it = m_AddrIndex.find(netOrderAddr);
  if (it == m_AddrIndex.end()) return nullptr;
  m_LastFoundAddr = netOrderAddr;
  m_pLastFoundByAddr = it->second;
  return it->second;
}

StunNode* CStunNodeMap::FindStunNodeByIP(const char* virtualIP) const {
  return virtualIP ? FindStunNodeByIP(std::string(virtualIP)) : nullptr;
}

void CStunNodeMap::RemoveStunNode(StunNode* r) {
  if (r == nullptr) return;
  // Tried by name first, then by scan, in case r is held under a name that differs from its
  // current m_UserName.
  auto it = find(r->m_UserName);
  if (it == end() || it->second != r) {
    for (it = begin(); it != end(); ++it)
      if (it->second == r) break;
    if (it == end()) return;  // not ours: neither unlink another record nor delete this one
  }
  EraseStunNode(it);
}

// The name entry goes first, then r's IP entries, then r itself. The next iterator is returned for
// erase-while-iterating.
CStunNodeMap::iterator CStunNodeMap::EraseStunNode(iterator pos) {
  if (pos == end()) return pos;
  StunNode* r = pos->second;
  iterator next = NameIndex::erase(pos);
  if (r != nullptr) {
    DropFromIPIndex(r);
    delete r;
  }
  return next;
}
