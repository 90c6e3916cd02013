#include "MessageTexts.h"

#include <strings.h>

#include <cstring>

#include "CConfigFile.h"
#include "StringUtils.h"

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
  const char* fallback = OrEmpty(defaultText);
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
