// The routing-table holder: where the client would keep the host routes it
// needs beside the virtual interface (one CRouteCommand per destination, and
// host routes through the old default gateway while the default route runs
// through the tunnel).
//
// In this version the holder is dormant: no route entry is ever made, so the
// table stays empty and nothing here touches the host's routing table. What
// it does is keep the settings of the last login that asked for routing and
// start, after each such login, one short-lived worker thread that only logs
// that routing is not implemented. The worker before it is joined first; the
// destructor joins the last.
//
// Ownership: the client holds one as a member (CStunClient::m_RouteTables).
// Threading: every operation is called with the client mutex held (login,
// failover, data reception, the route refresh timer), except the destructor,
// which runs after the event loop ended. The table mutex is only ever taken
// inside the client mutex. The worker touches no shared data.
#ifndef MESHWAVE_CROUTETABLES_H
#define MESHWAVE_CROUTETABLES_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// One route: destination, mask and gateway, the gateway and interface found
// for the destination, and host routes (with reference counts) kept through
// the old default gateway when the destination is the default route. None
// is made in this version; the table holds the type only.
class CRouteCommand {
 public:
  CRouteCommand(const std::string& dest, const std::string& mask, const std::string& gateway);

  // Moves one host-route reference from `oldAddr` to `newAddr`.
  void MoveHostRoute(const std::string& newAddr, const std::string& oldAddr);
  // Would bring the host's routing table in line with the entry; only logs.
  void ModifyRoutingTable();

  std::string m_Dest;
  std::string m_Mask;
  std::string m_Gateway;
  std::string m_FoundGateway;
  std::string m_FoundInterface;
  std::map<std::string, int> m_HostRoutes;  // host address -> references
};

class CRouteTables {
 public:
  // The destination of the default route.
  static constexpr const char* kDefaultRoute = "0.0.0.0";

  CRouteTables();
  // Deletes every entry and joins the last worker.
  ~CRouteTables();
  CRouteTables(const CRouteTables&) = delete;
  CRouteTables& operator=(const CRouteTables&) = delete;

  // Keeps the settings of a login that asked for routing and starts the
  // worker (after joining the one before). 0, or -1 for a null owner or a
  // worker that could not be started.
  int EnableRoutingTables(void* owner, const char* server, const char* mainIndexHost, const char* backupIndexHost,
                          const char* group, const char* user, const char* password);
  // The route refresh: every entry brought into the host's table (none).
  void ApplyRoutingTables();
  // A peer's public address moved: the default route's host route follows.
  // Equal texts change nothing and take no lock.
  void UpdateServerRoute(const char* newAddr, const char* oldAddr);
  // Deletes that destination's entry, when there is one.
  void RemoveRoute(const char* dest);
  void ClearRouteFlag() { m_iRouteFlag = 0; }
  // Deletes every entry.
  void DeleteAllRoutes();
  void ClearRoutingTables() { DeleteAllRoutes(); }
  // The virtual interface's name (upper case), given before routing is enabled.
  void SetInterfaceName(const std::string& name) { m_InterfaceName = name; }

  // The worker's body: logs that routing is not implemented; returns 0.
  static int Routing_Table_Thread_Proc(void* owner);

  // Inspection, for the console and tests.
  size_t RouteCount() const;
  int RouteFlag() const { return m_iRouteFlag; }
  int WorkersStarted() const { return m_iWorkersStarted; }
  bool HasRunningWorker() const { return m_Worker.joinable(); }
  const std::string& ServerAddress() const { return m_ServerAddr; }
  const std::string& Group() const { return m_Group; }
  const std::string& User() const { return m_User; }
  const std::string& InterfaceName() const { return m_InterfaceName; }
  void* Owner() const { return m_pOwner; }

 private:
  void JoinWorker();

  std::map<std::string, CRouteCommand*> m_Routes;  // owned; always empty in this version
  mutable std::mutex m_TableMutex;
  int m_iRouteFlag = 0;
  std::string m_ServerAddr;
  std::string m_MainIndexHost;
  std::string m_BackupIndexHost;
  std::string m_Group;
  std::string m_User;
  std::string m_Password;
  std::string m_InterfaceName;
  std::thread m_Worker;
  int m_iWorkersStarted = 0;
  void* m_pOwner = nullptr;  // the client, not owned
};

#endif  // MESHWAVE_CROUTETABLES_H
