// The client's configuration: every client setting read once from the
// configuration file (each with its default), the local UDP port, the relay
// server currently in use, the local-info text sent to peers and the digest of
// the machine identifier sent at login.
//
// Only keys that stand before the first section line of the file take effect:
// every key is looked up without a section name. Nothing is written back.
#ifndef MESHWAVE_CCLIENTCONFIGFILE_H
#define MESHWAVE_CCLIENTCONFIGFILE_H

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "CConfigFile.h"

// Name of the virtual NIC sent with the routing set-up: "Pelko" until a client
// configuration has been read, then its "VirtualNICID" value.
extern std::string g_VirtualNICID;

class CClientConfigFile : public CConfigFile {
 public:
  // The local UDP port search starts at kBasePort + "LocalPortOffset" and
  // moves up while the port is taken, never past kLastProbePort.
  static constexpr uint16_t kBasePort = 19800;
  static constexpr uint16_t kLastProbePort = 60000;
  static constexpr int kMaxLocalPortOffset = 65535 - kBasePort;

  // The built-in index host names are kept in the program with every byte
  // moved up by kBuiltinHostShift. A third index host may be given in the
  // file as "UserKey3" with every byte moved up by kUserKey3Shift.
  static constexpr int kBuiltinHostShift = 2;
  static constexpr int kUserKey3Shift = 1;
  static constexpr uint16_t kIndexPort = 80;

  // Limits applied to values read from the file (see the .cpp for why).
  static constexpr int kMaxMaxLifeValue = 1000000000;       // s
  static constexpr int kMinIndexSrvTimerOut = 1;            // s
  static constexpr int kMaxIndexSrvTimerOut = 3600;         // s
  static constexpr int kMaxHeartBeatInterval = 86400000;    // ms (one day)
  static constexpr int kMinLoginTimerout = 1000;            // ms
  static constexpr int kMaxLoginTimerout = 3600000;         // ms (one hour)

  // Size of the current-server IP field, NUL included.
  static constexpr int kServerIPSize = 20;

  // Loads `path`, reads every key, probes the local port. With `useOverrides`
  // the identity texts given here replace those of the file (the engine never
  // asks for that: the identity comes from the file).
  explicit CClientConfigFile(const char* path, const char* userKey1 = nullptr, int userKey2 = -1,
                             const char* groupName = nullptr, const char* userName = nullptr,
                             const char* password = nullptr, bool useOverrides = false);
  ~CClientConfigFile() override;

  // Engine values kept in the base.
  uint16_t GetLocalPort() const { return m_usLocalPort; }
  void SetLocalPort(uint16_t port) { m_usLocalPort = port; }
  int GetLifeValueCheckInterval() const { return lifeValueCheckInterval; }
  int GetMaxLifeValue() const { return maxLifeValue; }

  // Identity: group, user and the stored form of the password.
  const char* GetGroupName() const { return m_strGroupName.c_str(); }
  const char* GetUserName() const { return m_strUserName.c_str(); }
  const char* GetPassword() const { return m_strPassword.c_str(); }
  // Replaces the identity read from the file (test mode); the key map answers
  // the new texts as well. Null counts as "".
  void SetIdentity(const char* groupName, const char* userName, const char* password);

  const std::string& GetUserKey1() const { return m_strUserKey1; }
  const std::string& GetIKeyValue() const { return m_strIKeyValue; }

  // Index servers.
  const std::string& GetMainIndexHost() const { return m_strMainIndexHost; }
  uint16_t GetMainIndexPort() const { return m_usMainIndexPort; }
  const std::string& GetBackupIndexHost() const { return m_strBackupIndexHost; }
  uint16_t GetBackupIndexPort() const { return m_usBackupIndexPort; }
  // The third index host in clear, "" when "UserKey3" is not set.
  std::string GetUserKey3() const;
  uint16_t GetThirdIndexPort() const { return m_usThirdIndexPort; }
  int GetIndexSrvTimerOut() const { return m_iIndexSrvTimerOut; }

  // "<local port>,<eth0 IPv4 address>," or null when eth0 has no readable
  // IPv4 address. Valid until the next call.
  const char* GetLocalInfo();

  const std::string& GetVendor() const { return m_strVendor; }
  const std::string& GetBaseDir() const { return m_strBaseDir; }

  // 32 lower-case hex digits of the MD5 of the machine identifier, recomputed
  // at every call. Valid until the next call.
  const char* GetMachineIDHash();

