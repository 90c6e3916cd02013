/*
 * Implements the ring view over one System V segment and the per-process logger that feeds it.
 * ShmLogger attaches lazily under its lock: it makes sure the key file exists, derives a key with
 * ftok, creates the segment exclusively or else attaches to the existing one, and clears it only
 * when it created it. Each write builds a ShmTextRing view over the attached segment and stores
 * the text there. VLog formats into the logger's member buffers and stores the header first, then
 * the message, whole or in pieces. The free functions at the end all go through one
 * never-destroyed logger.
 */
#include "ShmTextRing.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Clock.h"

namespace {

// Header offsets: byte 0 holds the marker, bytes 1-4 `oldest` and bytes 5-8 `write`.
constexpr size_t kOldestAt = 1;
constexpr size_t kWriteAt = 5;

[[noreturn]] void FailAttach(const char* reason) {
  fprintf(stderr, "%s\n", reason);
  exit(1);
}

}  // namespace

// ---------------------------------------------------------------- ShmTextRing

uint32_t ShmTextRing::ReadOffset(size_t at) const {
  // One read of each byte: another process may be writing them.
  const volatile uint8_t* p = m_Segment + at;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Stores the bytes little-endian, one at a time, in the order ReadOffset expects; the four bytes
// are not written as one unit.
void ShmTextRing::WriteOffsetAt(size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) m_Segment[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t ShmTextRing::Oldest() const { return ReadOffset(kOldestAt); }

uint32_t ShmTextRing::WriteOffset() const { return ReadOffset(kWriteAt); }

size_t ShmTextRing::Store(const char* text, size_t length) {
  if (text == nullptr) return 0;
  const uint32_t n = kDataSize;
  uint32_t oldest = ReadOffset(kOldestAt);
  uint32_t write = ReadOffset(kWriteAt);
  // If either offset is past the data area, the ring restarts empty at offset 0.
  if (oldest >= n || write >= n) oldest = write = 0;
  // Capping at n - 1 (8182) keeps the one byte that always stays free.
  const uint32_t len = static_cast<uint32_t>(std::min<size_t>(length, n - 1));

  // This computes the free space. Equal offsets give free = n, an empty ring. Example: oldest 100,
  // write 8000 gives 100 - 8000 + 8183 = 283 free; a 300-byte text then moves oldest to (8000 +
  // 300 + 1) % 8183 = 118.
  int64_t free = static_cast<int64_t>(oldest) - write;
  if (free < 1) free += n;
  if (free <= len) oldest = (write + len + 1) % n;

  uint8_t* data = m_Segment + kHeaderSize;
  const uint32_t room = n - write;
  // When the text reaches the end of the data area, it is split. With write 8000 and len 300, room
  // is 183: 183 bytes go at the end, 117 at the start, and write becomes 117, one byte short of
  // oldest. When room equals len, the second copy is empty and write becomes 0.
  if (room <= len) {
    memcpy(data + write, text, room);
    memcpy(data, text + room, len - room);
    write = len - room;
  } else {
    memcpy(data + write, text, len);
    write += len;
  }
  // The offsets are published only after the data is copied.
  WriteOffsetAt(kOldestAt, oldest);
  WriteOffsetAt(kWriteAt, write);
  return len;
}

std::string ShmTextRing::Contents() const {
  const uint32_t oldest = Oldest();
  const uint32_t write = WriteOffset();
  if (oldest >= kDataSize || write >= kDataSize) return "";
  const char* data = reinterpret_cast<const char*>(Data());
  // Equal offsets yield an empty string.
  if (oldest <= write) return std::string(data + oldest, write - oldest);
  return std::string(data + oldest, kDataSize - oldest) + std::string(data, write);
}

void ShmLogClear(void* address, size_t size, uint8_t marker) {
  if (address == nullptr || size == 0) return;
  memset(address, 0, size);
  static_cast<uint8_t*>(address)[0] = marker;
}

// ---------------------------------------------------------------- ShmLogger

ShmLogger::ShmLogger(const char* keyFile) : m_KeyFile(keyFile != nullptr ? keyFile : kShmLogKeyFile) {
  memset(m_Message, 0, sizeof(m_Message));
  memset(m_Header, 0, sizeof(m_Header));
}

ShmLogger::~ShmLogger() {
  if (m_Segment != nullptr) shmdt(m_Segment);
}

uint8_t* ShmLogger::Attach() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return AttachLocked();
}

uint8_t* ShmLogger::AttachLocked() {
  if (m_Segment != nullptr) return m_Segment;
  const char* path = m_KeyFile.c_str();
  // Mode "a" creates the key file if it is missing without truncating it, because ftok needs an
  // existing path.
  FILE* keyFile = fopen(path, "a");
  if (keyFile == nullptr) {
    fprintf(stderr, "Create shared mem file %s failed: %s\n", path, strerror(errno));
    exit(1);
  }
  fclose(keyFile);

  const key_t key = ftok(path, 0);
  if (key == -1) {
    const int error = errno;
    fprintf(stderr, "user file %s as key for shared memory\n", path);
    FailAttach(strerror(error));
  }
  bool created = true;
  int id = shmget(key, ShmTextRing::kSegmentSize, IPC_CREAT | IPC_EXCL);
  if (id == -1) {
    // EEXIST means another process made the segment; it is attached as is and not cleared.
    if (errno != EEXIST) FailAttach(strerror(errno));
    created = false;
    id = shmget(key, ShmTextRing::kSegmentSize, 0);
    if (id == -1) FailAttach(strerror(errno));
  }
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) FailAttach(strerror(errno));
  m_Segment = static_cast<uint8_t*>(address);
  if (created) ShmLogClear(m_Segment, ShmTextRing::kSegmentSize, ShmTextRing::kInitialisedMarker);
  return m_Segment;
}

