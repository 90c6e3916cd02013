// Process-wide log manager writing binary records into a System V
// shared-memory ring that an outside viewer (meshwave-log) reads.
#ifndef MESHWAVE_VXLOGMANAGER_H
#define MESHWAVE_VXLOGMANAGER_H

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

enum LogLevel : uint8_t { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, FATAL = 5 };

// Sizes and offsets of the shared segment; a reader in another process relies
// on every one of them, so they never change.
namespace VXLog {
constexpr const char* kKeyFile = "/var/run/stunclient";
constexpr const char* kErrorFile = "/tmp/VXSHMLog.log";
constexpr uint32_t kMagic = 0xF252CB06u;
constexpr int32_t kSegmentSize = 10485760;
constexpr int32_t kHeaderSize = 3608;
constexpr int kMaxCategories = 255;
constexpr int kNameMax = 9;           // a category name keeps at most 9 characters
constexpr int kWrapMargin = 282;      // room always left before the ring's end
constexpr int kReadGap = 283;         // least gap kept between writer and oldest record
constexpr int kTextRoom = 256;        // formatting room of one record
constexpr uint8_t kNoCategory = 255;
constexpr uint8_t kDefaultLevel = INFO;
constexpr char kNulStandIn = '?';    // stored in place of a NUL inside a text
constexpr uint8_t kNoLevel = 255;     // no category writes at all

// The lowest level at which any category of the process-wide manager writes.
// The manager sets it whenever its own setters change a level or an enabled
// flag, and RefreshLogLevelGate() reads it afresh from the segment's header,
// where another process may have written. VXLOG skips a line below it before
// asking the manager: a disabled TRACE line on the data path then costs one
// load of this byte, not two calls that touch the manager and its segment
// (pages that every system call may have made the processor look up afresh).
// 0, letting everything through, until the manager has said otherwise; a
// build with another manager leaves it there.
inline std::atomic<uint8_t> g_lowestLevel{TRACE};
}  // namespace VXLog

#pragma pack(push, 1)
struct VXLogCategorySlot {
  char name[10];
  uint8_t level;
  uint8_t enabled;
  uint8_t flagA;
  uint8_t flagB;
};
struct VXLogHeader {
  uint32_t magic;
  uint32_t headerSize;
  uint32_t ringSize;
  uint32_t reserved0;
  int64_t baseTime;
  uint8_t count;
  uint8_t reserved1[3];
  int32_t readOffset;
  int32_t writeOffset;
  VXLogCategorySlot slots[255];
  uint8_t reserved2[2];
};
#pragma pack(pop)
static_assert(sizeof(VXLogCategorySlot) == 14, "category slot is 14 bytes");
static_assert(offsetof(VXLogHeader, baseTime) == 16, "base time at 16");
static_assert(offsetof(VXLogHeader, count) == 24, "count at 24");
static_assert(offsetof(VXLogHeader, readOffset) == 28, "read offset at 28");
static_assert(offsetof(VXLogHeader, writeOffset) == 32, "write offset at 32");
static_assert(offsetof(VXLogHeader, slots) == 36, "slots at 36");
static_assert(sizeof(VXLogHeader) == VXLog::kHeaderSize, "header is 3608 bytes");

// Recursive POSIX mutex: a log call made while formatting another on the same
// thread must not deadlock.
class CVXMutex {
 public:
  CVXMutex();
  virtual ~CVXMutex();
  CVXMutex(const CVXMutex&) = delete;
  CVXMutex& operator=(const CVXMutex&) = delete;
  void Lock();
  void Unlock();

  class Guard {
   public:
    explicit Guard(CVXMutex& m) : m_(m) { m_.Lock(); }
    ~Guard() { m_.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CVXMutex& m_;
  };

 private:
  pthread_mutex_t m_mutex;
};

class IVXLOGManager {
 public:
  virtual uint8_t RegisterCategory(const char* name, int flags) = 0;
  virtual int FindCategory(const char* name) = 0;
  virtual bool IsEnabled(uint8_t category, uint8_t level) = 0;
  virtual int Log(uint8_t category, uint8_t level, const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 6, 7))) = 0;
  virtual int SetAllLevels(uint8_t level) = 0;
  virtual int SetLevel(uint8_t category, uint8_t level) = 0;
  virtual int SetEnabled(uint8_t category, uint8_t value) = 0;
  virtual int GetEnabled(uint8_t category) = 0;
  virtual int SetFlagA(uint8_t category, uint8_t value) = 0;
  virtual int SetFlagB(uint8_t category, uint8_t value) = 0;
  virtual int GetFlagA(uint8_t category) = 0;
  virtual int GetFlagB(uint8_t category) = 0;

 protected:
  ~IVXLOGManager() = default;
};

class CVXLOGManagerImp : public IVXLOGManager {
 public:
  // The process-wide manager uses the default key file; tests may build a
  // private one on a key file of their own, which then has a segment of its own.
  explicit CVXLOGManagerImp(const char* keyFile = VXLog::kKeyFile);
  virtual ~CVXLOGManagerImp();
  CVXLOGManagerImp(const CVXLOGManagerImp&) = delete;
  CVXLOGManagerImp& operator=(const CVXLOGManagerImp&) = delete;

  uint8_t RegisterCategory(const char* name, int flags) override;
  int FindCategory(const char* name) override;
  bool IsEnabled(uint8_t category, uint8_t level) override;
  int Log(uint8_t category, uint8_t level, const char* file, int line, const char* format, ...) override
      __attribute__((format(printf, 6, 7)));
  int VLog(uint8_t category, uint8_t level, const char* file, int line, const char* format, va_list ap);
  int SetAllLevels(uint8_t level) override;
  int SetLevel(uint8_t category, uint8_t level) override;
  int SetEnabled(uint8_t category, uint8_t value) override;
  int GetEnabled(uint8_t category) override;
  int SetFlagA(uint8_t category, uint8_t value) override;
  int SetFlagB(uint8_t category, uint8_t value) override;
  int GetFlagA(uint8_t category) override;
  int GetFlagB(uint8_t category) override;

