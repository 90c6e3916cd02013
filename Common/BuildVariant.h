// The few places where the shared code behaves differently in the two
// programs built from this tree: meshwave (x86-64) and meshwave32 (i386, the
// build of an earlier branch). Shared code asks these constants and macros
// instead of testing the build itself.
//
// meshwave32's build defines MESHWAVE_VARIANT32 and takes its answers from
// variant32/Variant32Build.h; meshwave's answers stand below. Everything
// here is constant or stateless: any thread may use it.
#ifndef MESHWAVE_BUILDVARIANT_H
#define MESHWAVE_BUILDVARIANT_H

#ifdef MESHWAVE_VARIANT32
#include "Variant32Build.h"
#else

#include "VXLOGManager.h"

namespace buildvariant {

// The version sent in Register, the introductions, Hello and ContactAck.
constexpr const char* kClientVersion = "3.4.0";
// Whether an unreliable heartbeat carries the JSON report.
constexpr bool kHeartbeatCarriesReport = true;
// Whether the message handlers and the client's operations log the fields
// and arguments they refuse ("Bad paras in %s").
constexpr bool kLogRefusedFields = true;
// Whether a KickOutYou whose duplicate address is "0,0,0,0" is ignored.
constexpr bool kIgnoreKickOutWithoutDuplicate = true;
// Whether the TAP interface is first taken down and given its MTU, besides
// its hardware address, flags, address and netmask.
constexpr bool kTapFullSetUp = true;
// Whether a device that cannot be opened again, when a later login brings
// another address, takes the client to nicerror and stops it (as the first
// opening always does).
constexpr bool kTapReopenFailureStops = true;
// Further attempts of a re-introduction chain after its first one (each
// kReIntroduceMs after the one before), and whether a reachable peer that a
// new introduction replaces is asked for again (besides one whose direct
// sends failed).
constexpr int kReIntroduceRetries = 3;
constexpr bool kReIntroduceReplacedPeer = true;
// Whether ForceForward 2 still sends directly to a reachable peer and asks
// the server to introduce a destination without a record; otherwise every
// non-zero ForceForward relays every frame.
constexpr bool kForceForward2SendsDirect = true;
// Whether the client reads JSON and what goes with it: it keeps the login
// answer's extra info and the white list in it, and the public ports that
// servers report (the NAT type).
constexpr bool kHasJson = true;
// Whether the routing holder's worker logs that routing is not implemented.
constexpr bool kRoutingWorkerLogs = true;

// Log texts that differ between the builds.
constexpr const char kIndexAddressFailedText[] = "m_IndexSrvAddress.set failed! error: %d\n";
constexpr const char kIndexAddressFailedTryText[] = "m_IndexSrvAddress.set failed! error: %d, try:%s\n";
constexpr const char kBuilderAllocFailedText[] = "Allocate buffer for CBiDirectionString object failed\n";
// Whether the path evaluation's log line names the path it chose.
constexpr bool kPathTestResultNamesChoice = true;

// The client is being destroyed: nothing more to do in meshwave.
inline void OnClientDestroyed() {}

}  // namespace buildvariant

// A diagnostic line that meshwave32 shows only when the configuration's
// ShowDebugMsg is set; meshwave logs it as a trace line. `config` is the
// client's CClientConfigFile (may be null).
#define VXLOG_SHOWDEBUG(config, category, ...) VXLOG(category, TRACE, __VA_ARGS__)

// A line of the TAP device's set-up: a trace line of category "Main" in
// meshwave, a debug print in meshwave32.
#define VXLOG_TAPDEVICE(...) VXLOG(kMainCategory, TRACE, __VA_ARGS__)

#endif  // MESHWAVE_VARIANT32

#endif  // MESHWAVE_BUILDVARIANT_H
