// The report that the client's unreliable heartbeats carry: how many peers
// of the group it reaches directly, and the NAT type it found. Each member
// goes only when its value changed since it was last reported, so most
// heartbeats carry none. The text is jsoncpp's compact form (FastWriter):
// members in key order, no spaces, a line feed at the end.
//
// A value counts as reported once it is written into a report, whether or
// not that heartbeat arrives.
//
// Runs on the loop thread with the client mutex held.
#include <json/json.h>

#include "CStunClient.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

}  // namespace

void CStunClient::GetDirectNodeReport(Json::Value* report) {
  if (m_pStunNodes == nullptr) {
    VXLOG(s_cat.Get(), ERROR, "GetDirectNodeReport m_pStunNodes is NULL\n");
    return;
  }
  int32_t total = 0;
  int32_t direct = 0;
  for (const auto& entry : *m_pStunNodes) {
    ++total;
    if (entry.second->status == CAN_BE_REACHED) ++direct;
  }
  if (direct > total) {
    VXLOG(s_cat.Get(), ERROR, "GetDirectNodeReport iDirectNodeNum is bigger than iTotalNodeNum\n");
    return;
  }
  if (direct == m_iReportedDirectNum && total == m_iReportedTotalNum) return;
  VXLOG(s_cat.Get(), TRACE, "GetDirectNodeReport %d/%d is\n", direct, total);
  m_iReportedDirectNum = direct;
  m_iReportedTotalNum = total;
  Json::Value counts(Json::objectValue);
  counts["Directly"] = direct;
  counts["Total"] = total;
  (*report)["ContactNodeNum"] = counts;
}

void CStunClient::GetNATTypeReport(Json::Value* report) {
  if (m_iIsSymmetricalNAT == m_iReportedNATType) {
    VXLOG(s_cat.Get(), TRACE, "_GetNATTypeReport m_iIsSymmetricalNAT not change\n");
    return;
  }
  (*report)["NATType"] = m_iIsSymmetricalNAT;
  m_iReportedNATType = m_iIsSymmetricalNAT;
}

bool CStunClient::BuildReportMsg(std::string* out) {
  out->clear();
  Json::Value report;
  GetDirectNodeReport(&report);
  GetNATTypeReport(&report);
  if (report.empty()) {
    VXLOG(s_cat.Get(), TRACE, "_BuildReportMsg return false\n");
    return false;
  }
  Json::FastWriter writer;
  *out = writer.write(report);
  VXLOG(s_cat.Get(), TRACE, "_BuildReportMsg msg:%s\n", out->c_str());
  return true;
}
