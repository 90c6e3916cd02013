#include "VXLOGManager.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Clock.h"

// ---------------------------------------------------------------- CVXMutex

CVXMutex::CVXMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

CVXMutex::~CVXMutex() { pthread_mutex_destroy(&m_mutex); }

void CVXMutex::Lock() { pthread_mutex_lock(&m_mutex); }

void CVXMutex::Unlock() { pthread_mutex_unlock(&m_mutex); }

// ---------------------------------------------------------------- helpers

void ReportShmError(const char* format, ...) {
  FILE* f = fopen(VXLog::kErrorFile, "a+");
  if (!f) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(f, format, ap);
  va_end(ap);
  fflush(f);
  fclose(f);
}

namespace {

// Copies at most kNameMax characters of a name into a NUL-terminated key.
std::string CategoryKey(const char* name) { return std::string(name, strnlen(name, VXLog::kNameMax)); }

}  // namespace

// ---------------------------------------------------------------- CVXLOGManagerImp

CVXLOGManagerImp::CVXLOGManagerImp(const char* keyFile) {
  m_defaultLevel = VXLog::kDefaultLevel;
  m_ringSize = VXLog::kSegmentSize;

  FILE* f = fopen(keyFile, "a");
  if (f) {
    fclose(f);
  } else {
    fprintf(stderr, "Create shared mem file %s failed: %s\n", keyFile, strerror(errno));
  }

  key_t key = ftok(keyFile, 0);
  if (key == -1) {
    int err = errno;
    ReportShmError("user file %s as key for shared memory\n", keyFile);
    ReportShmError("ftok failed, err: %s\n", strerror(err));
    exit(1);
  }
  int id = shmget(key, VXLog::kSegmentSize, 0);
  if (id == -1) {
    int err = errno;
    ReportShmError("shmget failed, err: %s\n", strerror(err));
    if (err == EINVAL) {
      // A segment of this key exists but is smaller (left by another build).
      int old = shmget(key, 0, 0);
      if (old != -1) shmctl(old, IPC_RMID, nullptr);
    }
    id = shmget(key, VXLog::kSegmentSize, IPC_CREAT | 0666);
    if (id == -1) {
      ReportShmError("iishmget failed, error: %s\n", strerror(errno));
      exit(1);
    }
  }
  void* seg = shmat(id, nullptr, 0);
  if (seg == reinterpret_cast<void*>(-1)) {
    ReportShmError("shmat failed, error: %s\n", strerror(errno));
    exit(1);
  }
  m_segment = static_cast<uint8_t*>(seg);
  memset(m_segment, 0, VXLog::kSegmentSize);

  VXLogHeader* h = reinterpret_cast<VXLogHeader*>(m_segment);
  memset(h, 0, sizeof(*h));
  h->magic = VXLog::kMagic;
  h->headerSize = VXLog::kHeaderSize;
  h->ringSize = VXLog::kSegmentSize - VXLog::kHeaderSize;
  h->readOffset = 0;
  h->writeOffset = 0;
  h->count = 0;
  h->baseTime = Clock::NowUs() / 1000000;
  m_ring = m_segment + VXLog::kHeaderSize;
  m_ringSize = static_cast<int32_t>(h->ringSize);
  m_header = h;
}

CVXLOGManagerImp::~CVXLOGManagerImp() {
  // The process-wide manager is never destroyed; a private one lets go of its
  // segment (the segment itself stays for the next user of the key).
  if (m_segment) shmdt(m_segment);
  m_segment = nullptr;
  m_ring = nullptr;
  m_header = nullptr;
}

VXLogCategorySlot* CVXLOGManagerImp::Slot(uint8_t category) {
  if (!m_header || category >= m_header->count) return nullptr;
  return &m_header->slots[category];
}

