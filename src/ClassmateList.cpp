// The classmate list: the virtual addresses (and their users) that this
// client may reach, when something fills it; empty means every member of the
// virtual LAN. Introduction and the data path read it on the loop thread.
// The setter and getter are for a caller on another thread (none in this
// program), so they take the client mutex and must not be called on the loop
// thread.
#include <mutex>

#include "CStunClient.h"

void CStunClient::SetClassmateMap(const std::map<std::string, std::string>& classmates) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  ClassmateMap = classmates;
}

size_t CStunClient::GetClassmateMap(std::map<std::string, std::string>* out) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (out != nullptr) *out = ClassmateMap;
  return ClassmateMap.size();
}
