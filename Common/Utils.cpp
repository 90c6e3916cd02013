#include "Utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "CConfigFile.h"
#include "CMD5.h"

// ===========================================================================
// Message texts of section "KERNEL"

CConfigFile* g_MsgTextConfig = nullptr;

std::recursive_mutex& MsgTextConfigLock() {
  static std::recursive_mutex lock;
  return lock;
}

void ReplaceMsgTextConfig(CConfigFile* config) {
  CConfigFile* old;
  {
    std::lock_guard<std::recursive_mutex> guard(MsgTextConfigLock());
    old = g_MsgTextConfig;
    g_MsgTextConfig = config;
  }
  if (old != config) delete old;
}

std::string GetConfigText(const char* key, const char* defaultText) {
  // Never hand a null default on: a missing key would then count as a missing
  // required key and print a configuration error of its own.
  const char* fallback = defaultText != nullptr ? defaultText : "";
  std::lock_guard<std::recursive_mutex> guard(MsgTextConfigLock());
  if (g_MsgTextConfig != nullptr && key != nullptr && key[0] != '\0')
    return g_MsgTextConfig->GetString(key, fallback, "KERNEL");
  return fallback;
}

// ===========================================================================
// Result-text tables

namespace {

// Built-in texts. The Chinese ones are GBK-encoded, as the users' terminals
// of this product expect them.
constexpr ResultTextRow kInitialLoginResults[kLoginResultRows] = {
    {"00", "Normal"},
    {"01", "\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3"},                  // wrong password
    {"02", "\xD7\xE9\xC3\xFB\xCE\xB4\xBF\xAA\xCD\xA8"},          // group not activated
    {"11", "Beyond Max Member Number"},
    {"50", "User Login Already"},
    {"51", "The login server return invalid login result code."},
    {"52", "The login server return invalid VPN IP address."},
    {"53", "The login server return invalid VPN netmask."},
    {"54", "Invalid login message;"},
    {"55", "Create login thread failed;"},
    {"56", "Your group is not allowed in this server, try other;"},
    {"99", "Unknow error"},
};

constexpr ResultTextRow kInitialIndexResults[kIndexResultRows] = {
    {"00", "\xD5\xFD\xB3\xA3"},  // normal
    // wrong user name or password!
    {"01", "\xD3\xC3\xBB\xA7\xC3\xFB\xBB\xF2\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3!"},
    // your group has no available server!
    {"02", "\xC4\xFA\xCB\xF9\xD4\xDA\xB5\xC4\xD7\xE9\xC3\xBB\xD3\xD0\xBF\xC9\xD3\xC3\xB7\xFE\xCE\xF1"
           "\xC6\xF7!"},
    {"99", "Unknow error"},
};

struct Replacement {
  ResultTextRow* row;
  const char* key;
  const char* defaultText;
};

// In the order the texts are looked up.
const Replacement kReplacements[] = {
    {&LoginResultTable[1], "ErrorMsgWrongPasswd", "Wrong username or password!"},
    {&LoginResultTable[2], "ErrorMsgGroupUnavailable", "Group is unavailable now!"},
    {&LoginResultTable[3], "ErrorMsgBeyondMaxMemberNumber", "Beyond max online member number!"},
    {&LoginResultTable[kLoginResultRows - 1], "ErrorMsgUnknownError", "Unknow error!"},
    {&IndexResultTable[1], "ErrorMsgWrongPasswd", "Wrong username or password!"},
    {&IndexResultTable[2], "ErrorMsgNoAvailableServer", "No available server for your group!"},
    {&IndexResultTable[kIndexResultRows - 1], "ErrorMsgUnknownError", "Unknow error!"},
};

// Guards both tables and the flag: the replacement runs once, and a reader
// copies a row's text only while no replacement is in progress.
std::mutex g_ResultTablesLock;
bool g_ResultMessagesLoaded = false;

void LoadResultMessagesLocked() {
  if (g_ResultMessagesLoaded) return;
  {
    std::lock_guard<std::recursive_mutex> guard(MsgTextConfigLock());
    if (g_MsgTextConfig == nullptr) return;
  }
  for (const Replacement& r : kReplacements) {
    const std::string text = GetConfigText(r.key, r.defaultText);
    const size_t n = text.size() < static_cast<size_t>(kResultTextMax) ? text.size() : kResultTextMax;
    memcpy(r.row->text, text.data(), n);
    r.row->text[n] = '\0';
  }
  g_ResultMessagesLoaded = true;
}

void LookupResultText(const ResultTextRow* table, int rows, const char* code, std::string& text) {
  std::lock_guard<std::mutex> guard(g_ResultTablesLock);
  LoadResultMessagesLocked();
  const ResultTextRow* found = &table[rows - 1];
  // A code needs two characters; strnlen never reads past its NUL.
  if (code != nullptr && strnlen(code, 2) == 2) {
    for (int i = 0; i < rows; i++) {
      if (strncasecmp(code, table[i].code, 2) == 0) {
        found = &table[i];
        break;
      }
    }
  }
  text = found->text;
}

}  // namespace

