// meshwave32's answers to the questions of Common/BuildVariant.h: how its
// build of the shared code differs from meshwave's. Included only through
// that header, and only when MESHWAVE_VARIANT32 is defined.
#ifndef MESHWAVE_VARIANT32BUILD_H
#define MESHWAVE_VARIANT32BUILD_H

#include "CLogFile.h"
#include "DebugPrint.h"
#include "ShmTextRing.h"
#include "VXLOGManager.h"

namespace buildvariant {

constexpr const char* kClientVersion = "3.3.0";
// The earlier branch had no JSON: heartbeats go without a report.
constexpr bool kHeartbeatCarriesReport = false;
// Incomplete messages are dropped silently.
constexpr bool kLogRefusedFields = false;
// Every complete KickOutYou reaches the client's kick-out operation.
constexpr bool kIgnoreKickOutWithoutDuplicate = false;
// The interface is set up in four steps: hardware address, flags up and
// running, address, netmask; it keeps the driver's MTU.
constexpr bool kTapFullSetUp = false;
// A failed reopen leaves the client running without a device.
constexpr bool kTapReopenFailureStops = false;
// One re-introduction attempt, and only after failed sends to the peer.
constexpr int kReIntroduceRetries = 0;
constexpr bool kReIntroduceReplacedPeer = false;
// Every non-zero ForceForward relays every frame through a server.
constexpr bool kForceForward2SendsDirect = false;
// No JSON: no extra info, no white list from the login answer, no NAT type.
constexpr bool kHasJson = false;
// The routing holder's worker ends without a word.
constexpr bool kRoutingWorkerLogs = false;

constexpr const char kIndexAddressFailedText[] = "IndexSrvAddress.set failed! error: %d\n";
constexpr const char kIndexAddressFailedTryText[] = "IndexSrvAddress.set failed! error: %d, try:%s\n";
constexpr const char kBuilderAllocFailedText[] =
    "Allocate buffer for CBiDirectionString object failed in MessageBuilder::MessageBuilder\n";
// The path evaluation's log line gives the averages only.
constexpr bool kPathTestResultNamesChoice = false;

// The lines queued in the file logger so far reach its file.
inline void OnClientDestroyed() {
  if (clog != nullptr) clog->FlushLog();
}

}  // namespace buildvariant

// The lines that ShowDebugMsg switches on go to the text ring.
#define VXLOG_SHOWDEBUG(config, category, ...)                                          \
  do {                                                                                  \
    if ((config) != nullptr && (config)->GetShowDebugMsg() != 0) ShmLog(__VA_ARGS__); \
  } while (0)

// The TAP device reports through the debug print.
#define VXLOG_TAPDEVICE(...) DebugPrint(__VA_ARGS__)

#endif  // MESHWAVE_VARIANT32BUILD_H
