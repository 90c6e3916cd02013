// The shared-memory text ring of meshwave32: an 8192-byte System V segment,
// keyed by the file "/var/run/stun_client", into which the program writes
// plain text lines for an outside viewer. The program never reads it.
//
// Segment layout (little-endian, packed): byte 0 the marker (1 once its
// creator cleared it), bytes 1-4 `oldest` and bytes 5-8 `write`, offsets into
// the data area of 8183 bytes that follows. The valid text runs from oldest
// up to write (exclusive), wrapping at the end of the data area; one byte
// always stays free between the newest text and the oldest. Texts are stored
// back to back with no length, separator or NUL of their own.
//
// ShmTextRing is a view of one segment; ShmLogger holds what one process
// keeps of its ring (the attached segment, the sequence counter, the format
// areas) behind a lock of its own, so one call's header and message stay
// together. ShmLog and its companions use the process's one ShmLogger on
// the fixed key file; tests build ShmLoggers on key files of their own.
// Another process may write the segment at any moment: the offsets are read
// once per write and checked against the data area before they are used.
#ifndef MESHWAVE_SHMTEXTRING_H
#define MESHWAVE_SHMTEXTRING_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

constexpr const char* kShmLogKeyFile = "/var/run/stun_client";

class ShmTextRing {
 public:
  static constexpr size_t kSegmentSize = 8192;
  static constexpr size_t kHeaderSize = 9;
  static constexpr uint32_t kDataSize = 8183;
  static constexpr uint8_t kInitialisedMarker = 1;

  // A view of the kSegmentSize bytes at `segment`; owns nothing.
  explicit ShmTextRing(uint8_t* segment) : m_Segment(segment) {}

  uint8_t Marker() const { return m_Segment[0]; }
  uint32_t Oldest() const;
  uint32_t WriteOffset() const;
  const uint8_t* Data() const { return m_Segment + kHeaderSize; }

  // Stores the `length` bytes of `text` at the write offset, wrapping at the
  // end of the data area and moving `oldest` past what the text overwrites.
  // Offsets outside the data area (a segment damaged or written by someone
  // else) make the ring start over empty. A text longer than the data area
  // keeps only its first kDataSize - 1 bytes. Returns the bytes stored.
  size_t Store(const char* text, size_t length);
  // The valid text, oldest byte first (for viewers and tests).
  std::string Contents() const;

 private:
  uint32_t ReadOffset(size_t at) const;
  void WriteOffsetAt(size_t at, uint32_t value);

  uint8_t* m_Segment;
};

// Zero-fills `size` bytes at `address` and sets the first byte to `marker`.
void ShmLogClear(void* address, size_t size, uint8_t marker);

class ShmLogger {
 public:
  // A message is formatted into 2048 bytes and stored in pieces of at most
  // 254 characters, each after the one before.
  static constexpr size_t kMessageSize = 2048;
  static constexpr size_t kHeaderAreaSize = 256;
  static constexpr size_t kMaxPiece = 254;

  explicit ShmLogger(const char* keyFile = kShmLogKeyFile);
  // Lets go of the segment (the segment itself stays for other users).
  ~ShmLogger();
  ShmLogger(const ShmLogger&) = delete;
  ShmLogger& operator=(const ShmLogger&) = delete;

  // Creates (or attaches to) the segment of the key file and returns its
  // address; a fresh segment is cleared with marker 1. Ends the process with
  // status 1, after a message on standard error, when it cannot.
  uint8_t* Attach();
  // Stores `text` (without its NUL), attaching first when not yet attached.
  // Returns the text's length.
  size_t Write(const char* text);
  // Stores the header "<%F %T of now> <sequence> " and then the message.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void VLog(const char* format, va_list ap);

  // The lengths of the pieces a message of `length` characters is stored in.
  static std::vector<size_t> Pieces(size_t length);

  // The attached segment, null before the first write.
  uint8_t* Segment();
  // The sequence number the next Log call uses.
  uint32_t NextSequence();

 private:
  uint8_t* AttachLocked();
  size_t WriteLocked(const char* text);

  std::mutex m_Lock;
  std::string m_KeyFile;
  uint8_t* m_Segment = nullptr;
  uint32_t m_Sequence = 0;
  char m_Message[kMessageSize];
  char m_Header[kHeaderAreaSize];
};

// The process's ring on kShmLogKeyFile, attached at the first write.
uint8_t* ShmLogAttach();
size_t ShmLogWrite(const char* text);
void ShmLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // MESHWAVE_SHMTEXTRING_H
