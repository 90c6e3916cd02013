// The program's runner: the command-line texts, the stored form of the
// password, the stop signals and the one client of the process.
#ifndef MESHWAVE_RUNNER_H
#define MESHWAVE_RUNNER_H

#include <signal.h>

#include <atomic>
#include <mutex>

class CStunClient;

// The version the banner shows.
extern const char* const kMeshwaveVersion;

// The one client of the process: set right after construction, cleared before
// the client is deleted. The signal handler reads it without a lock (hence
// atomic). Code on another thread that uses the client (the console) holds
// g_StunClientLock from its test of the pointer to its last use of the client;
// the runner takes the same lock to clear the pointer, so it never deletes a
// client that such code is still using.
extern std::atomic<CStunClient*> g_pStunClient;
extern std::mutex g_StunClientLock;

// Size of the stored password form: 0x01, 32 hex digits, NUL.
constexpr int kStoredPasswordSize = 34;

// "Pelko Meshwave for Linux Version 3.3.0" and a newline on standard output.
void ShowVersion();
// The usage text, with `programName` in its first line.
void ShowUsage(const char* programName);
// Writes the stored form of `password` (null counts as "") into `out`, which
// holds at least kStoredPasswordSize bytes.
void HashPassword(const char* password, char* out);
// Handler of SIGINT and SIGQUIT: stops the client when there is one.
void SignalHandler(int sig);
// What each program adds to the shared runner, defined once per program
// (meshwave: console/ProgramHooks.cpp; meshwave32: variant32/program/). Both
// run on the main thread. The first runs before the stop signals are
// installed and before the client exists; `stopAction` holds the settings
// the stop signals get. The second runs right after the client is made and
// published in g_pStunClient.
void ProgramStarting(const struct sigaction& stopAction);
void ProgramClientReady(CStunClient* client);

// Installs the stop signals, runs the client (test mode with the identity
// given, else from the configuration file alone) until it stops, and deletes
// it. Returns 0, or 1 when the client could not start (it said why). A stop
// signal that arrives while the client is being made stops it as soon as it
// exists.
int RunStunClient(int testMode, const char* group, const char* user, const char* storedPasswd,
                  const char* configPath);

#endif  // MESHWAVE_RUNNER_H
