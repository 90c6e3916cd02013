// What meshwave adds to the shared runner: the local console, served by a
// thread of its own.
#include <pthread.h>

#include "ConsoleCommands.h"
#include "Runner.h"

void ProgramStarting(const struct sigaction& /*stopAction*/) {}

void ProgramClientReady(CStunClient* /*client*/) {
  // Without a console when the thread cannot be made; it is never joined
  // (the process exit ends it).
  pthread_t console;
  pthread_create(&console, nullptr, ConsoleThread, nullptr);
}
