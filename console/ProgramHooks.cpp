// What meshwave adds to the shared runner: the local console, served by a
// thread of its own.
#include <pthread.h>

#include "Runner.h"

namespace {

// arrives with the console commands: registers the console commands and
// serves the local console; until then the thread ends at once.
void* ConsoleThread(void*) { return nullptr; }

}  // namespace

void ProgramStarting(const struct sigaction& /*stopAction*/) {}

void ProgramClientReady(CStunClient* /*client*/) {
  // Without a console when the thread cannot be made; it is never joined
  // (the process exit ends it).
  pthread_t console;
  pthread_create(&console, nullptr, ConsoleThread, nullptr);
}