size_t ShmLogger::Write(const char* text) {
  std::lock_guard<std::mutex> lock(m_Lock);
  return WriteLocked(text);
}

size_t ShmLogger::WriteLocked(const char* text) {
  if (text == nullptr) return 0;
  ShmTextRing ring(AttachLocked());
  const size_t length = strlen(text);
  ring.Store(text, length);
  // Returns the full strlen even when Store kept only the first kDataSize - 1 bytes.
  return length;
}

void ShmLogger::Log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VLog(format, ap);
  va_end(ap);
}

void ShmLogger::VLog(const char* format, va_list ap) {
  if (format == nullptr) return;
  std::lock_guard<std::mutex> lock(m_Lock);
  memset(m_Message, 0, sizeof(m_Message));
  memset(m_Header, 0, sizeof(m_Header));
  // vsnprintf truncates the message to 2047 characters.
  vsnprintf(m_Message, sizeof(m_Message), format, ap);

  const time_t now = static_cast<time_t>(Clock::NowUs() / 1000000);
  tm local;
  // If the local time cannot be computed, the header shows zeroed fields.
  if (localtime_r(&now, &local) == nullptr) memset(&local, 0, sizeof(local));
  const size_t used = strftime(m_Header, sizeof(m_Header), "%F %T ", &local);
  // The sequence number is used and then incremented; it wraps at the uint32_t limit.
  snprintf(m_Header + used, sizeof(m_Header) - used, "%u ", m_Sequence++);
  WriteLocked(m_Header);

  const size_t length = strlen(m_Message);
  if (length <= kMaxPiece) {
    WriteLocked(m_Message);
    return;
  }
  size_t from = 0;
  // m_Header is reused as the piece buffer once the header has been stored. Example: a
  // 600-character message goes out as 254, 254 and 92.
  for (size_t piece : Pieces(length)) {
    memcpy(m_Header, m_Message + from, piece);
    m_Header[piece] = '\0';
    WriteLocked(m_Header);
    from += piece;
  }
}

std::vector<size_t> ShmLogger::Pieces(size_t length) {
  std::vector<size_t> pieces;
  // Because this is a do-while loop, a length of 0 yields one piece of 0.
  do {
    const size_t piece = std::min(kMaxPiece, length);
    pieces.push_back(piece);
    length -= piece;
  } while (length > 0);
  return pieces;
}

uint8_t* ShmLogger::Segment() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Segment;
}

uint32_t ShmLogger::NextSequence() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Sequence;
}

// ---------------------------------------------------------------- the process's ring

namespace {

// Never destroyed: a log call during the process's exit still finds it.
ShmLogger& ProcessShmLogger() {
  static ShmLogger* logger = new ShmLogger(kShmLogKeyFile);
  return *logger;
}

}  // namespace

uint8_t* ShmLogAttach() { return ProcessShmLogger().Attach(); }

size_t ShmLogWrite(const char* text) { return ProcessShmLogger().Write(text); }

void ShmLog(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Forwards the va_list to VLog, since a variadic call cannot be passed on to Log.
  ProcessShmLogger().VLog(format, ap);
  va_end(ap);
}
