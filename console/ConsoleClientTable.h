// The console's connections: one process-wide table from a connection's
// socket descriptor to its record, which holds the bytes of the line being
// assembled and the reply bytes that the connection has not taken yet.
//
// Replies never block the console thread: `ConsoleSend` queues the bytes and
// hands as many as the socket takes at once to a non-blocking send (without
// SIGPIPE); what is left waits for the socket to become writable. A
// connection that leaves more than kConsoleMaxPendingOutput bytes untaken, or
// whose send fails, is marked broken, its replies are dropped from then on,
// and the server closes it.
//
// Bounds: the pending line never holds more than kConsoleLineLimit + 1 bytes
// (the bytes past that are dropped, the line being too long anyway), the
// table never more than kConsoleMaxConnections records.
//
// Threading: the console thread alone; no locks.
#ifndef MESHWAVE_CONSOLECLIENTTABLE_H
#define MESHWAVE_CONSOLECLIENTTABLE_H

#include <cstdint>

#include "ConsoleContainers.h"

// Buckets of the table's map.
constexpr int32_t kConsoleTableBuckets = 65536;
// Size of a connection's pending-line block.
constexpr int32_t kConsoleInputBufferSize = 8196;
// Longest line, without its NUL.
constexpr int32_t kConsoleLineLimit = 255;
// Connections served at once; more are closed at once when accepted.
constexpr int32_t kConsoleMaxConnections = 32;
// Reply bytes a connection may leave untaken before it is dropped.
constexpr int32_t kConsoleMaxPendingOutput = 65536;

// The record of one connection, stored by value in the table's map; the
// map's copy owns both data blocks.
struct ConsoleClient {
  ByteBuffer input;   // the line being assembled
  ByteBuffer output;  // reply bytes the socket has not taken yet
  int32_t broken;     // 1 once a send failed or the output overflowed
  int32_t watching_output;  // the server waits for the socket to be writable
  int32_t closing;            // 1 once ended: only the queued replies still go out
  int64_t close_deadline_ms;  // Clock:: milliseconds by which they must be out
};

// Creates the table's map when there is none: 1, or -1 when it can't be
// allocated.
int InitClientTable();
// Makes the record of a new connection: returns the descriptor, or -1 (with
// nothing kept) when the table is full, already holds the descriptor or an
// allocation fails.
int AddClientRecord(int fd);
// Frees the connection's blocks and removes its record: 0, or -1 when there
// is none.
int RemoveClientRecord(int fd);
// Removes every record, calling `before` (when given) with each descriptor
// first, and frees the table's map; returns how many records there were.
int RemoveAllClientRecords(void (*before)(int fd));
// The connection's record (the table's own copy), or null.
ConsoleClient* FindClientRecord(int fd);
// Connections in the table.
int32_t ConsoleClientCount();

// The pending line of a connection: its bytes (and count in `length`), or
// null with length 0 when the connection has no record.
uint8_t* PeekClientInput(int fd, int32_t* length);
// Drops n bytes of the pending line; -1 without a record.
int32_t ConsumeClientInput(int fd, int32_t n);
// Adds one byte to the pending line: 1 when kept, 0 when dropped because
// the line is already over the limit, -1 without a record.
int32_t AppendClientChar(int fd, uint8_t c);
// The same for several bytes; returns how many were kept, -1 without a record.
int32_t AppendClientInput(int fd, const uint8_t* bytes, int32_t n);

// Queues a reply and sends what the socket takes without blocking. 0 when
// the bytes were taken or queued; -1 when they were dropped (no record, a
// broken connection, or one that has just broken).
int ConsoleSend(int fd, const void* bytes, int32_t n);
// Sends as much of the queued reply as the socket takes without blocking.
// Returns the bytes still queued, or -1 once the connection is broken (or
// has no record).
int32_t FlushClientOutput(int fd);
// 1 when reply bytes wait for the socket.
int ClientHasPendingOutput(int fd);
// 1 when the connection has broken (or has no record).
int ClientIsBroken(int fd);

#endif  // MESHWAVE_CONSOLECLIENTTABLE_H
