// Test tooling: the stand-ins' record of events (see EventLog.h).
#include "EventLog.h"

#include "StandinProcess.h"

namespace standin {

void EventLog::Add(const std::string& text) {
  if (m_Lines.size() >= kMaxEvents) m_Lines.pop_front();
  m_Lines.push_back(std::to_string(m_Next++) + " " + std::to_string(ElapsedMs()) + " " + text);
}

void EventLog::List(std::vector<std::string>* out) const { out->insert(out->end(), m_Lines.begin(), m_Lines.end()); }

}  // namespace standin
