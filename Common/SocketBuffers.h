// The receive and send buffers of a UDP socket: enlarging them past the
// system's default where the process may. How large is the caller's choice.
#ifndef MESHWAVE_SOCKETBUFFERS_H
#define MESHWAVE_SOCKETBUFFERS_H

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
