// The console's line protocol: assembling a connection's bytes into lines,
// matching a line against the command names and calling the command's
// handler, and the fixed texts (prompt, help, bye).
//
// A line ends at CR; LF is ignored; a line holds at most kConsoleLineLimit
// bytes (a longer one is dropped whole and answered with the prompt alone).
// The first characters of a line choose the command, so any text may follow
// the name: "help" sends the help text, "quit" says "bye" and ends the
// connection, "path", "stat", "ip", "server" and "neighs" run the handler
// registered for them, and anything else (an empty line too) gets the help
// text. Every answered line is followed by the prompt "#> ".
//
// Nothing here touches a socket by itself: replies go through ConsoleSend of
// the client table, so the assembly can run on any descriptor that has a
// record there.
//
// Threading: the console thread alone. The command table is filled before
// the server starts and only read afterwards.
#ifndef MESHWAVE_CONSOLELINEPROTOCOL_H
#define MESHWAVE_CONSOLELINEPROTOCOL_H

#include <cstdint>

// A command handler: the whole line (command name included, NUL-terminated),
// its length including the NUL, and the connection. 0 when it replied, 1 when
// it only said that the client is not running; the server ignores the value.
typedef int (*ConsoleCommandHandler)(const char* line, int length, int fd);

// Slots of the command table; a command's slot is hashlittle of its name
// modulo this count.
constexpr int kConsoleCommandSlots = 64;

extern const char* const kConsolePrompt;
extern const char* const kConsoleBye;
extern const char* const kConsoleHelpText;

// Stores `handler` in the slot of `name`: 0, or 1 when the slot is already
// taken (nothing stored) or an argument is null.
int RegisterConsoleCommand(const char* name, ConsoleCommandHandler handler);
// Empties the command table (before a server starts).
void ClearConsoleCommands();
// The slot of a command name.
int ConsoleCommandSlot(const char* name);

// Takes `count` received bytes of a connection. Returns 1 when the
// connection is to be closed (after quit, the rest of the bytes unread, or
// once it has broken), else 0.
int OnConsoleInput(int fd, const uint8_t* bytes, int count);
// Copies `count` pending bytes and a NUL into `line`, which holds *size
// bytes: 0 and *size = count + 1, or 1 (nothing copied) when they do not fit.
int CopyLine(const uint8_t* pending, int32_t count, char* line, int32_t* size);
// Answers one line. 0 when a command ran or help was asked for, 1 when the
// line named no command (help text sent) or its command has no handler
// (nothing sent), 2 for quit ("bye" sent).
int DispatchConsoleLine(const char* line, int length, int fd);

void SendPrompt(int fd);
void SendHelp(int fd);
void SendBye(int fd);

#endif  // MESHWAVE_CONSOLELINEPROTOCOL_H
