// The client's side of the TAP device: the device handler is made after the
// first successful login, made anew when a later login brings another
// virtual address, and deleted with the client; a device that cannot be
// opened moves the client to nicerror.
//
// Runs on the loop thread with the client mutex held, except
// ReleaseTapHandler, which the destructor calls after the loop ended.
#include "CStunClient.h"
#include "CTapEventHandler.h"

void CStunClient::OpenTapDevice(bool addressChanged) {
  if (m_pTapHandler == nullptr) {
    m_pTapHandler = new CTapEventHandler(m_pEventHandler, this);
    return;
  }
  if (addressChanged) m_pTapHandler->ReInitTapInterface();
}

void CStunClient::ReleaseTapHandler() {
  delete m_pTapHandler;
  m_pTapHandler = nullptr;
}

void CStunClient::SetNicErrorStatus() {
  if (change_status(RX_NIC_ERROR_EVENT, 0) != 0) LogRefusedChange(__func__, __LINE__, __FILE__);
}
