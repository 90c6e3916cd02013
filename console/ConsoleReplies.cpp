/*
 * Builds the console's reply texts from CStunClient state. Each text is formatted with snprintf
 * into a fixed stack buffer and then turned into a std::string by Formatted, so an overlong reply
 * is cut rather than lost. path takes three steps: PathArgument pulls the address out of the raw
 * line, GetPathStatus classifies it from the white list and the peer table, and FormatPathReply
 * renders the result. The stat text comes from a fixed table indexed by the status number.
 */
#include "ConsoleReplies.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "CStunClient.h"
#include "StunNode.h"

const char* const kConsoleNotRunning = "meshwave is not running!\r\n";

namespace {

// The text snprintf made into a buffer of `size` bytes: what it formatted,
// cut where the buffer ended.
std::string Formatted(const char* buffer, int result, size_t size) {
  if (result < 0) return std::string();
  // snprintf returns the length it wanted to write. With a size of 128 and a result of 140, the
  // buffer holds 127 characters, so n is 127. A negative result gives an empty string.
  const size_t n = static_cast<size_t>(result) < size ? static_cast<size_t>(result) : size - 1;
  return std::string(buffer, n);
}

// Every status other than CAN_BE_REACHED shows "transfer".
const char* ConnectionStatusName(int status) { return status == CAN_BE_REACHED ? "direct_conn" : "transfer"; }

}  // namespace

const char* StatusReplyText(int status) {
  static const char* const kTexts[] = {"init\r\n",     "logining\r\n",   "logined\r\n",   "loginfail\r\n",
                                       "svrquit\r\n",  "nicerror\r\n",   "kickout\r\n",   "tm_kickout\r\n",
                                       "overpoint\r\n", "contactIndex\r\n"};
  // The table has ten entries, so only 0 to 9 index it; -1 or 10 gives the fallback text.
  if (status < 0 || status >= static_cast<int>(sizeof(kTexts) / sizeof(kTexts[0]))) return "unknow stat\r\n";
  return kTexts[status];
}

std::string FormatIpReply(const CStunClient& client) {
  char reply[kConsoleReplySize];
  const int n = snprintf(reply, sizeof(reply), "%s %s\r\n", client.m_IPMaskPair.GetIP(),
                         client.m_IPMaskPair.GetSecondAddress());
  return Formatted(reply, n, sizeof(reply));
}

std::string FormatServerReply(const CStunClient& client) {
  const CClientConfigFile* config = client.GetConfig();
  char reply[kConsoleReplySize];
  const int n = snprintf(reply, sizeof(reply), "%s:%u\r\n", config != nullptr ? config->GetServerIP() : "0.0.0.0",
                         config != nullptr ? static_cast<unsigned>(config->GetServerPort()) : 0u);
  return Formatted(reply, n, sizeof(reply));
}

std::vector<std::string> FormatNeighsLines(const CStunClient& client) {
  std::vector<std::string> lines;
  // Groups, and the peers within each group, are visited in their maps' order. A null peer
  // produces no line.
  for (const auto& group : client.m_StunNodeMaps) {
    for (const auto& peer : group.second) {
      const StunNode* node = peer.second;
      if (node == nullptr) continue;
      // The buffer holds 256 bytes, so Formatted cuts a line at 255 characters.
      char line[kConsoleNeighsLineMax + 1];
      const int n = snprintf(line, sizeof(line),
                             "<GroupName:%s, UserName:%s>: Internal:%s, External:%s/%d, ConntionStatus:%s\r\n",
                             group.first.c_str(), node->m_UserName.c_str(), node->m_VirtualIP.c_str(),
                             node->m_PublicIP.c_str(), static_cast<int>(node->m_PublicPort),
                             ConnectionStatusName(node->status));
      lines.push_back(Formatted(line, n, sizeof(line)));
    }
  }
  return lines;
}

std::string PathArgument(const char* line, int length) {
  constexpr int kSkipped = 5;
  if (line == nullptr || length - 1 <= kSkipped) return std::string();
  const size_t available = static_cast<size_t>(length - 1 - kSkipped);
  const char* start = line + kSkipped;
  return std::string(start, strnlen(start, available < kConsolePathArgMax ? available : kConsolePathArgMax));
}

StunNode* FindNodeByInternalIP(const CStunClient& client, const char* address) {
  if (client.m_pStunNodes == nullptr || address == nullptr) return nullptr;
  return client.m_pStunNodes->FindStunNodeByIP(address);
}

ConsolePathStatus GetPathStatus(CStunClient& client, const char* address) {
  // The white list's own lock is taken there.
  if (client.WhiteListRefuses(inet_addr(address))) return CONSOLE_PATH_THROUGH;
  // A white-list refusal has already returned through, so only addresses the list allows reach the
  // peer lookup.
  const StunNode* node = FindNodeByInternalIP(client, address);
  if (node == nullptr) return CONSOLE_PATH_NOT_CONNECTED;
  return node->status == CAN_BE_REACHED ? CONSOLE_PATH_THROUGH : CONSOLE_PATH_RETRANSMISSION;
}

std::string FormatPathReply(ConsolePathStatus status, const std::string& address) {
  // Any status other than through or not connected is written as retransmission.
  const char* format = status == CONSOLE_PATH_THROUGH       ? "%s through\r\n"
                       : status == CONSOLE_PATH_NOT_CONNECTED ? "%s not conntected\r\n"
                                                             : "%s retransmission\r\n";
  char reply[kConsoleReplySize];
  const int n = snprintf(reply, sizeof(reply), format, address.c_str());
  return Formatted(reply, n, sizeof(reply));
}
