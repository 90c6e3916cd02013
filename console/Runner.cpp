#include "Runner.h"

#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CMD5.h"
#include "CStunClient.h"
#include "ConsoleCommands.h"
#include "StringUtils.h"

const char* const kMeshwaveVersion = "3.3.0";

std::atomic<CStunClient*> g_pStunClient{nullptr};
std::mutex g_StunClientLock;

namespace {

static_assert(std::atomic<CStunClient*>::is_always_lock_free, "the client pointer is read in a signal handler");

// Signal handlers running right now, on any thread. The runner waits for
// them to finish after it cleared the client pointer and before it deletes the
// client: a handler that read the pointer just before it was cleared must not
// stop a client that is being freed.
std::atomic<int> g_HandlersRunning{0};

// Set by every stop signal: one that arrives while the client is still being
// made (its first index query already runs then) stops it once it exists.
std::atomic<int> g_StopRequested{0};

}  // namespace

void ShowVersion() { printf("Pelko Meshwave for Linux Version %s\n", kMeshwaveVersion); }

void ShowUsage(const char* programName) {
  printf("Usage:<%s> [-c] [-f <config file>] [-?]\n", OrEmpty(programName));
  printf("-c: to configure the config file,if without \"-f\",the file is /etc/stun_client.conf\n");
  printf("-v: to show the version\n");
  printf("-f: to configure the certain config file\n");
  printf("-t: test mode\n");
  printf("-g: set group name for test mode\n");
  printf("-u: set user name for test mode\n");
  printf("-p: set password for test mode\n");
  printf("-w: write user info to config file\n");
  printf("-?: the usage itself\n");
  printf("NOTICE: if without any parameters, it means to run the main program.\n");
}

void HashPassword(const char* password, char* out) {
  if (out == nullptr) return;
  CMD5 md5(OrEmpty(password));
  const char* hex = md5.GetHexDigest();
  out[0] = '\x01';
  if (hex != nullptr)
    memcpy(out + 1, hex, CMD5::kHexLen);
  else
    memset(out + 1, '0', CMD5::kHexLen);
  out[kStoredPasswordSize - 1] = '\0';
}

void SignalHandler(int sig) {
  const int savedErrno = errno;
  g_HandlersRunning.fetch_add(1);
  g_StopRequested.store(1);
  CStunClient* client = g_pStunClient.load();
  if (client != nullptr) client->Stop();
  g_HandlersRunning.fetch_sub(1);
  errno = savedErrno;
}

int RunStunClient(int testMode, const char* group, const char* user, const char* storedPasswd,
                  const char* configPath) {
  // No SA_RESTART: a wait interrupted by a stop signal returns at once.
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ProgramStarting(action);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);

  CStunClient* client = testMode ? new CStunClient(configPath, group, user, storedPasswd)
                                 : new CStunClient(configPath);
  if (client->StartFailed()) {
    delete client;
    return 1;
  }
  g_pStunClient.store(client);
  if (g_StopRequested.load() != 0) client->Stop();
  ProgramClientReady(client);

  client->run();

  {
    std::lock_guard<std::mutex> lock(g_StunClientLock);
    g_pStunClient.store(nullptr);
  }
  while (g_HandlersRunning.load() != 0) sched_yield();
  delete client;
  return 0;
}
