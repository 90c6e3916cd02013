// Small helpers of the common library: result-text tables and the "KERNEL"
// message texts, host and machine identification, string and number helpers,
// the virtual address pair, a tail queue and Bob Jenkins' lookup3 hash.
#ifndef MESHWAVE_UTILS_H
#define MESHWAVE_UTILS_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CConfigFile;

// ---------------------------------------------------------------------------
// Message texts of section "KERNEL"

// The process-wide message-text configuration; null until the client loads it.
// It is looked up from more than one thread: replace it only through
// ReplaceMsgTextConfig, and hold MsgTextConfigLock() for any other access.
extern CConfigFile* g_MsgTextConfig;

// The lock that serialises every lookup in g_MsgTextConfig (a lookup may store
// a default in its map). Recursive, so a lookup that prints a configuration
// message through GetConfigText cannot deadlock on itself.
std::recursive_mutex& MsgTextConfigLock();

// Installs `config` (may be null) as g_MsgTextConfig under the lock and
// deletes the previous one.
void ReplaceMsgTextConfig(CConfigFile* config);

// The value of `key` in section "KERNEL" of g_MsgTextConfig (the default is
// stored there and returned when the key is missing); the default itself when
// there is no configuration or the key is empty. A null default counts as "".
std::string GetConfigText(const char* key, const char* defaultText);

// ---------------------------------------------------------------------------
// Result-text tables

struct ResultTextRow {
  char code[4];    // two characters and a NUL
  char text[128];  // at most 127 characters and a NUL
};

constexpr int kLoginResultRows = 12;
constexpr int kIndexResultRows = 4;
constexpr int kResultTextMax = 127;

// Rows in search order; the last one ("99") is the fallback. Read them only
// through LoginResultText / IndexResultText, which serialise with the one-time
// replacement of their texts.
extern ResultTextRow LoginResultTable[kLoginResultRows];
extern ResultTextRow IndexResultTable[kIndexResultRows];

// Once per process, after g_MsgTextConfig exists: replaces the replaceable
// rows' texts by their "KERNEL" texts (or the English defaults).
void LoadResultMessages();
// Puts both tables back to their built-in texts and forgets the replacement,
// so the next lookup replaces them again (for tests and re-initialisation).
void ResetResultMessages();

// The text of the first row whose code equals the first two characters of
// `code` (case-insensitive); the "99" text for a null, short or unknown code.
void LoginResultText(const char* code, std::string& text);
void IndexResultText(const char* code, std::string& text);

// ---------------------------------------------------------------------------
// Strings and numbers

// Replaces every occurrence of `search`, scanning on after each replacement
// (so a replacement containing `search` is not replaced again). An empty
// search text replaces nothing.
void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);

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

// Splits a dotted version text into numbers (each from its leading decimal
// digits, 0 without any; saturated to the int range). Null gives no numbers.
std::vector<int> SplitVersion(const char* version);
// 1 when version `a` is greater than `b` (the shorter padded with zeros, the
// first differing number decides), else 0. Remembers the last answer.
int CompareVersion(const char* a, const char* b);

// ---------------------------------------------------------------------------
// Network and host

// Dotted IPv4 text of `host`: "0.0.0.0" for null, empty or unresolvable
// hosts; the host itself when it does not begin with a letter. The returned
// text stays valid until the next call on the same thread.
const char* ResolveHostToIp(const char* host);

// 1 for 10.0.0.0/8 (but not 10.0.0.0 and 10.255.255.255 themselves) and
// 172.16.0.0/12; 0 otherwise (192.168.0.0/16 included). Network byte order.
int IsPrivateLanAddress(uint32_t addr);

// Machine identifier: CPUID leaves 0, 1 and 2 (each register plus a fixed
// offset, "%.8X" each; the per-core APIC id is left out) followed by the
// hardware address of "eth0" as "%.2X:..." (zeros when it cannot be read).
void GetMachineId(std::string& id);

// Lower-case hex MD5 of the fixed salt followed by `text` (null counts as "")
// into `out` (at least 33 bytes). Returns 32, or 0 when `out` is null.
int SaltedMd5Hex(const char* text, char* out);

// ---------------------------------------------------------------------------
// The client's virtual IPv4 address and netmask as dotted texts.
class IPMaskPair {
 public:
  // Both texts are kept only when both are non-null and non-empty;
  // otherwise both become "0.0.0.0".
  IPMaskPair(const char* ip = nullptr, const char* mask = nullptr);

  bool operator==(const IPMaskPair& other) const;
  bool operator!=(const IPMaskPair& other) const { return !(*this == other); }

  // The address text parses as an IPv4 address.
  bool IsValidIP() const;
  void Assign(const IPMaskPair& other);

  const char* GetIP() const { return m_strIP.c_str(); }
  const char* GetSecondAddress() const { return m_strMask.c_str(); }
  const char* GetMask() const { return m_strMask.c_str(); }
  // Network byte order, as inet_addr gives them.
  uint32_t GetIPAddr() const;
  uint32_t GetMaskAddr() const;

 private:
  std::string m_strIP;
  std::string m_strMask;
};

// ---------------------------------------------------------------------------
// A doubly linked tail queue of untyped data pointers (the data is not owned).
struct CVXTailQEntry {
  void* data;
  CVXTailQEntry* next;
  CVXTailQEntry** prev;  // address of the previous entry's `next` (or of the head's `first`)
};

struct CVXTailQHead {
  CVXTailQEntry* first;
  CVXTailQEntry** last;  // address of the last entry's `next` (or of `first` when empty)
};

class CVXTailQ {
 public:
  CVXTailQ();
  // Frees the head and every entry still queued (not the data).
  virtual ~CVXTailQ();
  CVXTailQ(const CVXTailQ&) = delete;
  CVXTailQ& operator=(const CVXTailQ&) = delete;

  // The new entry, or null for null data.
  CVXTailQEntry* InsertHead(void* data);
  CVXTailQEntry* InsertTail(void* data);
  // The entry must belong to this queue. 1 when done, 0 for null.
  int Remove(CVXTailQEntry* entry);
  int MoveToHead(CVXTailQEntry* entry);
  int MoveToTail(CVXTailQEntry* entry);

  int Count() const { return m_iCount; }
  bool IsEmpty() const { return m_pHead->first == nullptr; }
  CVXTailQEntry* First() const { return m_pHead->first; }
  CVXTailQEntry* Last() const;
  CVXTailQEntry* Next(const CVXTailQEntry* entry) const { return entry ? entry->next : nullptr; }
  CVXTailQEntry* Prev(const CVXTailQEntry* entry) const;
  void* GetData(const CVXTailQEntry* entry) const { return entry ? entry->data : nullptr; }
  int SetData(CVXTailQEntry* entry, void* data);

 private:
  void Unlink(CVXTailQEntry* entry);
  void LinkHead(CVXTailQEntry* entry);
  void LinkTail(CVXTailQEntry* entry);

  CVXTailQHead* m_pHead;
  int m_iCount;
};

// ---------------------------------------------------------------------------
// Bob Jenkins' lookup3 hashlittle (public domain, 2006).
uint32_t hashlittle(const void* key, size_t length, uint32_t initval);

#endif
