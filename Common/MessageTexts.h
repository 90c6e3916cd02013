// The message texts of section "KERNEL" in the process-wide message-text
// configuration, and the result-text tables of the login and index servers
// whose texts they may replace.
#ifndef MESHWAVE_MESSAGETEXTS_H
#define MESHWAVE_MESSAGETEXTS_H

#include <mutex>
#include <string>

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

#endif