uint8_t CVXLOGManagerImp::RegisterCategory(const char* name, int flags) {
  if (!m_header || m_header->count >= VXLog::kMaxCategories) return VXLog::kNoCategory;
  if (!name || !*name) return VXLog::kNoCategory;
  std::string key = CategoryKey(name);

  CVXMutex::Guard g(m_mutex);
  auto it = m_categories.find(key);
  if (it != m_categories.end()) return it->second;
  if (m_header->count >= VXLog::kMaxCategories) return VXLog::kNoCategory;
  uint8_t id = m_header->count;
  VXLogCategorySlot& s = m_header->slots[id];
  memset(&s, 0, sizeof(s));
  s.enabled = 1;
  s.flagA = flags & 1;
  s.flagB = (flags >> 1) & 1;
  s.level = static_cast<uint8_t>(m_defaultLevel);
  memcpy(s.name, key.data(), key.size());
  m_categories[key] = id;
  m_header->count = static_cast<uint8_t>(id + 1);
  PublishLowestLevel();
  return id;
}

int CVXLOGManagerImp::FindCategory(const char* name) {
  if (!m_header || !name || !*name) return -1;
  CVXMutex::Guard g(m_mutex);
  auto it = m_categories.find(CategoryKey(name));
  return it == m_categories.end() ? -1 : it->second;
}

bool CVXLOGManagerImp::IsEnabled(uint8_t category, uint8_t level) {
  VXLogCategorySlot* s = Slot(category);
  return s && s->enabled == 1 && level >= s->level;
}

int CVXLOGManagerImp::Log(uint8_t category, uint8_t level, const char* file, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = VLog(category, level, file, line, format, ap);
  va_end(ap);
  return r;
}

void CVXLOGManagerImp::AdvanceReadOverRecord() {
  m_header->readOffset += m_ring[m_header->readOffset] + 8;
}

int CVXLOGManagerImp::VLog(uint8_t category, uint8_t level, const char* /*file*/, int /*line*/,
                           const char* format, va_list ap) {
  if (!IsEnabled(category, level)) return 0;

  CVXMutex::Guard g(m_mutex);
  VXLogHeader* h = m_header;
  if (!format) return 1;
  // The header lies in memory other processes may write: never follow an
  // offset out of the ring.
  if (h->writeOffset < 0 || h->writeOffset >= m_ringSize - VXLog::kWrapMargin) h->writeOffset = 0;
  if (h->readOffset < 0 || h->readOffset >= m_ringSize - VXLog::kWrapMargin) h->readOffset = 0;
  int32_t w = h->writeOffset;
  uint8_t* rec = m_ring + w;
  char* text = reinterpret_cast<char*>(rec + 7);
  int r = vsnprintf(text, VXLog::kTextRoom, format, ap);
  if (r <= 0) return 1;
  int n = r;
  if (r >= VXLog::kTextRoom) {
    text[254] = '\n';
    n = 255;
  }
  // A "%c" of a received byte can put a NUL inside the text; a reader takes
  // the text as a NUL-terminated string of exactly n characters, so such a
  // byte is stored as a visible stand-in.
  for (char* p = text; (p = static_cast<char*>(memchr(p, 0, text + n - p))) != nullptr; ++p) *p = VXLog::kNulStandIn;
  text[n] = 0;
  text[n + 1] = 0;

  int64_t us = Clock::NowUs();
  int32_t ms = static_cast<int32_t>((us / 1000000 - h->baseTime) * 1000 + (us % 1000000) / 1000);
  rec[0] = static_cast<uint8_t>(n);
  rec[1] = category;
  rec[2] = level;
  memcpy(rec + 3, &ms, sizeof(ms));
  h->writeOffset = w + n + 8;

  if (h->writeOffset + VXLog::kWrapMargin >= m_ringSize) {
    h->writeOffset = 0;
    if (h->readOffset == 0) {
      // The oldest record sits where the next one goes: give up whole records.
      while (h->readOffset < VXLog::kReadGap) AdvanceReadOverRecord();
    }
  }
  if (h->writeOffset < h->readOffset) {
    while (h->readOffset - h->writeOffset < VXLog::kReadGap) {
      AdvanceReadOverRecord();
      if (h->readOffset + VXLog::kWrapMargin >= m_ringSize) {
        h->readOffset = 0;
        break;
      }
    }
  }
  return 1;
}

int CVXLOGManagerImp::SetAllLevels(uint8_t level) {
  if (!m_header) return 0;
  CVXMutex::Guard g(m_mutex);
  m_defaultLevel = level;
  for (int i = 0; i < m_header->count; ++i) m_header->slots[i].level = level;
  PublishLowestLevel();
  return 1;
}

