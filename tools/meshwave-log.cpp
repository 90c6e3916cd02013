// meshwave-log: prints the records of meshwave's shared-memory log ring,
// oldest first, one line each; with -f it keeps following new records.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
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
