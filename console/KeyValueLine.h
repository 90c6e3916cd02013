// The small key=value line reader with which the configuration dialogue reads
// the current identity from a configuration file: one line at a time from a
// descriptor, split at the first "=", trimmed, and looked up by key without
// regard to letter case.
//
// Every routine is bounded by the sizes it is given and by kMaxLineLength, so
// a file of any content (over-long lines, lines without "=", NUL bytes, no
// final newline) is read without overflow. A NUL byte inside a line ends the
// text that the later steps see.
//
// Threading: no state of their own; any thread, one descriptor per caller.
#ifndef MESHWAVE_KEYVALUELINE_H
#define MESHWAVE_KEYVALUELINE_H

#include <cstddef>

// Longest line, key or value kept; a longer one is cut to this length.
constexpr size_t kMaxLineLength = 3999;
// Size of a buffer that holds any line, key or value, NUL included.
constexpr size_t kLineBufferSize = kMaxLineLength + 1;

// Copies at most size - 1 bytes of `source` into `target` and terminates it.
// A null source or target, or a size of 0, leaves the target unchanged.
// Returns the target.
char* SafeStrCpy(char* target, const char* source, size_t size);

// Splits `line` at its first "=" into `key` and `value`, each cut to
// kMaxLineLength characters and to its buffer's size - 1. A line without "="
// gives the whole line as key and an empty value. The line is not changed.
void SplitKeyValue(const char* line, char* key, size_t keySize, char* value, size_t valueSize);

// Removes leading and trailing white space (isspace in the C locale: space,
// tab, CR, LF, VT, FF) in place. Null does nothing.
void TrimString(char* text);

// Reads one byte at a time up to and including the next LF or the end of the
// file and stores the line without its LF, cut to kMaxLineLength characters
// and to size - 1 (the rest of an over-long line is read and dropped); a CR
// before the LF stays. Returns -1 when the file ends (or cannot be read)
// before any byte, else the number of bytes stored.
int ReadLine(int fd, char* line, size_t size);

// Looks `key` up from the start of the file: the first line of 2 or more
// characters that begins neither with "#" nor with a space, whose trimmed key
// (split at the first "=") equals `key` ignoring case, gives its trimmed
// value, copied into `value` cut to size - 1. Returns 0 when found, -1 when
// not (value is then "") and for a descriptor that cannot seek. Moves the
// descriptor's offset.
int GetValueByKey(int fd, const char* key, char* value, size_t size);

#endif  // MESHWAVE_KEYVALUELINE_H