ResultTextRow LoginResultTable[kLoginResultRows] = {
    kInitialLoginResults[0], kInitialLoginResults[1], kInitialLoginResults[2],
    kInitialLoginResults[3], kInitialLoginResults[4], kInitialLoginResults[5],
    kInitialLoginResults[6], kInitialLoginResults[7], kInitialLoginResults[8],
    kInitialLoginResults[9], kInitialLoginResults[10], kInitialLoginResults[11],
};

ResultTextRow IndexResultTable[kIndexResultRows] = {
    kInitialIndexResults[0],
    kInitialIndexResults[1],
    kInitialIndexResults[2],
    kInitialIndexResults[3],
};

void LoadResultMessages() {
  std::lock_guard<std::mutex> guard(g_ResultTablesLock);
  LoadResultMessagesLocked();
}

void ResetResultMessages() {
  std::lock_guard<std::mutex> guard(g_ResultTablesLock);
  memcpy(LoginResultTable, kInitialLoginResults, sizeof(LoginResultTable));
  memcpy(IndexResultTable, kInitialIndexResults, sizeof(IndexResultTable));
  g_ResultMessagesLoaded = false;
}

void LoginResultText(const char* code, std::string& text) {
  LookupResultText(LoginResultTable, kLoginResultRows, code, text);
}

void IndexResultText(const char* code, std::string& text) {
  LookupResultText(IndexResultTable, kIndexResultRows, code, text);
}

// ===========================================================================
// Strings and numbers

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

// ===========================================================================
// Network and host

const char* ResolveHostToIp(const char* host) {
  static thread_local char ip[20];
  snprintf(ip, sizeof(ip), "%s", "0.0.0.0");
  if (host == nullptr || host[0] == '\0') return ip;
  if (!isalpha(static_cast<unsigned char>(host[0]))) return host;

  // The reentrant resolver gives the same answer as gethostbyname without
  // sharing its static result with other threads.
  std::vector<char> work(2048);
  struct hostent entry;
  struct hostent* result = nullptr;
  int herr = 0;
  int rc;
  while ((rc = gethostbyname_r(host, &entry, work.data(), work.size(), &result, &herr)) == ERANGE &&
         work.size() < 65536) {
    work.resize(work.size() * 2);
  }
  if (rc == 0 && result != nullptr && result->h_addrtype == AF_INET && result->h_length == 4 &&
      result->h_addr_list != nullptr && result->h_addr_list[0] != nullptr) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, result->h_addr_list[0], text, sizeof(text)) != nullptr)
      snprintf(ip, sizeof(ip), "%s", text);
  }
  return ip;
}

int IsPrivateLanAddress(uint32_t addr) {
  const uint32_t host = ntohl(addr);
  const uint32_t first = host >> 24;
  const uint32_t second = (host >> 16) & 0xFF;
  if (first == 10) return (host != 0x0A000000u && host != 0x0AFFFFFFu) ? 1 : 0;
  if (first == 172 && (second >> 4) == 1) return 1;
  return 0;
}

