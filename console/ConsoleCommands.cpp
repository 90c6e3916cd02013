#include "ConsoleCommands.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CStunClient.h"
#include "ConsoleClientTable.h"
#include "ConsoleLineProtocol.h"
#include "ConsoleReplies.h"
#include "ConsoleServer.h"
#include "Runner.h"

namespace {

void Send(int fd, const std::string& text) { ConsoleSend(fd, text.data(), static_cast<int32_t>(text.size())); }

// Runs read(client) with the client held still: g_StunClientLock from the
// test of g_pStunClient to the end of the read (the runner cannot clear and
// delete the client meanwhile) and the client mutex around the read (the
// event loop and the index worker change nothing meanwhile). Both are
// released before anything is sent. Without a client it replies "meshwave is
// not running!" and returns 1; else 0.
template <typename Read>
int CheckClientRunning(int fd, Read read) {
  bool running = false;
  {
    std::lock_guard<std::mutex> lease(g_StunClientLock);
    CStunClient* client = g_pStunClient.load();
    if (client != nullptr) {
      std::lock_guard<std::mutex> guard(client->m_Mutex);
      read(*client);
      running = true;
    }
  }
  if (running) return 0;
  Send(fd, kConsoleNotRunning);
  return 1;
}

}  // namespace

int ConsoleStatFunc(const char*, int, int fd) {
  std::string reply;
  if (CheckClientRunning(fd, [&](CStunClient& client) { reply = StatusReplyText(client.GetClientStatus()); }) != 0)
    return 1;
  Send(fd, reply);
  return 0;
}

int ConsolePathFunc(const char* line, int length, int fd) {
  const std::string address = PathArgument(line, length);
  ConsolePathStatus status = CONSOLE_PATH_NOT_CONNECTED;
  if (CheckClientRunning(fd, [&](CStunClient& client) { status = GetPathStatus(client, address.c_str()); }) != 0)
    return 1;
  Send(fd, FormatPathReply(status, address));
  return 0;
}

int ConsoleIpFunc(const char*, int, int fd) {
  std::string reply;
  if (CheckClientRunning(fd, [&](CStunClient& client) { reply = FormatIpReply(client); }) != 0) return 1;
  Send(fd, reply);
  return 0;
}

int ConsoleServerFunc(const char*, int, int fd) {
  std::string reply;
  if (CheckClientRunning(fd, [&](CStunClient& client) { reply = FormatServerReply(client); }) != 0) return 1;
  Send(fd, reply);
  return 0;
}

int ConsoleNeighsFunc(const char*, int, int fd) {
  std::vector<std::string> lines;
  if (CheckClientRunning(fd, [&](CStunClient& client) { lines = FormatNeighsLines(client); }) != 0) return 1;
  for (const std::string& line : lines) Send(fd, line);
  return 0;
}

void RegisterConsoleCommands() {
  struct Command {
    const char* name;
    ConsoleCommandHandler handler;
    const char* failure;
  };
  static const Command kCommands[] = {
      {"stat", ConsoleStatFunc, "add stat error"},       {"path", ConsolePathFunc, "add path error"},
      {"ip", ConsoleIpFunc, "add ip error"},             {"server", ConsoleServerFunc, "add server error"},
      {"neighs", ConsoleNeighsFunc, "add neighs error"},
  };
  for (const Command& c : kCommands)
    if (RegisterConsoleCommand(c.name, c.handler) != 0) printf("%s\n", c.failure);
}

void* ConsoleThread(void*) {
  // Faults raised by this thread itself stay deliverable.
  sigset_t others;
  sigfillset(&others);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&others, fault);
  pthread_sigmask(SIG_BLOCK, &others, nullptr);
  RegisterConsoleCommands();
  RunConsoleServer(kConsolePort);
  return nullptr;
}
