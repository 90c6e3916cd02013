// What meshwave32 adds to the shared runner: its file log, opened in
// "/tmp/vexnet_log/" with every line held back (threshold NONE); the peer-list
// dump on signal 51, made on the loop thread; and no console.
#include <memory>
#include <mutex>

#include "CLogFile.h"
#include "CStunClient.h"
#include "ConnInfoDump.h"
#include "Runner.h"

namespace {

constexpr const char* kLogDir = "/tmp/vexnet_log/";

// Lives as long as the process, so that the client's timer never outlives it.
std::unique_ptr<ConnInfoDumper> g_ConnInfoDumper;

}  // namespace

void ProgramStarting(const struct sigaction& stopAction) {
  clog = GetFileLogger();
  clog->OpenLogFile(kLogDir, "");
  clog->SetLogLevel(CLogFile::NONE);

  struct sigaction dumpAction = stopAction;
  dumpAction.sa_handler = DumpConnInfo;
  sigaction(kConnInfoSignal, &dumpAction, nullptr);
}

void ProgramClientReady(CStunClient* client) {
  if (client == nullptr) return;
  g_ConnInfoDumper = std::make_unique<ConnInfoDumper>(client, kConnInfoFile);
  // The index worker may already arm timers under the client mutex.
  std::lock_guard<std::mutex> lock(client->m_Mutex);
  g_ConnInfoDumper->Install();
}
