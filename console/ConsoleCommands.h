// The local console's commands and the entry of the console thread.
//
// Each handler reaches the one client of the process through g_pStunClient
// and replies on the connection it was called for. It holds g_StunClientLock
// from its test of the pointer to its last use of the client, so the runner
// (which clears the pointer under the same lock before it deletes the client)
// never deletes a client that a handler is reading; it holds the client mutex
// only while it reads and formats, and sends only after it has released both
// locks. Sends never block (see ConsoleClientTable.h), so a slow console
// connection can hold up neither the event loop nor the runner.
//
// Threading: the console thread alone.
#ifndef MESHWAVE_CONSOLECOMMANDS_H
#define MESHWAVE_CONSOLECOMMANDS_H

// Each handler takes the whole line (NUL-terminated), its length including
// the NUL and the connection; 0 when it replied with client state, 1 when it
// replied "meshwave is not running!" because there is no client.
int ConsoleStatFunc(const char* line, int length, int fd);
int ConsolePathFunc(const char* line, int length, int fd);
int ConsoleIpFunc(const char* line, int length, int fd);
int ConsoleServerFunc(const char* line, int length, int fd);
int ConsoleNeighsFunc(const char* line, int length, int fd);

// Registers stat, path, ip, server and neighs in this order, printing
// "add <name> error" on standard output for each one that fails.
void RegisterConsoleCommands();

// The console thread: blocks every signal on itself (signals belong to the
// main thread's loop), registers the commands and serves the console on
// 127.0.0.1:60000 until the server ends. The argument is ignored.
void* ConsoleThread(void* unused);

#endif  // MESHWAVE_CONSOLECOMMANDS_H
