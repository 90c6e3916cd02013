#include "CTapEventHandler.h"

#include <cstdio>
#include <cstring>

#include "BuildVariant.h"
#include "CBiDirectionString.h"
#include "CStunClient.h"
#include "Clock.h"
#include "EventHandler.h"
#include "TAP_Interface.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("TapEventH");

}  // namespace

CTapEventHandler::CTapEventHandler(EventHandler* eventHandler, CStunClient* client)
    : m_pClient(client), m_pEventHandler(eventHandler), m_pFrameTarget(client) {
  s_cat.Get();
  InitTapInterface();
}

CTapEventHandler::~CTapEventHandler() { CloseTapInterface(); }

void CTapEventHandler::InitTapInterface() { OpenAndRegister(true); }

void CTapEventHandler::OpenAndRegister(bool failureStops) {
  if (m_pEventHandler == nullptr || m_pClient == nullptr) {
    VXLOG(s_cat.Get(), ERROR, "In InitTapInterface,the pointer is null\n");
    return;
  }
  m_bHasDevice = true;
  if (m_TapInterface.Open(&m_pClient->m_IPMaskPair) != 0) {
    // Otherwise the device object stays without a descriptor: nothing is
    // registered, and writes to it fail.
    if (failureStops) ReportOpenFailure();
    return;
  }
  // When the registry is full the device stays open but is never read.
  const int fd = m_TapInterface.GetTapFd();
  m_pEventHandler->registerHandler(fd, &CTapEventHandler::OnTapReadable, nullptr, this, EVENT_READ);
  m_pEventHandler->setErrorCallback(fd, &CTapEventHandler::OnTapFailed);
}

void CTapEventHandler::ReportOpenFailure() {
  m_iNicError = 1;
  printf("Can not open virtual NIC card!\n\n");
  fflush(stdout);
  VXLOG(s_cat.Get(), ERROR, "Can not open virtual NIC card!\n");
  m_pClient->SetNicErrorStatus();
  m_pClient->Stop();
}

void CTapEventHandler::CloseTapInterface() {
  if (!m_bHasDevice) return;
  // A device whose open failed was never registered and has no descriptor.
  if (m_pEventHandler != nullptr && m_TapInterface.IsOpen()) m_pEventHandler->removeHandler(m_TapInterface.GetTapFd());
  m_TapInterface.Close();
  m_bHasDevice = false;
}

void CTapEventHandler::ReInitTapInterface() {
  CloseTapInterface();
  OpenAndRegister(buildvariant::kTapReopenFailureStops);
}

int CTapEventHandler::OnTapReadable(int, void* handler) {
  CTapEventHandler* self = static_cast<CTapEventHandler*>(handler);
  if (self == nullptr) return 0;
  CBiDirectionBuffer* frame = self->ReadFrame();
  if (frame != nullptr) self->m_pFrameEntry(self->m_pFrameTarget, frame);
  return 0;
}

int CTapEventHandler::OnTapFailed(int, void* handler) {
  if (handler != nullptr) static_cast<CTapEventHandler*>(handler)->DeviceFailed();
  return 0;
}

void CTapEventHandler::DeviceFailed() {
  VXLOG(s_cat.Get(), ERROR, "TAP device failed (interface deleted?), opening it again\n");
  const int64_t now = Clock::NowMs();
  const bool failedSoon = m_bReopened && now - m_LastReopenMs < kMinReopenIntervalMs;
  m_bReopened = true;
  m_LastReopenMs = now;
  // The failed descriptor goes in every case: waiting on it would only
  // report the failure again at once.
  CloseTapInterface();
  if (failedSoon) {
    VXLOG(s_cat.Get(), ERROR, "TAP device failed again within %d ms of being reopened\n",
          static_cast<int>(kMinReopenIntervalMs));
    ReportOpenFailure();
    return;
  }
  OpenAndRegister(true);
}

CBiDirectionBuffer* CTapEventHandler::ReadFrame() {
  if (!m_bHasDevice) return nullptr;
  m_ReadBuffer.Rewind();
  unsigned char* base = m_ReadBuffer.getBuffer();
  if (base == nullptr) {
    DropWaitingBytes();
    return nullptr;
  }
  const ssize_t n = m_TapInterface.Read(base, static_cast<size_t>(m_ReadBuffer.Capacity()));
  if (n > 0) m_ReadBuffer.push_end_index(static_cast<int>(n));
  // Refused for a read of fewer than 4 bytes, which then stay as a frame too
  // short for the data path to use.
  m_ReadBuffer.push_begin_index(kInfoPrefixLen);
  return &m_ReadBuffer;
}

void CTapEventHandler::DropWaitingBytes() {
  unsigned char scratch[kReadSize];
  m_TapInterface.Read(scratch, sizeof(scratch));
}

void CTapEventHandler::WriteToTap(CBiDirectionBuffer* frame) {
  if (frame == nullptr) return;
  const int frameLen = frame->getDataLen();
  if (frameLen > 0 && m_iNicError == 0) {
    // A copy on the stack: the constant itself lies on a page of read-only
    // data that the wake would touch for these four bytes alone.
    unsigned char prefix[kInfoPrefixLen];
    std::memcpy(prefix, kInfoPrefix, sizeof(prefix));
    frame->push_begin(prefix, kInfoPrefixLen);
    // Without room for the prefix the driver would take the frame's first
    // bytes for it: such a frame counts as a failed write.
    ssize_t written = 0;
    if (frame->getDataLen() == frameLen + kInfoPrefixLen && m_bHasDevice)
      written = m_TapInterface.Write(frame->getData(), static_cast<size_t>(frame->getDataLen()));
    if (written < 1) VXLOG(kMainCategory, ERROR, "Write data to TAP device error\n");
  }
  frame->Release();
}

void CTapEventHandler::SetFrameEntry(FrameEntry entry, void* target) {
  if (entry == nullptr) {
    m_pFrameEntry = &CTapEventHandler::DeliverToClient;
    m_pFrameTarget = m_pClient;
    return;
  }
  m_pFrameEntry = entry;
  m_pFrameTarget = target;
}

void CTapEventHandler::DeliverToClient(void* client, CBiDirectionBuffer* frame) {
  if (client != nullptr) static_cast<CStunClient*>(client)->ProcessTapFrame(frame);
}