// A level or an enabled flag moves the lowest level written at: changed and
// published under the mutex, so that two changes at once publish both.
int CVXLOGManagerImp::SetAndPublish(uint8_t category, uint8_t VXLogCategorySlot::*field, uint8_t value) {
  CVXMutex::Guard g(m_mutex);
  VXLogCategorySlot* s = Slot(category);
  if (!s) return 0;
  s->*field = value;
  PublishLowestLevel();
  return 1;
}

int CVXLOGManagerImp::SetLevel(uint8_t category, uint8_t level) {
  return SetAndPublish(category, &VXLogCategorySlot::level, level);
}

int CVXLOGManagerImp::SetEnabled(uint8_t category, uint8_t value) {
  return SetAndPublish(category, &VXLogCategorySlot::enabled, value);
}

#define VX_SLOT_SETTER(op, field)                            \
  int CVXLOGManagerImp::op(uint8_t category, uint8_t value) { \
    VXLogCategorySlot* s = Slot(category);                   \
    if (!s) return 0;                                        \
    s->field = value;                                        \
    return 1;                                                \
  }
#define VX_SLOT_GETTER(op, field)                \
  int CVXLOGManagerImp::op(uint8_t category) {   \
    VXLogCategorySlot* s = Slot(category);       \
    return s ? s->field : 0;                     \
  }
VX_SLOT_SETTER(SetFlagA, flagA)
VX_SLOT_SETTER(SetFlagB, flagB)
VX_SLOT_GETTER(GetEnabled, enabled)
VX_SLOT_GETTER(GetFlagA, flagA)
VX_SLOT_GETTER(GetFlagB, flagB)
#undef VX_SLOT_SETTER
#undef VX_SLOT_GETTER

// ---------------------------------------------------------------- process-wide manager

namespace {
CVXMutex g_creationMutex;
std::atomic<IVXLOGManager*> g_logManager{nullptr};
}  // namespace

void CVXLOGManagerImp::PublishLowestLevel() {
  // A private manager (of a test) is not the one VXLOG asks.
  if (!m_header || g_logManager.load(std::memory_order_acquire) != this) return;
  uint8_t lowest = VXLog::kNoLevel;
  for (int i = 0; i < m_header->count; ++i) {
    const VXLogCategorySlot& slot = m_header->slots[i];
    if (slot.enabled == 1 && slot.level < lowest) lowest = slot.level;
  }
  VXLog::g_lowestLevel.store(lowest, std::memory_order_relaxed);
}

IVXLOGManager* GetLogManager() {
  IVXLOGManager* m = g_logManager.load(std::memory_order_acquire);
  if (m) return m;
  CVXMutex::Guard g(g_creationMutex);
  m = g_logManager.load(std::memory_order_acquire);
  if (!m) {
    auto* manager = new CVXLOGManagerImp();
    // "Main" goes in before the manager is published: a thread that finds it
    // through the fast path above without the creation lock would otherwise
    // be able to register its own name first and take category 0.
    manager->RegisterCategory("Main", 0);
    g_logManager.store(manager, std::memory_order_release);
    CVXMutex::Guard published(manager->m_mutex);
    manager->PublishLowestLevel();
    m = manager;
  }
  return m;
}

void RefreshLogLevelGate() {
  // Only GetLogManager() publishes a manager, always of this class.
  auto* manager = static_cast<CVXLOGManagerImp*>(g_logManager.load(std::memory_order_acquire));
  if (manager == nullptr) return;
  CVXMutex::Guard g(manager->m_mutex);
  manager->PublishLowestLevel();
}

// ---------------------------------------------------------------- reader side

const char* LogLevelName(uint8_t level) {
  static const char* const kNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
  return level <= FATAL ? kNames[level] : nullptr;
}

