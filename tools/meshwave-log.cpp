// meshwave-log: prints the records of meshwave's shared-memory log ring,
// oldest first, one line each; with -f it keeps following new records. With
// -l CATEGORY=LEVEL it sets that category's threshold in the segment's header
// instead (the running program takes it from there) and prints nothing else.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "VXLOGManager.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

void Usage() {
  fprintf(stderr,
          "usage: meshwave-log [-f] [-k keyfile] [-l CATEGORY=LEVEL]...\n"
          "  -f                 keep following new records\n"
          "  -k keyfile         key file of the segment (default %s)\n"
          "  -l CATEGORY=LEVEL  set the category's threshold (LEVEL: TRACE, DEBUG, INFO,\n"
          "                     WARN, ERROR, FATAL or 0 to 5) and print no records\n",
          VXLog::kKeyFile);
}

struct Threshold {
  std::string category;  // as the header keeps it: cut to VXLog::kNameMax
  uint8_t level;
};

// "CATEGORY=LEVEL"; false when it is not one.
bool ParseThreshold(const char* text, Threshold* out) {
  const char* eq = strchr(text, '=');
  if (eq == nullptr || eq == text) return false;
  out->category.assign(text, static_cast<size_t>(eq - text));
  if (out->category.size() > static_cast<size_t>(VXLog::kNameMax)) out->category.resize(VXLog::kNameMax);
  const char* level = eq + 1;
  if (level[0] >= '0' && level[0] <= '5' && level[1] == '\0') {
    out->level = static_cast<uint8_t>(level[0] - '0');
    return true;
  }
  for (uint8_t l = TRACE; l <= FATAL; ++l) {
    std::string name = LogLevelName(l);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (strcasecmp(level, name.c_str()) == 0) {
      out->level = l;
      return true;
    }
  }
  return false;
}

// Attaches the segment of `keyFile` for writing; prints the reason on
// standard error and returns null when there is none to write.
VXLogHeader* AttachLogSegmentForWrite(const char* keyFile) {
  const key_t key = ftok(keyFile, 0);
  const int id = key == -1 ? -1 : shmget(key, 0, 0);
  shmid_ds ds;
  if (id == -1 || shmctl(id, IPC_STAT, &ds) != 0) {
    fprintf(stderr, "no log segment of %s: %s\n", keyFile, strerror(errno));
    return nullptr;
  }
  if (ds.shm_segsz < static_cast<size_t>(VXLog::kHeaderSize)) {
    fprintf(stderr, "the segment of %s is not a log segment\n", keyFile);
    return nullptr;
  }
  void* seg = shmat(id, nullptr, 0);
  if (seg == reinterpret_cast<void*>(-1)) {
    fprintf(stderr, "cannot attach the log segment of %s: %s\n", keyFile, strerror(errno));
    return nullptr;
  }
  VXLogHeader* h = static_cast<VXLogHeader*>(seg);
  if (h->magic != VXLog::kMagic || h->headerSize != static_cast<uint32_t>(VXLog::kHeaderSize)) {
    fprintf(stderr, "the segment of %s is not a log segment\n", keyFile);
    shmdt(seg);
    return nullptr;
  }
  return h;
}

// The name in a category slot.
std::string SlotName(const VXLogCategorySlot& slot) {
  return std::string(slot.name, strnlen(slot.name, VXLog::kNameMax));
}

// Sets each threshold in the header; 0 when every category was found, else 1
// (the others are set all the same).
int SetThresholds(const char* keyFile, const std::vector<Threshold>& thresholds) {
  VXLogHeader* h = AttachLogSegmentForWrite(keyFile);
  if (h == nullptr) return 1;
  // The program writes the header meanwhile: each field is read and written once.
  const int count = *static_cast<volatile uint8_t*>(&h->count);
  int status = 0;
  for (const Threshold& t : thresholds) {
    int found = -1;
    for (int i = 0; i < count && found < 0; ++i)
      if (SlotName(h->slots[i]) == t.category) found = i;
    if (found < 0) {
      std::string names;
      for (int i = 0; i < count; ++i) names += " " + SlotName(h->slots[i]);
      fprintf(stderr, "no category %s; the log has:%s\n", t.category.c_str(), names.c_str());
      status = 1;
      continue;
    }
    *static_cast<volatile uint8_t*>(&h->slots[found].level) = t.level;
  }
  shmdt(h);
  return status;
}

// Prints the records from offset `from` up to `to` of a ring of `size` bytes.
void PrintRange(const VXLogHeader* h, const uint8_t* ring, int32_t size, int32_t from, int32_t to) {
  WalkLogRecords(h, ring, size, from, to, [](const std::string& line) {
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
  });
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool follow = false;
  std::string keyFile = VXLog::kKeyFile;
  std::vector<Threshold> thresholds;
  int opt;
  while ((opt = getopt(argc, argv, "fk:l:h")) != -1) {
    Threshold t;
    switch (opt) {
      case 'f': follow = true; break;
      case 'k': keyFile = optarg; break;
      case 'l':
        if (!ParseThreshold(optarg, &t)) {
          Usage();
          return 2;
        }
        thresholds.push_back(t);
        break;
      default: Usage(); return 2;
    }
  }
  if (!thresholds.empty()) return SetThresholds(keyFile.c_str(), thresholds);
  size_t size = 0;
  const VXLogHeader* h = AttachLogSegmentForRead(keyFile.c_str(), &size);
  if (!h) return 1;
  // The sizes as checked against the attached segment: any process may write
  // the header later, and a ring size read again then could lead the walk
  // past the end of the mapping.
  const uint8_t* ring = reinterpret_cast<const uint8_t*>(h) + VXLog::kHeaderSize;
  const uint64_t attachedRing = size - static_cast<size_t>(VXLog::kHeaderSize);
  uint64_t usable = h->ringSize < attachedRing ? h->ringSize : attachedRing;
  if (usable > INT32_MAX) usable = INT32_MAX;
  const int32_t ringSize = static_cast<int32_t>(usable);

  int32_t last = h->writeOffset;
  PrintRange(h, ring, ringSize, h->readOffset, last);
  if (!follow) return 0;

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  int64_t base = h->baseTime;
  while (!g_stop) {
    usleep(100 * 1000);
    if (h->magic != VXLog::kMagic) continue;  // the writer is setting the segment up
    if (h->baseTime != base) {                // a new writer started: begin again
      base = h->baseTime;
      last = h->readOffset;
    }
    int32_t w = h->writeOffset;
    if (w != last) {
      PrintRange(h, ring, ringSize, last, w);
      last = w;
    }
  }
  return 0;
}
