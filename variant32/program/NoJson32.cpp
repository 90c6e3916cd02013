// meshwave32 has no JSON. Its build links this file in place of the JSON
// parts of the white list and of the heartbeat report (src/WhiteListReader.cpp
// and src/HeartbeatReport.cpp): the login answer's extra info yields no
// white list, and heartbeats carry no report.
#include <string>
#include <vector>

#include "CStunClient.h"
#include "WhiteList.h"

WhiteListText ReadUserWhiteList(const char*, const std::string&, const std::string&, std::vector<uint32_t>*,
                                std::string*) {
  return WhiteListText::kNoList;
}

bool CStunClient::BuildReportMsg(std::string* out) {
  if (out != nullptr) out->clear();
  return false;
}