namespace {
// One read of a byte that another process (or thread) may be writing: the
// compiler may neither repeat nor drop it, and it is no data race.
uint8_t ReadByteOnce(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
}  // namespace

bool IsValidRecord(const uint8_t* record, size_t room) {
  if (room < 9) return false;
  return IsValidRecordOfLength(record, ReadByteOnce(record), room);
}

bool IsValidRecordOfLength(const uint8_t* record, uint8_t n, size_t room) {
  if (room < 9) return false;
  if (n == 0 || static_cast<size_t>(n) + 8 > room) return false;
  if (record[2] > FATAL) return false;
  const char* text = reinterpret_cast<const char*>(record + 7);
  return strnlen(text, n + 1) == n && text[n] == 0;
}

bool IsValidRecordAtRead(const VXLogHeader* header, const uint8_t* ring) {
  if (!header || !ring) return false;
  int32_t r = header->readOffset;
  if (r < 0 || static_cast<uint32_t>(r) >= header->ringSize) return false;
  return IsValidRecord(ring + r, header->ringSize - r);
}

std::string FormatLogRecord(const VXLogHeader* h, const uint8_t* rec, uint8_t n) {
  uint8_t cat = rec[1];
  uint8_t level = rec[2];
  int32_t ms;
  memcpy(&ms, rec + 3, sizeof(ms));
  int64_t total = h->baseTime * 1000 + ms;
  int64_t sec = total >= 0 ? total / 1000 : (total - 999) / 1000;
  int msec = static_cast<int>(total - sec * 1000);
  time_t t = static_cast<time_t>(sec);
  struct tm tmv;
  char when[32] = "?";
  if (localtime_r(&t, &tmv)) strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tmv);

  char name[11] = "?";
  if (cat < h->count) {
    memcpy(name, h->slots[cat].name, 10);
    name[10] = 0;
  }
  // The text may quote what arrived from the network: keep control bytes off
  // the terminal, and print each record on one line.
  std::string text(reinterpret_cast<const char*>(rec + 7), n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t') c = ' ';
    if (u == 0x7f) c = ' ';
  }
  const char* lv = LogLevelName(level);
  char head[80];
  snprintf(head, sizeof(head), "%s.%03d %-9s %s ", when, msec, name, lv ? lv : "?????");
  return head + text;
}

void WalkLogRecords(const VXLogHeader* h, const uint8_t* ring, int32_t size, int32_t from, int32_t to,
                    const std::function<void(const std::string&)>& line) {
  int32_t pos = from;
  int wraps = 0;
  // Every record takes at least 9 bytes, so this bounds the walk even if the
  // writer changes the ring under us.
  for (int64_t steps = 0; pos != to && steps < size / 9 + 2; ++steps) {
    if (pos < 0 || pos >= size) break;
    const uint8_t n = ReadByteOnce(ring + pos);
    if (n == 0) {  // the end of the previous lap
      if (pos < to || ++wraps > 1) break;
      pos = 0;
      continue;
    }
    if (!IsValidRecordOfLength(ring + pos, n, static_cast<size_t>(size - pos))) break;
    line(FormatLogRecord(h, ring + pos, n));
    pos += n + 8;
  }
}

const VXLogHeader* AttachLogSegmentForRead(const char* keyFile, size_t* size) {
  key_t key = ftok(keyFile, 0);
  if (key == -1) {
    printf("ftok failed(%s), %s not exist!\n", strerror(errno), keyFile);
    return nullptr;
  }
  int id = shmget(key, 0, 0);
  if (id == -1) {
    printf("shmget failed(%s)\n", strerror(errno));
    return nullptr;
  }
  shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz < static_cast<size_t>(VXLog::kHeaderSize)) {
    printf("shmget failed(%s)\n", strerror(errno ? errno : EINVAL));
    return nullptr;
  }
  void* seg = shmat(id, nullptr, SHM_RDONLY);
  if (seg == reinterpret_cast<void*>(-1)) {
    printf("shmat failed(%s)\n", strerror(errno));
    return nullptr;
  }
  const VXLogHeader* h = static_cast<const VXLogHeader*>(seg);
  // Never trust the header's sizes beyond what was actually attached.
  if (h->headerSize != static_cast<uint32_t>(VXLog::kHeaderSize) ||
      static_cast<uint64_t>(h->headerSize) + h->ringSize > ds.shm_segsz) {
    printf("shmat failed(%s)\n", strerror(EINVAL));
    shmdt(seg);
    return nullptr;
  }
  if (size) *size = ds.shm_segsz;
  return h;
}
