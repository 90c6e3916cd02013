#include "StringUtils.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>

void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
  if (search.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(search, pos)) != std::string::npos) {
    text.replace(pos, search.size(), replacement);
    pos += replacement.size();
  }
}

void StrToUpper(std::string& text) {
  for (char& ch : text) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
}

void StrToLower(std::string& text) {
  for (char& ch : text) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
}

void CStrToLower(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; text++) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

void CStrToUpper(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; text++) *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

void ShiftStringBytes(std::string& text, int amount) {
  const unsigned shift = static_cast<unsigned>(amount);
  for (char& ch : text) ch = static_cast<char>(static_cast<unsigned char>(static_cast<unsigned char>(ch) + shift));
}

uint16_t InternetChecksum(const void* data, int words) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t sum = 0;
  for (int i = 0; p != nullptr && i < words; i++) {
    uint16_t word;
    memcpy(&word, p + 2 * static_cast<size_t>(i), sizeof(word));
    sum += word;
  }
  // Fold the carries back in until the sum fits 16 bits (twice is enough for
  // any header-sized input; the loop keeps huge inputs right as well).
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

std::vector<int> SplitVersion(const char* version) {
  std::vector<int> numbers;
  if (version == nullptr) return numbers;
  const char* p = version;
  for (;;) {
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      if (value < INT_MAX) value = value * 10 + (*p - '0');
    }
    numbers.push_back(value > INT_MAX ? INT_MAX : static_cast<int>(value));
    const char* dot = strchr(p, '.');
    if (dot == nullptr) break;
    p = dot + 1;
  }
  return numbers;
}

namespace {
std::mutex g_VersionCacheLock;
bool g_VersionCached = false;
std::string g_VersionCacheA;
std::string g_VersionCacheB;
int g_VersionCacheResult = 0;
}  // namespace

int CompareVersion(const char* a, const char* b) {
  const std::string textA = a != nullptr ? a : "";
  const std::string textB = b != nullptr ? b : "";

  // The cache is keyed by the pair itself, not by a + b glued together:
  // ("1", "2") and ("12", "") glue to the same text but differ in answer.
  std::lock_guard<std::mutex> guard(g_VersionCacheLock);
  if (g_VersionCached && g_VersionCacheA == textA && g_VersionCacheB == textB) return g_VersionCacheResult;

  std::vector<int> va = SplitVersion(textA.c_str());
  std::vector<int> vb = SplitVersion(textB.c_str());
  if (va.size() < vb.size()) va.resize(vb.size(), 0);
  if (vb.size() < va.size()) vb.resize(va.size(), 0);

  // Weighing each position ten times the one after it lets the first
  // differing number decide; compare in that order directly, so long
  // versions cannot overflow a weight.
  int result = 0;
  for (size_t i = 0; i < va.size(); i++) {
    if (va[i] != vb[i]) {
      result = va[i] > vb[i] ? 1 : 0;
      break;
    }
  }

  g_VersionCacheA = textA;
  g_VersionCacheB = textB;
  g_VersionCacheResult = result;
  g_VersionCached = true;
  return result;
}

int FormatIPv4(uint32_t netOrderAddr, char* out) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&netOrderAddr);
  char* p = out;
  for (int i = 0; i < 4; ++i) {
    unsigned v = b[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    if (i < 3) *p++ = '.';
  }
  *p = '\0';
  return static_cast<int>(p - out);
}