namespace {

// Fixed offsets added to EAX, EBX, ECX and EDX. Every build that must produce
// the same identifier for the same machine uses these values.
constexpr uint32_t kCpuidOffsets[4] = {0x3C6EF372u, 0x1F83D9ABu, 0x5BE0CD19u, 0x6A09E667u};

void CpuidLeaf(unsigned leaf, uint32_t regs[4]) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(leaf, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
#else
  (void)leaf;
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

}  // namespace

void GetMachineId(std::string& id) {
  id.clear();
  char text[64];
  for (unsigned leaf = 0; leaf <= 2; leaf++) {
    uint32_t regs[4];
    CpuidLeaf(leaf, regs);
    // Leaf 1 EBX bits 31-24 hold the initial APIC id of the core the thread
    // happens to run on; keeping them would make the identifier (and the
    // login digest built from it) change from one call to the next.
    if (leaf == 1) regs[1] &= 0x00FFFFFFu;
    snprintf(text, sizeof(text), "%.8X%.8X%.8X%.8X", regs[0] + kCpuidOffsets[0], regs[1] + kCpuidOffsets[1],
             regs[2] + kCpuidOffsets[2], regs[3] + kCpuidOffsets[3]);
    id += text;
  }

  unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", "eth0");
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) memcpy(mac, ifr.ifr_hwaddr.sa_data, sizeof(mac));
    close(fd);
  }
  snprintf(text, sizeof(text), "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  id += text;
}

int SaltedMd5Hex(const char* text, char* out) {
  if (out == nullptr) return 0;
  std::string salted = "plvkd)(*&^%";
  if (text != nullptr) salted += text;
  CMD5 md5;
  md5.CalcMD5(salted.c_str());
  memcpy(out, md5.GetHexDigest(), CMD5::kHexLen + 1);
  return CMD5::kHexLen;
}

// ===========================================================================
// IPMaskPair

IPMaskPair::IPMaskPair(const char* ip, const char* mask) {
  if (ip != nullptr && ip[0] != '\0' && mask != nullptr && mask[0] != '\0') {
    m_strIP = ip;
    m_strMask = mask;
  } else {
    m_strIP = "0.0.0.0";
    m_strMask = "0.0.0.0";
  }
}

bool IPMaskPair::operator==(const IPMaskPair& other) const {
  return m_strIP == other.m_strIP && m_strMask == other.m_strMask;
}

bool IPMaskPair::IsValidIP() const {
  struct in_addr addr;
  return inet_pton(AF_INET, m_strIP.c_str(), &addr) == 1;
}

void IPMaskPair::Assign(const IPMaskPair& other) {
  m_strIP = other.m_strIP;
  m_strMask = other.m_strMask;
}

uint32_t IPMaskPair::GetIPAddr() const { return inet_addr(m_strIP.c_str()); }

uint32_t IPMaskPair::GetMaskAddr() const { return inet_addr(m_strMask.c_str()); }

// ===========================================================================
// CVXTailQ

CVXTailQ::CVXTailQ() : m_pHead(new CVXTailQHead), m_iCount(0) {
  m_pHead->first = nullptr;
  m_pHead->last = &m_pHead->first;
}

CVXTailQ::~CVXTailQ() {
  CVXTailQEntry* entry = m_pHead->first;
  while (entry != nullptr) {
    CVXTailQEntry* next = entry->next;
    delete entry;
    entry = next;
  }
  delete m_pHead;
}

void CVXTailQ::LinkHead(CVXTailQEntry* entry) {
  entry->next = m_pHead->first;
  if (entry->next != nullptr)
    entry->next->prev = &entry->next;
  else
    m_pHead->last = &entry->next;
  m_pHead->first = entry;
  entry->prev = &m_pHead->first;
}

void CVXTailQ::LinkTail(CVXTailQEntry* entry) {
  entry->next = nullptr;
  entry->prev = m_pHead->last;
  *m_pHead->last = entry;
  m_pHead->last = &entry->next;
}

void CVXTailQ::Unlink(CVXTailQEntry* entry) {
  if (entry->next != nullptr)
    entry->next->prev = entry->prev;
  else
    m_pHead->last = entry->prev;
  *entry->prev = entry->next;
}

CVXTailQEntry* CVXTailQ::InsertHead(void* data) {
  if (data == nullptr) return nullptr;
  CVXTailQEntry* entry = new CVXTailQEntry{data, nullptr, nullptr};
  LinkHead(entry);
  m_iCount++;
  return entry;
}

