// The record of one peer of a group (StunNode) and the table of the peers of
// one group (CStunNodeMap), indexed by user name and by virtual IP.
//
// Ownership: a table owns every record in its name index and deletes each
// exactly once; the IP index only refers to records of the name index and
// never keeps a pointer to a record that has left the table. A record owns its
// cryptogram.
//
// Neither class has a lock: all access runs on the event loop thread with the
// client mutex held (the console's listing included).
#ifndef MESHWAVE_STUNNODE_H
#define MESHWAVE_STUNNODE_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "DottedIPv4.h"
#include "HotPath.h"

class CCryptogram;

// The addresses a server vouched for as a peer's: where its introduction
// (IntroduceAck or ContactReq from a server host) said it is, and the second
// public line that a server host reported for it (a path-2 probe's field 8).
// Only those write them; nothing the peer's side sends (Hello, data, path-0
// probes) changes them, and a later introduction replaces the record whole.
// The address frames are sent to (StunNode::m_PublicIP and m_PublicPort)
// moves only among them (the rule: src/PeerAddressRule.h). A record made
// from a greeting alone has none.
struct VouchedAddresses {
  // LAN addresses kept of one list (a real list names one).
  static constexpr int kMaxLanAddrs = 8;

  uint32_t publicIP = 0;      // network byte order; 0: none
  uint16_t publicPort = 0;    // the port the introduction gave (any port counts for a peer with an alternative port)
  uint32_t secondLineIP = 0;  // network byte order; 0: none
  // The introduction's local address list: its port and its addresses.
  uint16_t lanPort = 0;
  int lanCount = 0;
  uint32_t lanIPs[kMaxLanAddrs] = {};

  // One of the vouched IPs, on any port.
  bool NamesIP(uint32_t netOrderIP) const {
    if (netOrderIP == 0) return false;
    if (netOrderIP == publicIP || netOrderIP == secondLineIP) return true;
    for (int i = 0; i < lanCount; ++i)
      if (lanIPs[i] == netOrderIP) return true;
    return false;
  }
  // A LAN address of the list, with the list's port.
  bool NamesLan(uint32_t netOrderIP, uint16_t port) const {
    if (netOrderIP == 0 || port != lanPort) return false;
    for (int i = 0; i < lanCount; ++i)
      if (lanIPs[i] == netOrderIP) return true;
    return false;
  }
};

// Reachability of a peer.
enum StunNodeStatus {
  NODE_STATUS_INIT = 0,  // new: nothing heard from the peer yet
  CAN_BE_REACHED = 1,    // direct sending works
  NODE_SEND_FAILED = 2,  // a reliable send to its public address failed
};

// What happens to a peer record.
enum StunNodeEvent {
  NODE_RX_HELLO_EVENT = 0,   // a hello from the peer
  NODE_RX_PACKET_EVENT = 1,  // a data packet, path test or path-test answer from the peer
  NODE_TX_FAILED_EVENT = 2,  // a reliable send to the peer's public address failed
};

constexpr int kStunNodeStatusCount = 3;
constexpr int kStunNodeEventCount = 3;

// One cell of the transition table: whether the event is accepted in the
// status, and the status it leads to (-1: stay).
struct StunNodeStatusItem {
  bool valid;
  int nextStatus;
};

// Events by statuses, cell = event * 3 + status.
extern const StunNodeStatusItem StunNodeStatusTable[kStunNodeEventCount * kStunNodeStatusCount];

class StunNode {
 public:
  // Text arguments may be null, which leaves the member empty (the ISP code
  // then stays "0", as it does for an empty one). With `encrypt` set the
  // record gets its own cryptogram with a key pair. `unused` is ignored.
  StunNode(const char* userName, const char* virtualIP, const char* publicIP, uint16_t publicPort,
           const char* serverAddr, const char* clientVersion, int lifeValue, int encrypt, const char* ispCode,
           void* unused, uint16_t channel);
  explicit StunNode(int lifeValue);
  StunNode(const std::string& userName, const std::string& virtualIP, const std::string& publicIP,
           uint16_t publicPort, int lifeValue);
  // Copies get their own copy of the cryptogram.
  StunNode(const StunNode& src);
  StunNode& operator=(const StunNode& src);
  ~StunNode();

