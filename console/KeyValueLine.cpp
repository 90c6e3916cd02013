/*
 * Looks up "key=value" settings in a file read through a descriptor. GetValueByKey rewinds the
 * file and reads it one line at a time with ReadLine, which takes bytes one by one up to a
 * newline. It skips comment and short lines, splits each remaining line at its first '=', trims
 * both halves and compares the key without regard to case. The first matching line supplies the
 * value, and every copy is bounded by kMaxLineLength and the target's size.
 */
#include "KeyValueLine.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

// Copies `length` bytes of `source`, cut to kMaxLineLength and to size - 1,
// into `target` and terminates it.
void CopyCut(char* target, size_t size, const char* source, size_t length) {
  if (target == nullptr || size == 0) return;
  size_t n = length;
  if (n > kMaxLineLength) n = kMaxLineLength;
  // size - 1 keeps room for the terminating NUL.
  if (n > size - 1) n = size - 1;
  memcpy(target, source, n);
  target[n] = '\0';
}

bool IsSpace(char ch) { return isspace(static_cast<unsigned char>(ch)) != 0; }

// One byte from `fd`: 1 when read, 0 at the end of the file or on an error.
int ReadByte(int fd, char* ch) {
  for (;;) {
    const ssize_t n = read(fd, ch, 1);
    if (n == 1) return 1;
    // An interrupted read is retried; any other error is treated like the end of the file.
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace

char* SafeStrCpy(char* target, const char* source, size_t size) {
  if (target == nullptr || source == nullptr || size == 0) return target;
  // strnlen bounds the scan, so an unterminated or longer source is cut to size - 1 characters.
  size_t n = strnlen(source, size - 1);
  memcpy(target, source, n);
  target[n] = '\0';
  return target;
}

void SplitKeyValue(const char* line, char* key, size_t keySize, char* value, size_t valueSize) {
  if (line == nullptr) line = "";
  // Only the first '=' splits the line, so the value may itself contain '='. A line without '='
  // becomes all key with an empty value.
  const char* eq = strchr(line, '=');
  if (eq == nullptr) {
    CopyCut(key, keySize, line, strlen(line));
    CopyCut(value, valueSize, "", 0);
    return;
  }
  CopyCut(key, keySize, line, static_cast<size_t>(eq - line));
  CopyCut(value, valueSize, eq + 1, strlen(eq + 1));
}

void TrimString(char* text) {
  if (text == nullptr) return;
  size_t begin = 0;
  while (text[begin] != '\0' && IsSpace(text[begin])) begin++;
  size_t end = begin + strlen(text + begin);
  while (end > begin && IsSpace(text[end - 1])) end--;
  // The source and target overlap, which is why memmove is used. For example, "  a b \t" becomes
  // "a b".
  memmove(text, text + begin, end - begin);
  text[end - begin] = '\0';
}

int ReadLine(int fd, char* line, size_t size) {
  size_t keep = kMaxLineLength;
  if (line == nullptr || size == 0)
    keep = 0;
  else if (keep > size - 1)
    keep = size - 1;

  size_t stored = 0;
  bool anyByte = false;
  char ch;
  while (ReadByte(fd, &ch)) {
    anyByte = true;
    if (ch == '\n') break;
    // Bytes past the limit are still read and dropped, so the next call starts at the next line. A
    // CR is stored like any other byte.
    if (stored < keep) line[stored++] = ch;
  }
  if (line != nullptr && size != 0) line[stored] = '\0';
  // -1 means no byte at all was read. A last line without a newline is still returned.
  return anyByte ? static_cast<int>(stored) : -1;
}

int GetValueByKey(int fd, const char* key, char* value, size_t size) {
  if (value != nullptr && size != 0) value[0] = '\0';
  if (key == nullptr || value == nullptr || size == 0) return -1;
  // The rewind makes every lookup search from the start of the file, whatever earlier reads
  // consumed.
  if (lseek(fd, 0, SEEK_SET) < 0) return -1;

  char line[kLineBufferSize];
  char lineKey[kLineBufferSize];
  char lineValue[kLineBufferSize];
  while (ReadLine(fd, line, sizeof(line)) >= 0) {
    // Comments, and lines that start with a space, are not key lines.
    if (strlen(line) < 2 || line[0] == '#' || line[0] == ' ') continue;
    // Lines that begin with another blank, such as a tab, get past the check above. A key that
    // starts with '#' after trimming is skipped below.
    SplitKeyValue(line, lineKey, sizeof(lineKey), lineValue, sizeof(lineValue));
    TrimString(lineKey);
    TrimString(lineValue);
    if (lineKey[0] == '#' || strcasecmp(lineKey, key) != 0) continue;
    SafeStrCpy(value, lineValue, size);
    return 0;
  }
  // When no key matches, the value stays the empty string set on entry.
  return -1;
}
