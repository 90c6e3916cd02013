// Operations that received messages, the login, introduction and the data
// path already call, whose work arrives with the features named beside each:
// server commands, encryption and re-introduction. Each does nothing
// observable until then.
#include "CStunClient.h"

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

// arrives with encryption negotiation: answers the server with ContactAck and
// returns the cryptogram the contacting peer's record must hold
CCryptogram* CStunClient::SendContactAckNak(const char* user, const char* crypt, const char* virtualIP,
                                            int accept) {
  return nullptr;
}

// arrives with send failures and re-introduction: a reachable peer about to
// be replaced is asked for again later
void CStunClient::CheckOldNode(const char* user) {}

