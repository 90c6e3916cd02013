// Arbitrary bytes as the index server's reply, read both as a whole HTTP
// reply and as a bare body. Whatever the bytes, the parser stays inside them,
// the server list keeps within its bound and the outcome is consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CIndexClient.h"
#include "CStunClient.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void ParseOnce(const std::string& reply, int noHeader) {
  g_TSList.clear();
  CIndexClient client(nullptr, "main.index.test", "backup.index.test", 5);
  const int rc = client.ParseIndexSrvQueryResult(reply, noHeader);
  Check(rc == 0 || rc == -1);
  Check(g_TSList.size() <= static_cast<size_t>(CIndexClient::kMaxListEntries));
  for (const auto& entry : g_TSList) {
    Check(entry.first >= 0 && entry.first < CIndexClient::kMaxListEntries);
    Check(entry.second.size() <= static_cast<size_t>(CIndexClient::kMaxEntryChars));
  }
  if (rc == -1) Check(client.ResultCode().empty() && g_TSList.empty());
  // A server is named only by a successful answer, and is the list's first.
  if (!client.ServerIP().empty() || !client.ServerPort().empty()) {
    Check(client.ResultCode() == "00");
    Check(g_TSList.count(0) == 1);
  }
  if (client.ResultCode() != "00") Check(g_TSList.empty());
  g_TSList.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Past the cap the parser reads no further, so larger inputs add nothing.
  if (size > CIndexClient::kMaxReplyBytes + 16) return 0;
  const std::string reply(reinterpret_cast<const char*>(data), size);
  ParseOnce(reply, 0);
  ParseOnce(reply, 1);
  return 0;
}
