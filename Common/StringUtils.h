// String and number helpers: replacing, case conversion, byte shifting, the
// Internet checksum and dotted version numbers.
#ifndef MESHWAVE_STRINGUTILS_H
#define MESHWAVE_STRINGUTILS_H

#include <cstdint>
#include <string>
#include <vector>

// Replaces every occurrence of `search`, scanning on after each replacement
// (so a replacement containing `search` is not replaced again). An empty
// search text replaces nothing.
void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);

// The text, or "" for null: for message fields and log lines.
inline const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

void StrToUpper(std::string& text);
void StrToLower(std::string& text);
// In place on a NUL-terminated string; null does nothing.
void CStrToLower(char* text);
void CStrToUpper(char* text);

// Adds `amount` to every byte, wrapping modulo 256.
void ShiftStringBytes(std::string& text, int amount);

// RFC 1071 one's-complement checksum over `words` 16-bit words as they lie in
// memory (no alignment needed). A negative count sums nothing.
uint16_t InternetChecksum(const void* data, int words);

// Writes the dotted text of an IPv4 address given in network byte order
// ("%d.%d.%d.%d", NUL-terminated) into `out`, which holds at least
// kIPv4TextSize bytes; returns the text's length. No formatting call, so it
// suits the per-frame path.
constexpr int kIPv4TextSize = 16;
int FormatIPv4(uint32_t netOrderAddr, char* out);

// Splits a dotted version text into numbers (each from its leading decimal
// digits, 0 without any; saturated to the int range). Null gives no numbers.
std::vector<int> SplitVersion(const char* version);
// 1 when version `a` is greater than `b` (the shorter padded with zeros, the
// first differing number decides), else 0. Remembers the last answer.
int CompareVersion(const char* a, const char* b);

#endif
