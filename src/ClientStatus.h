// The client's status machine: its statuses, the events that move it, and
// the constant table that decides every change.
//
// The whole login life of the client is one integer that changes in exactly
// one place, CStunClient::change_status, which asks this table. Events that
// the table accepts without naming a new status are guards: an operation that
// may run only while the client is logged in raises one and goes on only when
// it is accepted.
#ifndef MESHWAVE_CLIENTSTATUS_H
#define MESHWAVE_CLIENTSTATUS_H

#include <cstdint>

typedef int32_t ClientStatus;
enum : int32_t {
  INIT_STATUS = 0,
  LOGINING_STATUS = 1,
  LOGINED_STATUS = 2,
  LOGINFAIL_STATUS = 3,
  SVRQUIT_STATUS = 4,
  NICERROR_STATUS = 5,
  KICKOUT_STATUS = 6,
  TM_KICKOUT_STATUS = 7,
  OVERPOINT_STATUS = 8,
  // Shown by the console only; the status machine never enters it.
  CONTACTINDEX_STATUS = 9,
};

typedef int32_t ClientEvent;
enum : int32_t {
  TX_USER_QUIT_EVENT = 0,
  TX_LOGIN_EVENT = 1,
  TX_HEARTBEAT_EVENT = 2,
  RX_AUTH_SUCCESS_EVENT = 3,
  RX_AUTH_FAIL_EVENT = 4,
  RX_AUTH_TRY_OTHER_EVENT = 5,
  RX_AUTH_NO_SVRADDR_EVENT = 6,
  RX_AUTH_TIMEOUT_EVENT = 7,
  RX_SERVER_QUIT_EVENT = 8,
  RX_INDEX_SVRADDR_EVENT = 9,
  RX_INDEX_FAIL_EVENT = 10,
  RX_DATA_FROM_TAP = 11,
  RX_NIC_ERROR_EVENT = 12,
  RX_KICKOUT_EVENT = 13,
  RX_TM_KICKOUT_EVENT = 14,
  RX_OVERPOINT_EVENT = 15,
};

// Rows of the table (events 0..15) and columns (statuses 0..8: every status
// the machine can be in; CONTACTINDEX_STATUS is not one of them).
constexpr int kClientEventCount = 16;
constexpr int kClientStatusCount = 9;

// One cell: whether the event is accepted in that status, and the status it
// leads to (-1 keeps the current one).
struct StatusTransition {
  bool valid;
  int32_t newStatus;
};

typedef StatusTransition StatusTransitionTable[kClientEventCount][kClientStatusCount];

// The one table of the client.
extern const StatusTransitionTable kStatusTransitionTable;

// Looks an event up for a status. Returns 0 and stores the status after the
// event in *next when the event is accepted; -1 when it is refused, the table
// is null, or the event or the status lies outside the table (then *next is
// left alone). Nothing outside the table is ever read.
int LookupStatusTransition(const StatusTransitionTable* table, ClientEvent event, ClientStatus current,
                           ClientStatus* next);

// The statuses in which the client gives up for good and its loop ends.
bool IsFinalClientStatus(ClientStatus status);

#endif
