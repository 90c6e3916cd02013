/*
 * Carries out each IPWhiteList operation as one set operation under m_Mutex. Add, Remove and Clear
 * also store the set's new size into m_Count while still holding the lock, with release order.
 * That lets the inline Refuses skip the lock when the count reads zero.
 */
#include "WhiteList.h"

bool IPWhiteList::Add(uint32_t netOrderAddr) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // A full set still accepts an address it already holds, because that insert adds nothing. With
  // 4096 addresses, a new one returns false and a listed one returns true.
  if (m_Addresses.size() >= kMaxAddresses && m_Addresses.count(netOrderAddr) == 0) return false;
  m_Addresses.insert(netOrderAddr);
  // Storing while the lock is held keeps the atomic count in step with the set's final size.
  m_Count.store(m_Addresses.size(), std::memory_order_release);
  return true;
}

void IPWhiteList::Remove(uint32_t netOrderAddr) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Addresses.erase(netOrderAddr);
  m_Count.store(m_Addresses.size(), std::memory_order_release);
}

bool IPWhiteList::Contains(uint32_t netOrderAddr) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Addresses.count(netOrderAddr) != 0;
}

bool IPWhiteList::RefusesListed(uint32_t netOrderAddr) const {
  // An empty list refuses nothing (a list that is being filled meanwhile
  // counted as read just before); one emptied meanwhile neither.
  std::lock_guard<std::mutex> lock(m_Mutex);
  return !m_Addresses.empty() && m_Addresses.count(netOrderAddr) == 0;
}

size_t IPWhiteList::Size() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Addresses.size();
}

std::vector<uint32_t> IPWhiteList::Snapshot() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return std::vector<uint32_t>(m_Addresses.begin(), m_Addresses.end());
}

void IPWhiteList::Clear() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Addresses.clear();
  m_Count.store(0, std::memory_order_release);
}