  // For readers in the same process (tests).
  const VXLogHeader* Header() const { return m_header; }
  const uint8_t* Ring() const { return m_ring; }

 private:
  VXLogCategorySlot* Slot(uint8_t category);
  void AdvanceReadOverRecord();
  // Stores the lowest level any enabled category writes at in
  // VXLog::g_lowestLevel, when this is the process-wide manager. Called with
  // m_mutex held, after every change of a level or an enabled flag.
  void PublishLowestLevel();
  // Sets one field of a category's slot and publishes the lowest level.
  int SetAndPublish(uint8_t category, uint8_t VXLogCategorySlot::*field, uint8_t value);

  friend IVXLOGManager* GetLogManager();
  friend void RefreshLogLevelGate();

  CVXMutex m_mutex;
  std::map<std::string, uint8_t> m_categories;
  uint8_t* m_segment = nullptr;
  uint8_t* m_ring = nullptr;
  int32_t m_ringSize = VXLog::kSegmentSize;
  VXLogHeader* m_header = nullptr;
  int32_t m_defaultLevel = VXLog::kDefaultLevel;
};

// The process-wide manager, created (with category 0 "Main") on first use.
//
// Declared cold where the manager keeps VXLOG's level gate: only a line that
// passed the gate asks for it, so the compiler takes everything that writes
// a line (the manager's calls and the formatting of the arguments) out of
// the function that logs, into a part of its own elsewhere, and a per-frame
// function keeps only its own path on its pages (HotPath.h). meshwave32's
// router keeps no gate, so there every line asks, and nothing is cold.
#ifndef MESHWAVE_VARIANT32
IVXLOGManager* GetLogManager() __attribute__((cold));
#else
IVXLOGManager* GetLogManager();
#endif

// Sets VXLog::g_lowestLevel from the levels and enabled flags in the
// process-wide manager's header. The client's loop calls it as a wait ends,
// on the schedule of LogGateSchedule, so a threshold that another process
// writes into the header counts from the wake that ends the loop's wait.
// meshwave32's router keeps no gate: there it does nothing.
void RefreshLogLevelGate();

// Appends a line to /tmp/VXSHMLog.log; used only while the segment is set up.
void ReportShmError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reader side, for the viewer.
const char* LogLevelName(uint8_t level);
// True when a well-formed record stands at the header's read offset.
bool IsValidRecordAtRead(const VXLogHeader* header, const uint8_t* ring);
// True when a well-formed record of at most `room` bytes stands at `record`.
bool IsValidRecord(const uint8_t* record, size_t room);
// The same check for a record whose length byte the caller has already read
// as `n`. A writer may rewrite the byte at any time: whoever goes on to use
// the record uses this `n`, never a second read of the byte.
bool IsValidRecordOfLength(const uint8_t* record, uint8_t n, size_t room);
// The viewer's line for the record at `record` whose length was checked as
// `n` (no final newline): local time with milliseconds, category name, level
// name and the n bytes of text on one line with control bytes blanked.
std::string FormatLogRecord(const VXLogHeader* header, const uint8_t* record, uint8_t n);
// Walks the records of a ring of `size` bytes from offset `from` up to `to`,
// going round to the start once where a lap ended, and hands the line of each
// record to `line`. Stops at the first record that is not well-formed. The
// ring may be written while it walks: each length byte is read once, and the
// checked value serves for the line and for the step to the next record.
void WalkLogRecords(const VXLogHeader* header, const uint8_t* ring, int32_t size, int32_t from, int32_t to,
                    const std::function<void(const std::string&)>& line);
// Attaches an existing segment read-only; prints the reason and returns null
// on failure. `size` receives the attached size.
const VXLogHeader* AttachLogSegmentForRead(const char* keyFile, size_t* size);

// A class's cached category id: 255 until registered.
struct LogCategory {
  explicit constexpr LogCategory(const char* n) : name(n) {}
  const char* name;
  std::atomic<uint8_t> id{VXLog::kNoCategory};
  // Registers the name when the id is still unregistered, and returns the id.
  uint8_t Get() {
    uint8_t v = id.load(std::memory_order_relaxed);
    if (v == VXLog::kNoCategory) {
      v = GetLogManager()->RegisterCategory(name, 0);
      id.store(v, std::memory_order_relaxed);
    }
    return v;
  }
};

// Category 0, for code without a category of its own.
constexpr uint8_t kMainCategory = 0;

// A log text that the system has always written, misspellings included:
// people and tools search logs for it as it stands. Marks it so that nobody
// mends it; the text itself is unchanged.
#define MW_FIXED_TEXT(text) text

// The call-site convention: test the level before formatting anything.
#define VXLOG(category, level, ...)                                                         \
  do {                                                                                       \
    if ((level) >= VXLog::g_lowestLevel.load(std::memory_order_relaxed)) {                   \
      IVXLOGManager* vxlog_mgr_ = GetLogManager();                                           \
      uint8_t vxlog_cat_ = (category);                                                       \
      if (vxlog_mgr_ && vxlog_mgr_->IsEnabled(vxlog_cat_, (level)))                          \
        vxlog_mgr_->Log(vxlog_cat_, (level), __FILE__, __LINE__, __VA_ARGS__);               \
    }                                                                                        \
  } while (0)

#endif
