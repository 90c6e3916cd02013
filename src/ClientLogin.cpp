#include "CStunClient.h"
void CStunClient::SendLoginMsgToSrv() {}
void CStunClient::AuthResult(const char*, const IPMaskPair&, const char*, int, const char*, const char*, const char*, const char*, const char*) {}
void CStunClient::LoginTimeout() {}
void CStunClient::LoginTimeout_CB(void* arg) {}
void CStunClient::SendUserQuitMsgToSrv() {}
void CStunClient::SendUserQuitMsgToClients() {}
void CStunClient::Logout() {}
void CStunClient::SendHeartBeatMsg() {}
void CStunClient::SendRefreshHeartBeatMsg() {}
void CStunClient::RefreshHeartBeat_CB(void* arg) {}
void CStunClient::HeartBeat_CB(void* arg) {}
int CStunClient::SendMessageToStunServer(CBiDirectionBuffer*, char, bool) { return -1; }
void CStunClient::SendMessageToStunServer(CBiDirectionBuffer*, char, const char*) {}
void CStunClient::RefreshLocalListenPort() {}
std::string CStunClient::GetLocalLanID() { return ""; }
bool CStunClient::FromOwnServer() { return false; }
void CStunClient::ServerQuit() {}
void CStunClient::RxServerQuit() {}
void CStunClient::ContactIndexServer() {}
void CStunClient::IndexServerContactResult(const char*, const char*, const char*) {}
void CStunClient::RestartLogin_CB(void*) {}
void CStunClient::ReLogin_CB(void*) {}
void CStunClient::SetMWExtraInfo(const char*) {}
void CStunClient::SetMyExtIPPort(const char*, const char*) {}
void CStunClient::BuildDataPrefixes() {}
bool CStunClient::GetLastSenderAddr(uint32_t*) { return false; }
void CStunClient::GetMyInfo(char) {}
void CStunClient::ReleaseIndexClient() {}
