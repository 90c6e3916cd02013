// The white list: the virtual IPv4 addresses this user may send to, as the
// relay server's login answer lists them. An empty list restricts nothing.
//
// IPWhiteList is the set with a lock of its own, because the console thread
// reads it while the loop thread (holding the client mutex) writes and reads
// it; every operation holds the lock only for its one set operation and takes
// no other lock meanwhile. The client owns one (CStunClient::m_WhiteList).
// The data path asks Refuses for every frame, and the list is empty for most
// users: the number of addresses is also kept in an atomic, written under
// the lock, so that the test of an empty list takes no lock at all.
//
// ReadUserWhiteList reads the addresses for one group and user out of the
// login answer's extra-info text. That text comes from the network: any
// shape, any size and invalid JSON are refused or ignored, never a crash, and
// what one text can add is bounded (kMaxAddressesPerText, and the set as a
// whole kMaxAddresses). It uses no lock and no client, so it is fuzzed alone.
#ifndef MESHWAVE_WHITELIST_H
#define MESHWAVE_WHITELIST_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class IPWhiteList {
 public:
  // The set never holds more addresses than this; further ones are dropped.
  static constexpr size_t kMaxAddresses = 4096;

  // Addresses in network byte order. Add returns false when the set is full
  // (the address is not added).
  bool Add(uint32_t netOrderAddr);
  void Remove(uint32_t netOrderAddr);
  bool Contains(uint32_t netOrderAddr) const;
  // The one test of the data path and the console: true when the list is
  // not empty and the address is not in it.
  // The test of an empty list is inline: the data path asks it for every frame.
  bool Refuses(uint32_t netOrderAddr) const {
    return m_Count.load(std::memory_order_acquire) != 0 && RefusesListed(netOrderAddr);
  }
  size_t Size() const;
  // A copy of the addresses, in ascending order.
  std::vector<uint32_t> Snapshot() const;
  void Clear();

 private:
  // Refuses for a list that was not empty a moment ago, under the lock.
  bool RefusesListed(uint32_t netOrderAddr) const;

  mutable std::mutex m_Mutex;
  std::set<uint32_t> m_Addresses;
  std::atomic<size_t> m_Count{0};  // m_Addresses.size(), stored after each change
};

// What ReadUserWhiteList found.
enum class WhiteListText {
  kNoList,      // empty text, or no (or an empty) fifth field
  kRead,        // the fifth field was read (whether or not it held addresses)
};

// One text adds at most this many addresses.
constexpr size_t kMaxAddressesPerText = IPWhiteList::kMaxAddresses;
// JSON nested deeper than this is not parsed at all.
constexpr int kMaxWhiteListJsonDepth = 32;

// The extra-info text is fields each ended by "|"; the fifth is JSON:
//   {"WhiteList": {"<group>": {"<user>": {"IPs": ["10.0.0.1", ...]}}}}
// Appends to `addresses` the inet_addr value of each text in the array of
// `group` and `user` (compared as given, case included), in order; a text
// that is not a dotted address gives 255.255.255.255, an element that is not
// a text nothing. `fifthField`, when given, receives the fifth field.
WhiteListText ReadUserWhiteList(const char* extraInfo, const std::string& group, const std::string& user,
                                std::vector<uint32_t>* addresses, std::string* fifthField = nullptr);

#endif  // MESHWAVE_WHITELIST_H
