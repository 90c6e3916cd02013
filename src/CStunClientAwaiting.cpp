// Operations that received messages, the login, introduction and the data
// path already call, whose work arrives with the features named beside each:
// paths and NAT type, white list and reports, encryption and the routing
// holder. Each does nothing observable until then.
#include "CStunClient.h"

// arrives with the white list and reports
int CStunClient::SetUserWhiteList(const char* userInfo) { return 0; }

// arrives with the white list and reports
bool CStunClient::BuildReportMsg(std::string* report) { return false; }

// arrives with encryption negotiation
void CStunClient::RxCryptParaMsg(const char* group, const char* user, const char* senderIP, const char* receiver,
                                 const char* keyLength, MsgParser* parser) {}

// arrives with the NAT type
void CStunClient::ProcessNetRTTTestAck(const char* unused, const char* msgId, const char* senderKey,
                                       const char* myIPPort) {}

// arrives with path tests
void CStunClient::ProcessPathTest(const char* group, const char* sendingUser, const char* destUser,
                                  const char* msgId, const char* pathId, const char* data, int dataLen,
                                  const char* proberExt) {}

// arrives with path tests
void CStunClient::ProcessPathTestAck(const char* group, const char* user, const char* msgId, const char* pathId,
                                     const char* extra) {}

// arrives with path tests
void CStunClient::UpdateMyExtIPPort(const char* group, const char* user, const char* ip, const char* port) {}

// arrives with path tests: greets the online peers and lists them
std::string CStunClient::SendHelloMessageToOtherOnLineClients() { return std::string(); }

// arrives with the routing-table holder
void CStunClient::ClearRouteFlag() {}

// arrives with the routing-table holder
void CStunClient::EnableRouting() {}

// arrives with encryption negotiation: answers the server with ContactAck and
// returns the cryptogram the contacting peer's record must hold
CCryptogram* CStunClient::SendContactAckNak(const char* user, const char* crypt, const char* virtualIP,
                                            int accept) {
  return nullptr;
}

// arrives with path tests and path choice
void CStunClient::AddPathMap(const char* user, int thirdPathFlag) {}

// arrives with path tests and path choice
void CStunClient::RemovePathMap(const char* user) {}

// arrives with the routing-table holder
void CStunClient::UpdateServerRoute(const char* newAddr, const char* oldAddr) {}
