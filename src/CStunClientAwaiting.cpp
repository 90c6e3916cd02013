// Operations that received messages, the login and the TAP device already
// call, whose work arrives with the features named beside each: peer
// introduction, server commands, paths and NAT type, white list and reports,
// encryption, the data path and the routing holder. Each does nothing
// observable until then.
#include "CStunClient.h"

// arrives with the white list and reports
int CStunClient::SetUserWhiteList(const char* userInfo) { return 0; }

// arrives with the white list and reports
bool CStunClient::BuildReportMsg(std::string* report) { return false; }

// arrives with peer introduction
void CStunClient::RXIntroduceNak(const char* peerKey, const char* reason, const char* kind) {}

// arrives with peer introduction
void CStunClient::RxIntroduceAck(const char* user, const char* virtualIP, const char* extIP, uint16_t extPort,
                                 const char* localAddrs, const char* ispCode, const char* serverAddr,
                                 const char* crypt, const char* version, const char* altPort) {}

// arrives with peer introduction
void CStunClient::RxContactReq(const char* user, const char* virtualIP, const char* extIP, uint16_t extPort,
                               const char* localAddrs, const char* ispCode, const char* serverAddr,
                               const char* crypt, const char* version, const char* altPort) {}

// arrives with peer introduction
void CStunClient::RxHello(const char* user, const char* virtualIP, const char* lanProbe, const char* ispCode,
                          const char* replyFlag, const char* version, const char* localAddrs,
                          const char* serverAddr) {}

// arrives with peer departures
void CStunClient::RxUserQuit(const char* user) {}

// arrives with encryption negotiation
void CStunClient::RxCryptParaMsg(const char* group, const char* user, const char* senderIP, const char* receiver,
                                 const char* keyLength, MsgParser* parser) {}

// arrives with server commands
void CStunClient::RxServerHearBeat() {}

// arrives with server commands
void CStunClient::RxServerKickMeOut(const char* group, const char* user, const char* dupIP, const char* dupPort,
                                    const char* dupRegSrvID, const char* flag) {}

// arrives with server commands
void CStunClient::ProcessRequestPeerInfoByName(const char* group, const char* user) {}

// arrives with server commands
void CStunClient::ProcessRequestPeerInfoByNameAck(const char* group, const char* user, const char* virtualIP,
                                                  const char* extIP, const char* extPort, const char* regSrvID) {}

// arrives with server commands
void CStunClient::ProcessTM_KickOffYou() {}

// arrives with server commands
void CStunClient::ProcessOverPoint(const char* group, const char* user, const char* a, const char* b,
                                   const char* c) {}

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

// arrives with the data path: until then a frame from the host goes nowhere
// (the frame stays the caller's)
void CStunClient::ProcessTapFrame(CBiDirectionBuffer* frame) {}