  // 0 when the table accepts the event (the status may change), -1 when it
  // refuses it or the event or status is out of range (status unchanged).
  MW_PER_FRAME int change_status(int event);
  // change_status(NODE_RX_PACKET_EVENT), for every packet from the peer. With
  // the usual table a reachable peer stays reachable, and is answered without
  // reading the table: it lies on a page of read-only data that the wake
  // would touch for it alone (why pages count: HotPath.h).
  int NotePacketReceived() {
    if (status == CAN_BE_REACHED && m_pStatusTable == StunNodeStatusTable) return 0;
    return change_status(NODE_RX_PACKET_EVENT);
  }

  // 1 when at least 30 s have passed since the creation time (which then
  // becomes now), else 0.
  int CheckCreateTimeout();

  // Adds count bytes to the named counter (which starts at count).
  void AddForwardBytes(const std::string& name, uint64_t count);
  // Appends "    ==> <name> : <count> Bytes\n" per counter, in name order.
  void DumpForwardBytes(std::string& out) const;

  // Logs call status 1 "CAN_BE_REACHED" and every other "CANNOT_BE_REACHED".
  static const char* StatusName(int status);

  const StunNodeStatusItem* m_pStatusTable;
  timeval m_CreateTime;
  std::map<std::string, uint64_t> m_ForwardBytes;
  std::string m_UserName;   // key of the name index; never changed while in a table
  // Key of the IP index; "" when not given; never changed while in a table.
  // Kept parsed as well: the data path compares frames' senders with it.
  DottedIPv4 m_VirtualIP;
  // The address frames are sent to (the peer's public address, or its LAN
  // address on a shared LAN). Kept parsed as well: the data path sends to it
  // and compares packets' sources with it per frame. It starts at the
  // address the introduction named and moves only among m_Vouched.
  DottedIPv4 m_PublicIP;
  uint16_t m_PublicPort;
  uint16_t m_AltPort;       // from the introduction; 0 when none
  std::string m_ServerAddr;  // the peer's login server, "ip:port"
  timeval m_LastContactTime;
  timeval m_HelloTime;   // now at creation; not read
  timeval m_ExpireTime;  // now + 110 s at creation; not read
  std::string m_PathId;  // "0", "1", "2"; "" until chosen
  int m_iPeerServerFlag;
  CCryptogram* pCrypt;  // owned; null without encryption
  uint16_t m_Channel;
  std::string m_ClientVersion;
  int status;       // StunNodeStatus
  int m_iLifeValue;  // seconds left before ageing removes the record
  int m_iSameLan;
  std::string m_ISPCode;  // "0" unless given
  // Made from the peer's own greeting, not from an introduction: its server
  // text and its address list are the greeter's word, not a server's, and
  // it is no route to its virtual IP (the table keeps it by name only).
  bool m_bGreetedFirst = false;
  // Where a server said the peer is.
  VouchedAddresses m_Vouched;
  // The key messages this side paces for the peer: its request or launch
  // anew, directly and through the server, and its answers to four-item
  // CryptParas. Each counts what it sent in the pacing interval that began
  // at `sinceMs` (Clock::NowMs; kNever before the first).
  static constexpr int64_t kNever = INT64_MIN;
  struct Pace {
    int64_t sinceMs = kNever;
    int sent = 0;
  };
  struct KeyMessagePace {
    Pace anewDirect;
    Pace anewThroughServer;
    Pace fourItemAnswers;
  };
  KeyMessagePace m_KeyPace;
  // This side answers the peer as the boss of the key agreement though its
  // order of names says otherwise: the peer holds itself the other side too.
  bool m_bStandsInAsBoss = false;
  // When a cryptogram with an agreed key last took its place here
  // (Clock::NowMs; kNever before).
  int64_t m_KeyAgreedMs = kNever;

 private:
  void InitCommon(int lifeValue);
};

// Sets the record's life value back to the configured maximum (maxLifeValue).
// Nothing for a null record.
MW_PER_FRAME void RefreshNodeLife(StunNode* node, int maxLifeValue);

