// meshwave-log: prints the records of meshwave's shared-memory log ring,
// oldest first, one line each; with -f it keeps following new records.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "VXLOGManager.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

void Usage() {
  fprintf(stderr,
          "usage: meshwave-log [-f] [-k keyfile]\n"
          "  -f          keep following new records\n"
          "  -k keyfile  key file of the segment (default %s)\n",
          VXLog::kKeyFile);
}

void PrintRecord(const VXLogHeader* h, const uint8_t* rec) {
  uint8_t n = rec[0];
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
  printf("%s.%03d %-9s %s %s\n", when, msec, name, lv ? lv : "?????", text.c_str());
}

// Prints the records from offset `from` up to `to` of a ring of `size` bytes.
void PrintRange(const VXLogHeader* h, const uint8_t* ring, int32_t size, int32_t from, int32_t to) {
  int32_t pos = from;
  int wraps = 0;
  // Every record takes at least 9 bytes, so this bounds the walk even if the
  // writer changes the ring under us.
  for (int64_t steps = 0; pos != to && steps < size / 9 + 2; ++steps) {
    if (pos < 0 || pos >= size) break;
    if (ring[pos] == 0) {  // the end of the previous lap
      if (pos < to || ++wraps > 1) break;
      pos = 0;
      continue;
    }
    if (!IsValidRecord(ring + pos, static_cast<size_t>(size - pos))) break;
    PrintRecord(h, ring + pos);
    pos += ring[pos] + 8;
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool follow = false;
  std::string keyFile = VXLog::kKeyFile;
  int opt;
  while ((opt = getopt(argc, argv, "fk:h")) != -1) {
    switch (opt) {
      case 'f': follow = true; break;
      case 'k': keyFile = optarg; break;
      default: Usage(); return 2;
    }
  }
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