  int GetHeartBeatTxInterval() const { return m_iHeartBeatTxInterval; }
  int GetHeartBeatToPeersTxInterval() const { return m_iHeartBeatToPeersTxInterval; }
  int GetLoginTimerout() const { return m_iLoginTimerout; }
  int GetEnableEncrypt() const { return m_iEnableEncrypt; }
  int GetUseDhcpForce() const { return m_iUseDhcpForce; }
  int GetEnableStaticIP() const { return m_iEnableStaticIP; }
  int GetEnableUPNPAutoPortMapping() const { return m_iEnableUPNPAutoPortMapping; }
  int GetEnableRouteAutoDetect() const { return m_iEnableRouteAutoDetect; }
  int GetEnablePathAutoSelection() const { return m_iEnablePathAutoSelection; }
  int GetMappingPort() const { return m_iMappingPort; }
  const std::string& GetServerVirtualIP() const { return m_strServerVirtualIP; }
  const std::string& GetDeviceID() const { return m_strDeviceID; }
  int GetShowDebugMsg() const { return m_iShowDebugMsg; }
  const std::string& GetMsgFileName() const { return m_strMsgFileName; }
  const std::string& GetLoginExtraText() const { return m_strLoginExtra; }
  int GetForceForward() const { return m_iForceForward; }

  // The first port from kBasePort + "LocalPortOffset" that a UDP socket can be
  // bound to on all local IPv4 addresses; past the start port the search stops
  // at kLastProbePort, which is returned whether or not it could be bound.
  uint16_t FindFreeLocalPort();

  // The relay server in use. Callers hold the client mutex.
  const char* GetServerIP() const { return m_szServerIP; }
  uint16_t GetServerPort() const { return m_usServerPort; }
  // The server's IP text is exactly the dotted text of `netOrderAddr`: the
  // test of a received packet's source against the text, without parsing it
  // per packet.
  bool ServerIPNames(uint32_t netOrderAddr) const { return m_bServerIPExact && m_ServerAddr == netOrderAddr; }
  // Null or "" leaves the address unchanged; a longer text keeps its first
  // kServerIPSize - 1 characters.
  void SetServerIP(const char* ip);
  // Also records the port as "UserKey2" in the key map.
  void SetServerPort(uint16_t port);
  // The configuration is never written back: does nothing.
  void SaveConfig(const char* key, const char* value);

  // Kept for the routing holder; always 0 (no address counts as local).
  int IsLocalAddress(const char* ip);
  // IPv4 address of eth0 in network byte order, 0 when it cannot be read.
  in_addr_t GetEth0Address();

  // The form of a host name that "UserKey3" holds (each byte moved up by
  // kUserKey3Shift), and back.
  static std::string ScrambleUserKey3(const std::string& host);
  static std::string UnscrambleUserKey3(const std::string& text);

 private:
  void ReadKeys();
  // Makes the parsed form of m_szServerIP again; every write of it calls this.
  void ParseServerIP();

  uint16_t m_usServerPort = 0;
  char m_szServerIP[kServerIPSize] = "0.0.0.0";
  uint32_t m_ServerAddr = 0;  // inet_pton's reading of m_szServerIP, network byte order
  bool m_bServerIPExact = true;
  std::string m_strUserKey1;
  std::string m_strIKeyValue;
  std::string m_strMainIndexHost;
  uint16_t m_usMainIndexPort = kIndexPort;
  std::string m_strBackupIndexHost;
  uint16_t m_usBackupIndexPort = kIndexPort;
  std::string m_strUserKey3;  // scrambled, as the file holds it
  uint16_t m_usThirdIndexPort = kIndexPort;
  int m_iIndexSrvTimerOut = 5;
  std::string m_strLocalInfo;
  std::string m_strGroupName;
  std::string m_strVendor = "pelko";
  std::string m_strUserName;
  std::string m_strPassword;
  std::string m_strBaseDir;
  std::string m_strMachineHash;
  int m_iHeartBeatTxInterval = 10000;
  int m_iHeartBeatToPeersTxInterval = 10000;
  int m_iLoginTimerout = 10000;
  int m_iEnableEncrypt = 0;
  int m_iUseDhcpForce = 1;
  int m_iEnableStaticIP = 0;
  int m_iEnableUPNPAutoPortMapping = 1;
  int m_iEnableRouteAutoDetect = 1;
  int m_iEnablePathAutoSelection = 1;
  int m_iMappingPort = 0;
  std::string m_strServerVirtualIP;
  std::string m_strDeviceID = "vexnet01";
  int m_iShowDebugMsg = 0;
  std::string m_strMsgFileName;
  std::string m_strLoginExtra;
  int m_iForceForward = 0;
};

#endif
