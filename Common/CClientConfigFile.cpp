#include "CClientConfigFile.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CMD5.h"
#include "HostInfo.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

std::string g_VirtualNICID = "Pelko";

namespace {

// The index servers the client asks for its relay server, scrambled so that
// they do not show up in the binary as plain text. In clear they read
// "meshwave-index1" and "meshwave-index2": names that a deployment points at
// its own index servers through DNS or a line in /etc/hosts.
const char kMainIndexHostScrambled[] = "ogujycxg/kpfgz3";
const char kBackupIndexHostScrambled[] = "ogujycxg/kpfgz4";

constexpr int kDefaultLifeValueCheckInterval = 10000;  // ms
constexpr int kDefaultMaxLifeValue = 31536000;         // s

// Reads the IPv4 address of eth0 through a socket of `type`. False when the
// socket or the query fails, or the interface has no IPv4 address.
bool QueryEth0Address(int type, in_addr* out) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
  const bool ok = ioctl(fd, SIOCGIFADDR, &ifr) == 0 && ifr.ifr_addr.sa_family == AF_INET;
  close(fd);
  if (!ok) return false;
  sockaddr_in sin;
  memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
  *out = sin.sin_addr;
  return true;
}

}  // namespace

CClientConfigFile::CClientConfigFile(const char* path, const char* userKey1, int userKey2,
                                     const char* groupName, const char* userName, const char* password,
                                     bool useOverrides)
    : CConfigFile(path) {
  lifeValueCheckInterval = kDefaultLifeValueCheckInterval;
  maxLifeValue = kDefaultMaxLifeValue;
  // Without a path there is nothing to read and the engine will not run:
  // every value keeps its default and no port is probed.
  if (GetErrorFlag() != 0) return;

  // A file that cannot be opened sets the error flag and leaves the map
  // empty; the keys below then all take their defaults.
  LoadConfig();
  m_usLocalPort = FindFreeLocalPort();

  lifeValueCheckInterval = GetInt("lifeValueCheckInterval", kDefaultLifeValueCheckInterval);
  maxLifeValue = GetInt("maxLifeValue", kDefaultMaxLifeValue);
  // Peer records count their life down from this value and compare it with
  // small offsets added; keep it far from the int limits. 0 or less lets a
  // peer go at the first ageing tick either way.
  if (maxLifeValue < 0 || maxLifeValue > kMaxMaxLifeValue) {
    const int used = maxLifeValue < 0 ? 0 : kMaxMaxLifeValue;
    VXLOG(kMainCategory, WARN, "maxLifeValue %d out of range, using %d\n", maxLifeValue, used);
    maxLifeValue = used;
  }

  if (useOverrides) {
    if (userKey1 != nullptr) m_ConfigMap["UserKey1"] = userKey1;
    if (userKey2 != -1) m_ConfigMap["UserKey2"] = std::to_string(userKey2);
    if (groupName != nullptr) m_ConfigMap["groupname"] = groupName;
    if (userName != nullptr) m_ConfigMap["username"] = userName;
    if (password != nullptr) m_ConfigMap["passwd"] = password;
  }

  m_strUserKey1 = GetString("UserKey1", "");

  snprintf(m_szServerIP, sizeof(m_szServerIP), "%s", "0.0.0.0");
  ParseServerIP();
  m_usServerPort = 0;

  m_strGroupName = GetString("groupname", useOverrides && groupName ? groupName : "");
  m_strUserName = GetString("username", useOverrides && userName ? userName : "");
  m_strPassword = GetString("passwd", useOverrides && password ? password : "");
  m_strVendor = GetString("vendor", "pelko");
  m_strBaseDir = GetString("base_dir", "");

  m_strMainIndexHost = kMainIndexHostScrambled;
  ShiftStringBytes(m_strMainIndexHost, -kBuiltinHostShift);
  m_strBackupIndexHost = kBackupIndexHostScrambled;
  ShiftStringBytes(m_strBackupIndexHost, -kBuiltinHostShift);

  m_strUserKey3 = GetString("UserKey3", "");
  m_usMainIndexPort = kIndexPort;
  m_usBackupIndexPort = kIndexPort;
  m_usThirdIndexPort = kIndexPort;

  ReadKeys();

  VXLOG(kMainCategory, TRACE, "EnableStaticIP: %d\n", m_iEnableStaticIP);
  VXLOG(kMainCategory, TRACE, "EnableUPNPAutoPortMapping: %d\n", m_iEnableUPNPAutoPortMapping);
  VXLOG(kMainCategory, TRACE, "EnableRouteAutoDetect: %d\n", m_iEnableRouteAutoDetect);
  VXLOG(kMainCategory, TRACE, "EnablePathAutoSelection: %d\n", m_iEnablePathAutoSelection);
  VXLOG(kMainCategory, TRACE, "ServerVirIP: %s\n", m_strServerVirtualIP.c_str());
}

