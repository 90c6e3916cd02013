#include "ClientStatus.h"

namespace {
constexpr StatusTransition NO = {false, -1};   // refused
constexpr StatusTransition KEEP = {true, -1};  // accepted, status kept
constexpr StatusTransition To(int32_t s) { return {true, s}; }
}  // namespace

// Columns: init, logining, logined, loginfail, svrquit, nicerror, kickout,
// tm_kickout, overpoint.
const StatusTransitionTable kStatusTransitionTable = {
    // TX_USER_QUIT_EVENT: a logout ends a login in progress or an established one.
    {NO, To(INIT_STATUS), To(INIT_STATUS), NO, NO, NO, NO, NO, NO},
    // TX_LOGIN_EVENT: only one login request at a time.
    {To(LOGINING_STATUS), NO, NO, NO, NO, NO, NO, NO, NO},
    // TX_HEARTBEAT_EVENT: guard, logged in only.
    {NO, NO, KEEP, NO, NO, NO, NO, NO, NO},
    // RX_AUTH_SUCCESS_EVENT
    {NO, To(LOGINED_STATUS), NO, NO, NO, NO, NO, NO, NO},
    // RX_AUTH_FAIL_EVENT: from the login answer or from the index server.
    {NO, To(LOGINFAIL_STATUS), NO, NO, To(LOGINFAIL_STATUS), NO, NO, NO, NO},
    // RX_AUTH_TRY_OTHER_EVENT
    {NO, To(SVRQUIT_STATUS), NO, NO, KEEP, NO, NO, NO, NO},
    // RX_AUTH_NO_SVRADDR_EVENT
    {To(SVRQUIT_STATUS), NO, NO, NO, KEEP, NO, NO, NO, NO},
    // RX_AUTH_TIMEOUT_EVENT
    {NO, To(SVRQUIT_STATUS), NO, NO, KEEP, NO, NO, NO, NO},
    // RX_SERVER_QUIT_EVENT: a lost server is noticed in every non-final status but nicerror.
    {To(SVRQUIT_STATUS), To(SVRQUIT_STATUS), To(SVRQUIT_STATUS), To(SVRQUIT_STATUS), KEEP, NO, NO, NO, NO},
    // RX_INDEX_SVRADDR_EVENT
    {NO, NO, NO, NO, To(INIT_STATUS), NO, NO, NO, NO},
    // RX_INDEX_FAIL_EVENT
    {NO, NO, NO, NO, To(INIT_STATUS), NO, NO, NO, NO},
    // RX_DATA_FROM_TAP: guard, logged in only.
    {NO, NO, KEEP, NO, NO, NO, NO, NO, NO},
    // RX_NIC_ERROR_EVENT
    {To(NICERROR_STATUS), To(NICERROR_STATUS), To(NICERROR_STATUS), To(NICERROR_STATUS), To(NICERROR_STATUS),
     NO, NO, NO, NO},
    // RX_KICKOUT_EVENT: final, from anywhere.
    {To(KICKOUT_STATUS), To(KICKOUT_STATUS), To(KICKOUT_STATUS), To(KICKOUT_STATUS), To(KICKOUT_STATUS),
     To(KICKOUT_STATUS), To(KICKOUT_STATUS), To(KICKOUT_STATUS), To(KICKOUT_STATUS)},
    // RX_TM_KICKOUT_EVENT: final, from anywhere.
    {To(TM_KICKOUT_STATUS), To(TM_KICKOUT_STATUS), To(TM_KICKOUT_STATUS), To(TM_KICKOUT_STATUS),
     To(TM_KICKOUT_STATUS), To(TM_KICKOUT_STATUS), To(TM_KICKOUT_STATUS), To(TM_KICKOUT_STATUS),
     To(TM_KICKOUT_STATUS)},
    // RX_OVERPOINT_EVENT: final, from anywhere.
    {To(OVERPOINT_STATUS), To(OVERPOINT_STATUS), To(OVERPOINT_STATUS), To(OVERPOINT_STATUS), To(OVERPOINT_STATUS),
     To(OVERPOINT_STATUS), To(OVERPOINT_STATUS), To(OVERPOINT_STATUS), To(OVERPOINT_STATUS)},
};

int LookupStatusTransition(const StatusTransitionTable* table, ClientEvent event, ClientStatus current,
                           ClientStatus* next) {
  if (!table || !next) return -1;
  if (event < 0 || event >= kClientEventCount) return -1;
  if (current < 0 || current >= kClientStatusCount) return -1;
  const StatusTransition& cell = (*table)[event][current];
  if (!cell.valid) return -1;
  // A cell that names no status inside the machine keeps the current one.
  *next = (cell.newStatus >= 0 && cell.newStatus < kClientStatusCount) ? cell.newStatus : current;
  return 0;
}

bool IsFinalClientStatus(ClientStatus status) {
  return status == LOGINFAIL_STATUS || status == KICKOUT_STATUS || status == TM_KICKOUT_STATUS ||
         status == OVERPOINT_STATUS;
}
