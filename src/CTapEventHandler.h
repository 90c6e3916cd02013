// Joins the host to the virtual LAN: owns the TAP device (the interface
// vexNet), watches its descriptor through the client's event handler, hands
// every frame that the host writes to the interface to the client's data path,
// and writes to the interface the frames that the data path delivers (frames
// from peers and ARP replies).
//
// A frame is read into one receive buffer with full head room, reused for
// every frame, and lent to the data path without a copy. Frames cross the
// descriptor with the driver's 4-byte packet-information prefix: it is dropped
// unexamined on reading and written as 00 00 08 06 in front of every frame.
//
// When the device cannot be opened the handler prints and logs the failure,
// moves the client to nicerror and stops it; nothing is written from then on.
//
// When the device fails under it (the interface was deleted, say: the
// descriptor then reports an error for ever) the handler logs it and opens
// the device again, so the data path comes back with the same address; the
// login is not affected. A device that fails again within
// kMinReopenIntervalMs of being reopened, or cannot be opened again, takes
// the nicerror path of a failed open.
//
// Ownership: created and deleted by the client (m_pTapHandler). It does not
// own the client or the event handler, which outlive it.
// Threading: everything runs on the event-loop thread with the client mutex
// held (construction and re-initialisation from the login result, the read
// callback, WriteToTap from the data path); the destructor runs after the
// loop ended. No lock of its own.
#ifndef MESHWAVE_CTAPEVENTHANDLER_H
#define MESHWAVE_CTAPEVENTHANDLER_H

#include <cstdint>

#include "HotPath.h"
#include "ReusedBuffer.h"
#include "TAP_Interface.h"

class CBiDirectionBuffer;
class CStunClient;
class EventHandler;

class CTapEventHandler {
 public:
  // Bytes read from the device at once (prefix and frame).
  static constexpr int kReadSize = 2000;
  // The driver's packet-information prefix: flags 00 00, protocol 08 06.
  static constexpr int kInfoPrefixLen = 4;
  static constexpr unsigned char kInfoPrefix[kInfoPrefixLen] = {0x00, 0x00, 0x08, 0x06};
  // A device that fails again sooner than this after it was reopened is not
  // reopened once more (project clock).
  static constexpr int64_t kMinReopenIntervalMs = 10000;

  // Where a frame read from the device goes. `frame` is lent for the call
  // (see ReusedBuffer). The program always uses the client's ProcessTapFrame.
  typedef void (*FrameEntry)(void* target, CBiDirectionBuffer* frame);

  // Stores the pointers and opens, configures and registers the device
  // (InitTapInterface).
  CTapEventHandler(EventHandler* eventHandler, CStunClient* client);
  // CloseTapInterface.
  ~CTapEventHandler();
  CTapEventHandler(const CTapEventHandler&) = delete;
  CTapEventHandler& operator=(const CTapEventHandler&) = delete;

  // Opens the device with the client's virtual address and netmask and
  // registers its descriptor for reading; on failure, the nicerror path.
  void InitTapInterface();
  // Unregisters and closes the device (vexNet disappears).
  void CloseTapInterface();
  // Close, then open and register again: the interface is made anew with
  // the client's current address. A failure recorded before stays recorded;
  // a failure here takes the nicerror path only where
  // buildvariant::kTapReopenFailureStops.
  void ReInitTapInterface();

  // The read callback registered for the descriptor; `handler` is this
  // object. Reads one frame, drops the prefix and hands the frame on. 0.
  MW_PER_FRAME static int OnTapReadable(int unused, void* handler);
  // The error callback registered for the descriptor: the device failed.
  // Reopens it, or takes the nicerror path (see above). 0.
  static int OnTapFailed(int unused, void* handler);
  // Writes one Ethernet frame to the device in a single write, prefix in
  // front. Takes the buffer over and releases it on every path. The frame
  // must lie behind at least 4 bytes of head room (every fresh buffer has
  // them); nothing is written for an empty frame or after an open failure.
  MW_PER_FRAME void WriteToTap(CBiDirectionBuffer* frame);

  // Sends the frames read to `entry` with `target` instead of the client.
  // For tests that watch the frames without the data path.
  void SetFrameEntry(FrameEntry entry, void* target);

  // The device, null when none exists (before Init, after Close, or when
  // Init found no event handler or client).
  TAP_Interface* GetTapInterface() { return m_bHasDevice ? &m_TapInterface : nullptr; }
  // 1 once opening the device has failed, else 0.
  int GetNicError() const { return m_iNicError; }

 private:
  // Reads one frame into the receive buffer and drops the prefix; null when
  // there is no device or no receive buffer (the waiting bytes are then
  // read and dropped so the descriptor does not stay ready).
  CBiDirectionBuffer* ReadFrame();
  void DropWaitingBytes();
  // Opens the device with the client's address and registers it; a failure
  // takes the nicerror path when `failureStops`.
  void OpenAndRegister(bool failureStops);
  // The nicerror path: report, status nicerror, stop the client.
  void ReportOpenFailure();
  void DeviceFailed();
  MW_PER_FRAME static void DeliverToClient(void* client, CBiDirectionBuffer* frame);

  // The device lies inside its handler, so that a wake reads both on one
  // page; m_bHasDevice says whether it exists (see GetTapInterface).
  TAP_Interface m_TapInterface;
  bool m_bHasDevice = false;
  int m_iNicError = 0;
  CStunClient* m_pClient;          // not owned
  EventHandler* m_pEventHandler;   // not owned
  ReusedBuffer<CBiDirectionBuffer> m_ReadBuffer{kReadSize};
  FrameEntry m_pFrameEntry = &CTapEventHandler::DeliverToClient;
  void* m_pFrameTarget;
  // When the device was last reopened after a failure (project clock, ms);
  // no such reopening yet while m_bReopened is false.
  bool m_bReopened = false;
  int64_t m_LastReopenMs = 0;
};

#endif  // MESHWAVE_CTAPEVENTHANDLER_H