// Orders names as std::less<> orders their lower-case forms (ASCII letters
// folded, bytes unsigned, a prefix before the longer name): one peer is one
// record whatever the case of its name, as ContactReq writes it (as
// registered) or as Hello and IntroduceAck have it (lower-cased). The bytes
// are compared inline: the inbound wake looks a peer up by name, and a call
// of libc would be a code page of its own in it. Transparent, so any text
// type is looked up as it is.
struct NameLess {
  using is_transparent = void;
  static unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
  static int Compare(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char x = Fold(static_cast<unsigned char>(a[i]));
      const unsigned char y = Fold(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  bool operator()(std::string_view a, std::string_view b) const { return Compare(a, b) < 0; }
};

// The peers of one group. The map itself is the name index; it is searched
// with any text type (NameLess), so a name found in a received packet needs
// no std::string of its own.
//
// Beside the IP index by text, the same entries stand in an index by address
// for every text that is the dotted decimal text of an address: the data
// path finds the peer of a frame by the address bytes the frame carries,
// without formatting them. A text that is no such text (a peer may send any)
// stays in the index by text only, where an address's text never finds it.
class CStunNodeMap : public std::map<std::string, StunNode*, NameLess> {
 public:
  typedef std::map<std::string, StunNode*, NameLess> NameIndex;
  typedef std::map<std::string, StunNode*> IPIndex;

  CStunNodeMap();
  // A copy holds copies of the records (each with its own cryptogram), never
  // the source's pointers, so each table deletes only its own records.
  CStunNodeMap(const CStunNodeMap& src);
  CStunNodeMap(CStunNodeMap&& src) noexcept;
  CStunNodeMap& operator=(const CStunNodeMap& src);
  CStunNodeMap& operator=(CStunNodeMap&& src) noexcept;
  virtual ~CStunNodeMap();

  // Adds r under its user name and, when it has one and was introduced (not
  // m_bGreetedFirst), its virtual IP. A record already held under that name
  // (in any letter case) is deleted (with its cryptogram) unless it is r
  // itself, which leaves the table unchanged. The IP index keeps the record
  // added last for an IP. Null for a null record, an empty user name, or a
  // record that the table already holds under another name.
  StunNode* AddStunNode(StunNode* r);

  StunNode* FindStunNodeByName(const std::string& userName) const;
  StunNode* FindStunNodeByName(const char* userName) const;
  // A name whose length the caller knows already (a field of a packet).
  MW_PER_FRAME StunNode* FindStunNodeByName(std::string_view userName) const;
  // An empty IP finds nothing.
  StunNode* FindStunNodeByIP(const std::string& virtualIP) const;
  StunNode* FindStunNodeByIP(const char* virtualIP) const;
  // The same as FindStunNodeByIP with the dotted text of the address
  // (network byte order).
  MW_PER_FRAME StunNode* FindStunNodeByAddr(uint32_t netOrderAddr) const;

  // Takes r out of both indexes and deletes it; nothing for null. A record
  // that the table does not hold is left alone (not deleted).
  void RemoveStunNode(StunNode* r);
  // Removes and deletes the record at pos (or only erases pos when it holds
  // none). Returns the position after it, so a loop may erase as it goes.
  iterator EraseStunNode(iterator pos);
  // Removes and deletes every record.
  void RemoveAll();

  const IPIndex& GetIPIndex() const { return m_IPIndex; }

 private:
  // Erases every IP index entry that refers to r.
  void DropFromIPIndex(const StunNode* r);
  void CopyRecordsFrom(const CStunNodeMap& src);
  // The only writers of the IP index: each keeps the index by address the
  // same as the index by text.
  void SetIPEntry(const std::string& virtualIP, StunNode* r);
  IPIndex::iterator EraseIPEntry(IPIndex::iterator it);
  void ClearIPIndex();
  // The address whose dotted decimal text `virtualIP` is; false for any
  // other text.
  static bool AddressOfText(const std::string& virtualIP, uint32_t* netOrderAddr);

  // Forgets the entry FindStunNodeByAddr found last.
  void ForgetLastFound() const { m_pLastFoundByAddr = nullptr; }

  IPIndex m_IPIndex;
  std::unordered_map<uint32_t, StunNode*> m_AddrIndex;
  // The entry FindStunNodeByAddr found last: a stream sends frame after frame
  // to one peer, and the index's bucket and entry would be two more pages
  // for every frame (why pages count: HotPath.h). Every writer of the index
  // forgets it; like the rest of the table, it is used under the client mutex.
  mutable uint32_t m_LastFoundAddr = 0;
  mutable StunNode* m_pLastFoundByAddr = nullptr;
};

#endif  // MESHWAVE_STUNNODE_H
