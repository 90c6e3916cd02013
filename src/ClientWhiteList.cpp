// The client's side of the white list: the addresses the login answer's
// extra info grants this user, accumulated over the logins of the process,
// and the tests that the data path and the console make against them.
//
// SetUserWhiteList and the other writers run on the loop thread with the
// client mutex held; IsInWhiteList may be called from any thread. Each takes
// only the white list's own lock (IPWhiteList).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BuildVariant.h"
#include "CStunClient.h"
#include "VXLOGManager.h"
#include "WhiteList.h"

namespace {

LogCategory s_cat("StunClient");

}  // namespace

int CStunClient::AddWhiteListIP(uint32_t netOrderAddr) {
  // A full list keeps what it has (the caller logs it once).
  m_WhiteList.Add(netOrderAddr);
  return 1;
}

int CStunClient::RemoveWhiteListIP(uint32_t netOrderAddr) {
  m_WhiteList.Remove(netOrderAddr);
  return 1;
}

int CStunClient::IsInWhiteList(uint32_t netOrderAddr) const { return m_WhiteList.Contains(netOrderAddr) ? 1 : 0; }

void CStunClient::SetMWExtraInfo(const char* extraInfo) {
  if (buildvariant::kHasJson && extraInfo != nullptr) m_MWExtraInfo = extraInfo;
}

std::string CStunClient::GetMWExtraInfo() const { return m_MWExtraInfo; }

int CStunClient::SetUserWhiteList(const char* userInfo) {
  if (userInfo == nullptr) {
    fprintf(stderr, "Assertion failed in %s on line %d: %s\n", __FILE__, __LINE__, "sUserInfo != NULL");
    abort();
  }
  if (!buildvariant::kHasJson) return 0;
  VXLOG(s_cat.Get(), INFO, "Setting WhiteList [%s] \n", userInfo);
  std::vector<uint32_t> addresses;
  if (ReadUserWhiteList(userInfo, m_pConfig->GetGroupName(), m_pConfig->GetUserName(), &addresses) ==
      WhiteListText::kNoList)
    return 0;
  for (uint32_t addr : addresses) AddWhiteListIP(addr);
  if (m_WhiteList.Size() >= IPWhiteList::kMaxAddresses)
    VXLOG(s_cat.Get(), WARN, "White list full (%zu addresses), further addresses are not added\n",
          IPWhiteList::kMaxAddresses);
  return 1;
}
