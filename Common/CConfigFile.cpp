#include "CConfigFile.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MessageTexts.h"
#include "StringUtils.h"

namespace {

// White space as the C locale knows it. Bytes of 0x80 and above are never
// white space, so trimming stops at them (GBK and UTF-8 texts stay intact).
inline bool IsBlank(char ch) {
  switch (ch) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

std::string Trim(const char* begin, const char* end) {
  while (begin < end && IsBlank(*begin)) begin++;
  while (end > begin && IsBlank(end[-1])) end--;
  return std::string(begin, end);
}

std::string TrimRight(const char* begin, const char* end) {
  while (end > begin && IsBlank(end[-1])) end--;
  return std::string(begin, end);
}

// User-visible results go to standard output as plain text: the message is
// never used as a format, so a '%' in a path or key is printed as it is.
void PrintUserLine(const char* text) {
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace

CConfigFile::CConfigFile(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    m_iErrorFlag = 1;
  } else {
    m_strPath = path;
  }
}

CConfigFile::~CConfigFile() = default;

void CConfigFile::LoadConfig() {
  if (m_strPath.empty()) return;

  FILE* file = fopen(m_strPath.c_str(), "r");
  if (file == nullptr) {
    m_iErrorFlag = 1;
    const std::string text = GetConfigText("ErrorMsgOpenConfigFileFail", "Can not open config file");
    char message[kMessageBufSize];
    snprintf(message, sizeof(message), "%s: %s", text.c_str(), m_strPath.c_str());
    PrintUserLine(message);
    return;
  }

  std::string section;
  char line[kLineBufSize];
  // fgets splits an over-long line into pieces of at most kLineBufSize - 1
  // bytes, each parsed as a line of its own; a NUL byte inside a line simply
  // ends the text that is parsed.
  while (fgets(line, sizeof(line), file) != nullptr) ParseLine(line, section);
  fclose(file);
}

void CConfigFile::ParseLine(const char* line, std::string& section) {
  const char* p = line;
  const char* const end = line + strlen(line);

  while (p < end && IsBlank(*p)) p++;
  if (p == end || *p == '#') return;

  if (*p == '[') {
    const char* nameBegin = p + 1;
    const char* nameEnd = static_cast<const char*>(memchr(nameBegin, ']', end - nameBegin));
    if (nameEnd == nullptr) nameEnd = end;
    std::string name = Trim(nameBegin, nameEnd);
    // "[]" cannot name a section: the current one stays.
    if (!name.empty()) section = std::move(name);
    return;
  }

  while (p < end && *p == '=') p++;
  const char* eq = static_cast<const char*>(memchr(p, '=', end - p));
  if (eq == nullptr) return;

  const char* valueBegin = eq + 1;
  const char* valueEnd = end;
  if (valueEnd > valueBegin && valueEnd[-1] == '\n') valueEnd--;
  if (valueBegin == valueEnd) return;  // "key=" alone sets nothing

  // A key of blanks alone ("= = v") is kept as an empty key: the value is
  // then stored under the section name itself, like any other glued key.
  m_ConfigMap[section + TrimRight(p, eq)] = Trim(valueBegin, valueEnd);
}

std::string CConfigFile::MapKey(const char* name, const char* section) {
  std::string key;
  if (section != nullptr) key = section;
  key += name;
  return key;
}

void CConfigFile::ReportMissingKey(const std::string& mapKey) {
  m_iErrorFlag = 1;
  const std::string text = GetConfigText("ErrorMsgLackCfgItem", "Lack config item");
  char message[kMessageBufSize];
  snprintf(message, sizeof(message), "%s \"%s\"!", text.c_str(), mapKey.c_str());
  PrintUserLine(message);
}

std::string CConfigFile::GetString(const char* name, const char* defaultValue, const char* section) {
  if (name == nullptr || name[0] == '\0') return OrEmpty(defaultValue);

  const std::string key = MapKey(name, section);
  auto it = m_ConfigMap.find(key);
  if (it != m_ConfigMap.end()) return it->second;

  if (defaultValue != nullptr) {
    m_ConfigMap[key] = defaultValue;
    return defaultValue;
  }
  ReportMissingKey(key);
  return "";
}

int CConfigFile::GetInt(const char* name, int defaultValue, const char* section) {
  if (name == nullptr || name[0] == '\0') return defaultValue;

  const std::string key = MapKey(name, section);
  auto it = m_ConfigMap.find(key);
  if (it != m_ConfigMap.end()) {
    // atoi's rules (leading blanks, a sign, digits up to the first other
    // character, 0 without digits), but an out-of-range number saturates
    // instead of being undefined.
    const long value = strtol(it->second.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
  }

  if (defaultValue != -1) {
    m_ConfigMap[key] = std::to_string(defaultValue);
    return defaultValue;
  }
  ReportMissingKey(key);
  return -1;
}
