// The local console's TCP server: listens on 127.0.0.1 only (the console has
// no login, so it is never offered to other hosts, the virtual LAN included),
// accepts up to kConsoleMaxConnections connections, reads each one's bytes
// into the line protocol and sends the replies that the sockets did not take
// at once as they become writable. A connection that ends (quit, or the
// peer's close) while replies are still queued reads no more, and closes once
// they have gone out, or after kConsoleCloseGraceMs with a reset. One epoll
// instance serves the listening socket and every connection on the calling
// thread; nothing here blocks on a single connection.
//
// Threading: the console thread alone (the one that calls RunConsoleServer or
// ServeConsole).
#ifndef MESHWAVE_CONSOLESERVER_H
#define MESHWAVE_CONSOLESERVER_H

#include <cstdint>

// The console's port.
constexpr uint16_t kConsolePort = 60000;
constexpr int kConsoleListenBacklog = 10;
// Bytes taken from a connection per read.
constexpr int kConsoleReadSize = 10;
// Events taken per wait, and the wait's time-out.
constexpr int kConsoleMaxEvents = 100;
constexpr int kConsoleWaitMs = 1000;
// Time an ended connection has to take the replies still queued for it.
constexpr int kConsoleCloseGraceMs = 10000;

// A non-blocking TCP socket bound to 127.0.0.1 at `port` (0: one the system
// chooses) and listening with a backlog of 10; then the client table is made.
// Returns the descriptor, or -1 with "bind %s\n" or "listen %s\n" (the error
// text) on standard error.
int ConsoleListen(uint16_t port);
// Serves the console on `listenFd` until a wait fails, or until `stopFd`
// (ignored when negative) becomes readable. On the way out it closes the
// listening socket, every connection and the epoll instance. Returns 0.
int ServeConsole(int listenFd, int stopFd);
// ConsoleListen and ServeConsole without a stop descriptor: -1 when the
// listening socket can't be set up, 0 when the server ended.
int RunConsoleServer(uint16_t port);
// Closes a connection and frees its record.
void CloseConsoleClient(int fd);

#endif  // MESHWAVE_CONSOLESERVER_H