CVXTailQEntry* CVXTailQ::InsertTail(void* data) {
  if (data == nullptr) return nullptr;
  CVXTailQEntry* entry = new CVXTailQEntry{data, nullptr, nullptr};
  LinkTail(entry);
  m_iCount++;
  return entry;
}

int CVXTailQ::Remove(CVXTailQEntry* entry) {
  if (entry == nullptr) return 0;
  Unlink(entry);
  delete entry;
  m_iCount--;
  return 1;
}

int CVXTailQ::MoveToHead(CVXTailQEntry* entry) {
  if (entry == nullptr) return 0;
  Unlink(entry);
  LinkHead(entry);
  return 1;
}

int CVXTailQ::MoveToTail(CVXTailQEntry* entry) {
  if (entry == nullptr) return 0;
  Unlink(entry);
  LinkTail(entry);
  return 1;
}

namespace {
// The entry whose `next` member lives at `link`.
CVXTailQEntry* EntryOfLink(CVXTailQEntry** link) {
  return reinterpret_cast<CVXTailQEntry*>(reinterpret_cast<char*>(link) - offsetof(CVXTailQEntry, next));
}
}  // namespace

CVXTailQEntry* CVXTailQ::Last() const {
  if (m_pHead->last == &m_pHead->first) return nullptr;
  return EntryOfLink(m_pHead->last);
}

CVXTailQEntry* CVXTailQ::Prev(const CVXTailQEntry* entry) const {
  if (entry == nullptr || entry->prev == &m_pHead->first) return nullptr;
  return EntryOfLink(entry->prev);
}

int CVXTailQ::SetData(CVXTailQEntry* entry, void* data) {
  if (entry == nullptr) return 0;
  entry->data = data;
  return 1;
}

// ===========================================================================
// lookup3.c, by Bob Jenkins, May 2006, Public Domain: hashlittle().
//
// The word-reading paths read through may_alias types (the bytes the caller
// hands over are not uint32_t objects), and the tails are read byte by byte
// as in the published VALGRIND variant, so the hash never reads past the
// end of the key. Both give the published hash values.

namespace {

typedef uint32_t __attribute__((may_alias)) lookup3_u32;
typedef uint16_t __attribute__((may_alias)) lookup3_u16;

inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c;  a ^= rot(c, 4);  c += b;
  b -= a;  b ^= rot(a, 6);  a += c;
  c -= b;  c ^= rot(b, 8);  b += a;
  a -= c;  a ^= rot(c, 16); c += b;
  b -= a;  b ^= rot(a, 19); a += c;
  c -= b;  c ^= rot(b, 4);  b += a;
}

inline void final_mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool HASH_LITTLE_ENDIAN = true;
#else
constexpr bool HASH_LITTLE_ENDIAN = false;
#endif

}  // namespace

