// testsupport::LogCapture: reads back the records of meshwave's log ring
// (the log manager's). Apart from the rest of TestSupport.cpp so that tests
// of meshwave32's engine, which has no log manager, can use the rest.
#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VXLOGManager.h"

namespace testsupport {

namespace {
CVXLOGManagerImp* ProcessLog() { return dynamic_cast<CVXLOGManagerImp*>(GetLogManager()); }
}  // namespace

LogCapture::LogCapture() {
  CVXLOGManagerImp* mgr = ProcessLog();
  if (mgr != nullptr && mgr->Header() != nullptr) start_ = mgr->Header()->writeOffset;
}

std::vector<LoggedRecord> RingRecords(const uint8_t* ring, int32_t size, int32_t from, int32_t to) {
  std::vector<LoggedRecord> out;
  int32_t off = from;
  for (int32_t steps = 0; off != to && off >= 0 && off < size && steps < size / 8; ++steps) {
    const uint8_t len = ring[off];
    out.push_back({ring[off + 1], ring[off + 2], std::string(reinterpret_cast<const char*>(ring + off + 7), len),
                   IsValidRecord(ring + off, static_cast<size_t>(size - off))});
    off += len + 8;
    if (off + VXLog::kWrapMargin >= size) off = 0;  // where the writer wrapped
  }
  return out;
}

std::vector<LoggedRecord> LogCapture::Records() const {
  CVXLOGManagerImp* mgr = ProcessLog();
  if (mgr == nullptr || mgr->Header() == nullptr) return {};
  const VXLogHeader* h = mgr->Header();
  return RingRecords(mgr->Ring(), static_cast<int32_t>(h->ringSize), start_, h->writeOffset);
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> out;
  for (auto& r : Records()) out.push_back(r.text);
  return out;
}

std::string LogCapture::All() const {
  std::string out;
  for (auto& r : Records()) out += r.text;
  return out;
}

int LogCapture::Count(const std::string& text) const {
  int n = 0;
  for (auto& r : Records()) n += r.text == text;
  return n;
}

}  // namespace testsupport
