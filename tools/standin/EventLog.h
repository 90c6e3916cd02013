// Test tooling, not part of the product: what a stand-in server recorded,
// for its control command "events".
//
// Each event is one line "<number> <ms> <text>": a running number from 1
// (never reused, also not after "clear"), the milliseconds since the
// stand-in started, and the event's text, in which the stand-in has escaped
// every byte that came from outside (EscapedText.h). At most kMaxEvents are
// kept; the oldest go first.
//
// Loop thread only.
#ifndef MESHWAVE_STANDIN_EVENTLOG_H
#define MESHWAVE_STANDIN_EVENTLOG_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace standin {

class EventLog {
 public:
  static constexpr size_t kMaxEvents = 100000;

  void Add(const std::string& text);
  // Appends the kept events, oldest first.
  void List(std::vector<std::string>* out) const;
  void Clear() { m_Lines.clear(); }

 private:
  std::deque<std::string> m_Lines;
  uint64_t m_Next = 1;
};

}  // namespace standin

#endif  // MESHWAVE_STANDIN_EVENTLOG_H