uint32_t hashlittle(const void* key, size_t length, uint32_t initval) {
  uint32_t a, b, c;  // internal state
  union {
    const void* ptr;
    size_t i;
  } u;  // needed for Mac Powerbook G4

  // Set up the internal state
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;

  u.ptr = key;
  if (HASH_LITTLE_ENDIAN && ((u.i & 0x3) == 0)) {
    const lookup3_u32* k = static_cast<const lookup3_u32*>(key);  // read 32-bit chunks
    const uint8_t* k8;

    // all but last block: aligned reads and affect 32 bits of (a,b,c)
    while (length > 12) {
      a += k[0];
      b += k[1];
      c += k[2];
      mix(a, b, c);
      length -= 12;
      k += 3;
    }

    // handle the last (probably partial) block
    k8 = reinterpret_cast<const uint8_t*>(k);
    switch (length) {
      case 12: c += k[2]; b += k[1]; a += k[0]; break;
      case 11: c += static_cast<uint32_t>(k8[10]) << 16; [[fallthrough]];
      case 10: c += static_cast<uint32_t>(k8[9]) << 8; [[fallthrough]];
      case 9: c += k8[8]; [[fallthrough]];
      case 8: b += k[1]; a += k[0]; break;
      case 7: b += static_cast<uint32_t>(k8[6]) << 16; [[fallthrough]];
      case 6: b += static_cast<uint32_t>(k8[5]) << 8; [[fallthrough]];
      case 5: b += k8[4]; [[fallthrough]];
      case 4: a += k[0]; break;
      case 3: a += static_cast<uint32_t>(k8[2]) << 16; [[fallthrough]];
      case 2: a += static_cast<uint32_t>(k8[1]) << 8; [[fallthrough]];
      case 1: a += k8[0]; break;
      case 0: return c;  // zero length strings require no mixing
    }
  } else if (HASH_LITTLE_ENDIAN && ((u.i & 0x1) == 0)) {
    const lookup3_u16* k = static_cast<const lookup3_u16*>(key);  // read 16-bit chunks
    const uint8_t* k8;

    // all but last block: aligned reads and different mixing
    while (length > 12) {
      a += k[0] + (static_cast<uint32_t>(k[1]) << 16);
      b += k[2] + (static_cast<uint32_t>(k[3]) << 16);
      c += k[4] + (static_cast<uint32_t>(k[5]) << 16);
      mix(a, b, c);
      length -= 12;
      k += 6;
    }

    // handle the last (probably partial) block
    k8 = reinterpret_cast<const uint8_t*>(k);
    switch (length) {
      case 12:
        c += k[4] + (static_cast<uint32_t>(k[5]) << 16);
        b += k[2] + (static_cast<uint32_t>(k[3]) << 16);
        a += k[0] + (static_cast<uint32_t>(k[1]) << 16);
        break;
      case 11: c += static_cast<uint32_t>(k8[10]) << 16; [[fallthrough]];
      case 10:
        c += k[4];
        b += k[2] + (static_cast<uint32_t>(k[3]) << 16);
        a += k[0] + (static_cast<uint32_t>(k[1]) << 16);
        break;
      case 9: c += k8[8]; [[fallthrough]];
      case 8:
        b += k[2] + (static_cast<uint32_t>(k[3]) << 16);
        a += k[0] + (static_cast<uint32_t>(k[1]) << 16);
        break;
      case 7: b += static_cast<uint32_t>(k8[6]) << 16; [[fallthrough]];
      case 6:
        b += k[2];
        a += k[0] + (static_cast<uint32_t>(k[1]) << 16);
        break;
      case 5: b += k8[4]; [[fallthrough]];
      case 4: a += k[0] + (static_cast<uint32_t>(k[1]) << 16); break;
      case 3: a += static_cast<uint32_t>(k8[2]) << 16; [[fallthrough]];
      case 2: a += k[0]; break;
      case 1: a += k8[0]; break;
      case 0: return c;  // zero length requires no mixing
    }
  } else {  // need to read the key one byte at a time
    const uint8_t* k = static_cast<const uint8_t*>(key);

    // all but the last block: affect some 32 bits of (a,b,c)
    while (length > 12) {
      a += k[0];
      a += static_cast<uint32_t>(k[1]) << 8;
      a += static_cast<uint32_t>(k[2]) << 16;
      a += static_cast<uint32_t>(k[3]) << 24;
      b += k[4];
      b += static_cast<uint32_t>(k[5]) << 8;
      b += static_cast<uint32_t>(k[6]) << 16;
      b += static_cast<uint32_t>(k[7]) << 24;
      c += k[8];
      c += static_cast<uint32_t>(k[9]) << 8;
      c += static_cast<uint32_t>(k[10]) << 16;
      c += static_cast<uint32_t>(k[11]) << 24;
      mix(a, b, c);
      length -= 12;
      k += 12;
    }

    // last block: affect all 32 bits of (c)
    switch (length) {  // all the case statements fall through
      case 12: c += static_cast<uint32_t>(k[11]) << 24; [[fallthrough]];
      case 11: c += static_cast<uint32_t>(k[10]) << 16; [[fallthrough]];
      case 10: c += static_cast<uint32_t>(k[9]) << 8; [[fallthrough]];
      case 9: c += k[8]; [[fallthrough]];
      case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
      case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
      case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
      case 5: b += k[4]; [[fallthrough]];
      case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
      case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
      case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
      case 1: a += k[0]; break;
      case 0: return c;
    }
  }

  final_mix(a, b, c);
  return c;
}
