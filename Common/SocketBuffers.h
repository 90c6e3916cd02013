// The receive and send buffers of a UDP socket.
//
// While the event loop is not running (another process has the CPU, or the
// loop is busy with a frame) what arrives waits in the socket's receive
// buffer, and a datagram that finds it full is dropped. The system's default
// (about 208 KiB, some ninety full-size frames) overflows when a TCP stream
// inside the tunnel sends a burst; the stream takes each drop for congestion
// and slows down. With 4 MiB each way a TCP stream through the tunnel carries
// more at less CPU per GB.
#ifndef MESHWAVE_SOCKETBUFFERS_H
#define MESHWAVE_SOCKETBUFFERS_H

// What the message socket asks for, each way.
constexpr int kMessageSocketBufferBytes = 4 << 20;

// Sizes as the kernel reports them (getsockopt): twice what was set, since
// the kernel counts its own bookkeeping in. 0 for one it would not report.
struct SocketBufferSizes {
  int receive = 0;
  int send = 0;
};

// Asks for `bytes` of receive and of send buffer on `fd`: forced
// (SO_RCVBUFFORCE, SO_SNDBUFFORCE) where the process may (CAP_NET_ADMIN),
// else as much of it as net.core.rmem_max and wmem_max allow, and never less
// than the socket has already. Returns the sizes that took. Only system
// calls, no allocation.
SocketBufferSizes EnlargeSocketBuffers(int fd, int bytes);

#endif  // MESHWAVE_SOCKETBUFFERS_H