CClientConfigFile::~CClientConfigFile() = default;

namespace {

// A value outside [lo, hi] is brought to the nearest limit, and the change logged.
int Clamp(const char* key, int value, int lo, int hi) {
  if (value >= lo && value <= hi) return value;
  const int used = value < lo ? lo : hi;
  VXLOG(kMainCategory, WARN, "%s %d out of range [%d, %d], using %d\n", key, value, lo, hi, used);
  return used;
}

}  // namespace

void CClientConfigFile::ReadKeys() {
  // A connect, send or receive towards the index server waits this long:
  // 0 or less would not wait at all, and a huge wait would hang the query.
  m_iIndexSrvTimerOut =
      Clamp("IndexSrvTimerOut", GetInt("IndexSrvTimerOut", 5), kMinIndexSrvTimerOut, kMaxIndexSrvTimerOut);
  // Heartbeat intervals are turned into whole seconds and subtracted from the
  // clock; 0 means "every tick", a negative value makes no sense.
  m_iHeartBeatTxInterval =
      Clamp("heartBeatTxInterval", GetInt("heartBeatTxInterval", 10000), 0, kMaxHeartBeatInterval);
  m_iHeartBeatToPeersTxInterval = Clamp("heartBeatToPeersTxInterval",
                                        GetInt("heartBeatToPeersTxInterval", 10000), 0, kMaxHeartBeatInterval);
  // The login timer is what sends a client whose server never answers back to
  // the index server; a timer of 0 or less would never be armed and leave the
  // client waiting for ever.
  m_iLoginTimerout = Clamp("loginTimerout", GetInt("loginTimerout", 10000), kMinLoginTimerout, kMaxLoginTimerout);
  m_iEnableEncrypt = GetInt("enable_encrypt", 0);
  m_iUseDhcpForce = GetInt("USE_DHCP_FORCE", 1);
  m_iShowDebugMsg = GetInt("ShowDebugMsg", 0);
  m_iForceForward = GetInt("ForceForward", 0);
  m_strIKeyValue = GetString("IKeyValue", "");
  m_iEnableStaticIP = GetInt("EnableStaticIP", 0);
  m_strDeviceID = GetString("DeviceID", "vexnet01");
  g_VirtualNICID = GetString("VirtualNICID", "Pelko");
  m_iEnableUPNPAutoPortMapping = GetInt("EnableUPNPAutoPortMapping", 1);
  m_iEnableRouteAutoDetect = GetInt("EnableRouteAutoDetect", 1);
  m_iEnablePathAutoSelection = GetInt("EnablePathAutoSelection", 1);
  // Sent to the server and to peers as the port to reach this client on.
  m_iMappingPort = GetInt("MappingPort", 0);
  if (m_iMappingPort < 0 || m_iMappingPort > 65535) {
    VXLOG(kMainCategory, WARN, "MappingPort %d is not a port, using 0\n", m_iMappingPort);
    m_iMappingPort = 0;
  }
  m_strServerVirtualIP = GetString("ServerVirtualIP", "");
}

