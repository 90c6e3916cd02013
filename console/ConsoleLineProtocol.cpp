/*
 * Turns a connection's received bytes into lines and answers each one. OnConsoleInput adds every
 * byte other than CR and LF to the client's pending input. At each CR, CompleteLine copies the
 * pending bytes into a NUL-terminated buffer, consumes them and hands the line to
 * DispatchConsoleLine, which matches command-name prefixes. Handlers sit in a fixed table indexed
 * by a hash of the name and are filled by RegisterConsoleCommand. All text goes out through
 * ConsoleSend.
 */
#include "ConsoleLineProtocol.h"

#include <cstring>

#include "ConsoleClientTable.h"
#include "Lookup3Hash.h"

const char* const kConsolePrompt = "#> ";
const char* const kConsoleBye = "bye\r\n";
const char* const kConsoleHelpText =
    "help\tshow this\r\nquit\t\r\nstat\t\r\nip\tshow ip and netmask\r\nserver\tshow server ip and port\r\n"
    "neighs\ttall connect mw user\r\npath mw_ip\tpath to mw_ip\r\n";

namespace {

ConsoleCommandHandler ConsoleCommandTable[kConsoleCommandSlots] = {};

// A line and its NUL.
constexpr int32_t kLineBufferSize = kConsoleLineLimit + 1;

void SendText(int fd, const char* text) { ConsoleSend(fd, text, static_cast<int32_t>(strlen(text))); }

// Whether the line's text (length - 1 bytes before its NUL) begins with
// `name`.
bool StartsWith(const char* line, int length, const char* name) {
  const size_t n = strlen(name);
  // The length counts the NUL. For "ip\0", length 3 leaves 2 text bytes, enough for "ip", so it
  // matches; for "i\0" it does not. Any trailing text also matches, so "ipx" matches "ip".
  return length > 0 && static_cast<size_t>(length - 1) >= n && memcmp(line, name, n) == 0;
}

// 0 when the command's handler ran, 1 when it has none.
int RunCommand(const char* name, const char* line, int length, int fd) {
  // The handler is found by the name's hash slot alone; names are never compared here.
  ConsoleCommandHandler handler = ConsoleCommandTable[ConsoleCommandSlot(name)];
  if (handler == nullptr) return 1;
  handler(line, length, fd);
  return 0;
}

// Answers the pending line of a connection. 1 when the connection is to end.
int CompleteLine(int fd) {
  int32_t count = 0;
  const uint8_t* pending = PeekClientInput(fd, &count);
  if (pending == nullptr) return 1;
  // An overlong line is consumed without a reply, leaving the buffer below sized for at most
  // kConsoleLineLimit bytes.
  if (count > kConsoleLineLimit) {
    ConsumeClientInput(fd, count);
    SendPrompt(fd);
    return 0;
  }
  char line[kLineBufferSize];
  int32_t size = sizeof(line);
  // A copy failure ends the connection before the input is consumed.
  if (CopyLine(pending, count, line, &size) != 0) return 1;
  ConsumeClientInput(fd, count);
  // Only quit (2) skips the prompt; an unknown line (1) still gets one.
  if (DispatchConsoleLine(line, size, fd) == 2) return 1;
  SendPrompt(fd);
  return 0;
}

}  // namespace

int ConsoleCommandSlot(const char* name) {
  // The seed is 0, and the modulo keeps the slot in 0..63.
  return static_cast<int>(hashlittle(name, strlen(name), 0) % kConsoleCommandSlots);
}

int RegisterConsoleCommand(const char* name, ConsoleCommandHandler handler) {
  if (name == nullptr || handler == nullptr) return 1;
  ConsoleCommandHandler& slot = ConsoleCommandTable[ConsoleCommandSlot(name)];
  // The first registration in a slot stays, so a later name that hashes there is refused.
  if (slot != nullptr) return 1;
  slot = handler;
  return 0;
}

void ClearConsoleCommands() {
  for (ConsoleCommandHandler& slot : ConsoleCommandTable) slot = nullptr;
}

int CopyLine(const uint8_t* pending, int32_t count, char* line, int32_t* size) {
  if (line == nullptr || size == nullptr || count < 0 || (pending == nullptr && count > 0)) return 1;
  // There must be room for the NUL too: with *size 11, 10 bytes fit and *size becomes 11, but 11
  // bytes are refused.
  if (count >= *size) return 1;
  if (count > 0) memcpy(line, pending, static_cast<size_t>(count));
  line[count] = '\0';
  *size = count + 1;
  return 0;
}

int DispatchConsoleLine(const char* line, int length, int fd) {
  if (line == nullptr) return 1;
  if (StartsWith(line, length, "help")) {
    SendHelp(fd);
    return 0;
  }
  if (StartsWith(line, length, "quit")) {
    SendBye(fd);
    return 2;
  }
  static const char* const kCommands[] = {"path", "stat", "ip", "server", "neighs"};
  for (const char* name : kCommands)
    if (StartsWith(line, length, name)) return RunCommand(name, line, length, fd);
  SendHelp(fd);
  return 1;
}

int OnConsoleInput(int fd, const uint8_t* bytes, int count) {
  for (int i = 0; bytes != nullptr && i < count; ++i) {
    const uint8_t c = bytes[i];
    // LF is dropped, so CRLF and a lone CR both end a line, while a lone LF never does.
    if (c == '\n') continue;
    if (c != '\r') {
      // A failed append stops the loop, and the remaining bytes are left unread.
      if (AppendClientChar(fd, c) < 0) return 1;
      continue;
    }
    // Bytes after a quit or a break are not processed.
    if (CompleteLine(fd) != 0 || ClientIsBroken(fd)) return 1;
  }
  // With null bytes or a zero count, only the broken state decides.
  return ClientIsBroken(fd);
}

void SendPrompt(int fd) { SendText(fd, kConsolePrompt); }
void SendHelp(int fd) { SendText(fd, kConsoleHelpText); }
void SendBye(int fd) { SendText(fd, kConsoleBye); }
