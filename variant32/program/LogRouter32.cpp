// meshwave32 has no log manager. Its build links this file in place of the
// log manager's: GetLogManager() hands the shared code a router with the same
// interface, so every VXLOG call of the shared code lands where the 32-bit
// program logs, without any call site knowing:
//   TRACE, DEBUG  -> a trace line "<file>:<line> <text>" at level DEBUG of the
//                    file logger (written only when its threshold allows)
//   INFO          -> the text ring, and level INFO of the file logger
//   WARN, ERROR   -> the text ring, and level ERROR of the file logger
//   FATAL         -> the text ring, and level FATAL of the file logger
// except that every line of the per-peer cryptogram goes to the text ring,
// its trace lines too. There are no categories with levels of their own:
// "Crypto" registers as a route of its own, every other name as 0. Any
// thread may log; the ring and the file logger each serialise their callers.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "CLogFile.h"
#include "ShmTextRing.h"
#include "VXLOGManager.h"

namespace {

const char* BaseName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

int FileLoggerLevel(uint8_t level) {
  switch (level) {
    case TRACE:
    case DEBUG:
      return CLogFile::DEBUG;
    case INFO:
      return CLogFile::INFO;
    case WARN:
    case ERROR:
      return CLogFile::ERROR;
    default:
      return CLogFile::FATAL;
  }
}

bool IsTraceLevel(uint8_t level) { return level <= DEBUG; }

// The route of the cryptogram's lines, which all reach the ring.
constexpr uint8_t kRingRoute = 1;
constexpr const char* kRingCategoryName = "Crypto";

class CLogRouter32 : public IVXLOGManager {
 public:
  uint8_t RegisterCategory(const char* name, int) override {
    return name != nullptr && strcmp(name, kRingCategoryName) == 0 ? kRingRoute : kMainCategory;
  }
  int FindCategory(const char*) override { return -1; }

  // Trace lines of the file logger alone are worth formatting only when it
  // would keep them; every other line goes to the ring at least.
  bool IsEnabled(uint8_t route, uint8_t level) override {
    if (route == kRingRoute || !IsTraceLevel(level)) return true;
    CLogFile* file = clog;
    return file != nullptr && file->GetLogLevel() <= CLogFile::DEBUG;
  }

  int Log(uint8_t route, uint8_t level, const char* file, int line, const char* format, ...) override {
    if (format == nullptr) return 0;
    char text[ShmLogger::kMessageSize];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);

    CLogFile* logger = clog;
    if (route != kRingRoute && IsTraceLevel(level)) {
      if (logger != nullptr) logger->WriteLog(CLogFile::DEBUG, "%s:%d %s", BaseName(file), line, text);
      return 1;
    }
    ShmLog("%s", text);
    if (logger != nullptr) logger->WriteLog(FileLoggerLevel(level), "%s", text);
    return 1;
  }

  int SetAllLevels(uint8_t) override { return 0; }
  int SetLevel(uint8_t, uint8_t) override { return 0; }
  int SetEnabled(uint8_t, uint8_t) override { return 0; }
  int GetEnabled(uint8_t) override { return 1; }
  int SetFlagA(uint8_t, uint8_t) override { return 0; }
  int SetFlagB(uint8_t, uint8_t) override { return 0; }
  int GetFlagA(uint8_t) override { return 0; }
  int GetFlagB(uint8_t) override { return 0; }
};

}  // namespace

// The router has no level gate to refresh.
void RefreshLogLevelGate() {}

IVXLOGManager* GetLogManager() {
  // Stateless; never destroyed, so log calls during exit still find it.
  static CLogRouter32* router = new CLogRouter32();
  return router;
}