std::string CClientConfigFile::ScrambleUserKey3(const std::string& host) {
  std::string text = host;
  ShiftStringBytes(text, kUserKey3Shift);
  return text;
}

std::string CClientConfigFile::UnscrambleUserKey3(const std::string& text) {
  std::string host = text;
  ShiftStringBytes(host, -kUserKey3Shift);
  return host;
}

std::string CClientConfigFile::GetUserKey3() const {
  if (m_strUserKey3.empty()) return m_strUserKey3;
  return UnscrambleUserKey3(m_strUserKey3);
}

uint16_t CClientConfigFile::FindFreeLocalPort() {
  int offset = GetInt("LocalPortOffset", 0);
  // The start port has to be a port: an offset that would wrap around the
  // 16-bit range (down to 0, which asks the system for any port) is refused.
  if (offset < 0 || offset > kMaxLocalPortOffset) {
    VXLOG(kMainCategory, WARN, "LocalPortOffset %d out of range [0, %d], using 0\n", offset, kMaxLocalPortOffset);
    offset = 0;
  }
  uint16_t port = static_cast<uint16_t>(kBasePort + offset);

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    VXLOG(kMainCategory, WARN, "No socket to probe local ports: %s\n", strerror(errno));
    return port;
  }
  for (;;) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    if (port >= kLastProbePort) break;
    port++;
  }
  close(fd);
  return port;
}

const char* CClientConfigFile::GetLocalInfo() {
  m_strLocalInfo = std::to_string(m_usLocalPort);
  m_strLocalInfo += ',';
  in_addr addr;
  if (!QueryEth0Address(SOCK_STREAM, &addr)) return nullptr;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) return nullptr;
  m_strLocalInfo += text;
  m_strLocalInfo += ',';
  return m_strLocalInfo.c_str();
}

const char* CClientConfigFile::GetMachineIDHash() {
  std::string id;
  GetMachineId(id);
  CMD5 md5;
  md5.CalcMD5(id.c_str());
  const char* hex = md5.GetHexDigest();
  m_strMachineHash = OrEmpty(hex);
  return m_strMachineHash.c_str();
}

void CClientConfigFile::SetIdentity(const char* groupName, const char* userName, const char* password) {
  m_strGroupName = OrEmpty(groupName);
  m_strUserName = OrEmpty(userName);
  m_strPassword = OrEmpty(password);
  m_ConfigMap["groupname"] = m_strGroupName;
  m_ConfigMap["username"] = m_strUserName;
  m_ConfigMap["passwd"] = m_strPassword;
}

void CClientConfigFile::SetServerIP(const char* ip) {
  if (ip == nullptr || ip[0] == '\0') return;
  memset(m_szServerIP, 0, sizeof(m_szServerIP));
  strncpy(m_szServerIP, ip, sizeof(m_szServerIP) - 1);
  ParseServerIP();
}

void CClientConfigFile::ParseServerIP() {
  in_addr a;
  m_bServerIPExact = inet_pton(AF_INET, m_szServerIP, &a) == 1;
  m_ServerAddr = m_bServerIPExact ? a.s_addr : 0;
}

void CClientConfigFile::SetServerPort(uint16_t port) {
  m_usServerPort = port;
  char text[8];
  snprintf(text, sizeof(text), "%u", static_cast<unsigned>(port));
  m_ConfigMap["UserKey2"] = text;
  SaveConfig("UserKey2", text);
}

void CClientConfigFile::SaveConfig(const char* /*key*/, const char* /*value*/) {}

int CClientConfigFile::IsLocalAddress(const char* /*ip*/) {
  // The dormant routing holder is the only caller, and it treats no address
  // as this host's own.
  return 0;
}

in_addr_t CClientConfigFile::GetEth0Address() {
  in_addr addr;
  if (!QueryEth0Address(SOCK_DGRAM, &addr)) return 0;
  return addr.s_addr;
}
