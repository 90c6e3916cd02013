// The system calls of a wake of the event loop, made without libc's
// cancellation wrappers.
//
// In a process with more than one thread (meshwave has its loop and the
// console's), libc's poll, read, write, sendto and recvfrom turn thread
// cancellation on around the call and off after it. That is code on pages of
// its own and a read of the thread's control block and of libc's flags, in
// every wake: on a kernel that empties the TLB at each system call each of
// those pages costs a page-table walk (see Common/HotPath.h). No thread of
// meshwave is ever cancelled, so these calls enter the kernel through
// syscall() alone, one small function for all five.
//
// Each returns what the libc function of the same name returns, and sets
// errno the same way. Outside x86-64 they are libc's own functions, and so
// under ThreadSanitizer, which learns from libc's functions what threads
// pass each other through descriptors.
#ifndef MESHWAVE_NOCANCEL_H
#define MESHWAVE_NOCANCEL_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MW_NOCANCEL_THROUGH_LIBC 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define MW_NOCANCEL_THROUGH_LIBC 1
#endif

namespace nocancel {

#if defined(__x86_64__) && defined(__linux__) && !defined(MW_NOCANCEL_THROUGH_LIBC)

inline int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return static_cast<int>(::syscall(SYS_poll, fds, count, timeoutMs));
}
inline ssize_t Read(int fd, void* buffer, size_t length) { return ::syscall(SYS_read, fd, buffer, length); }
inline ssize_t Write(int fd, const void* data, size_t length) { return ::syscall(SYS_write, fd, data, length); }
inline ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t toLen) {
  return ::syscall(SYS_sendto, fd, data, length, flags, to, toLen);
}
inline ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLen) {
  return ::syscall(SYS_recvfrom, fd, buffer, length, flags, from, fromLen);
}

#else

inline int Poll(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
inline ssize_t Read(int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }
inline ssize_t Write(int fd, const void* data, size_t length) { return ::write(fd, data, length); }
inline ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t toLen) {
  return ::sendto(fd, data, length, flags, to, toLen);
}
inline ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLen) {
  return ::recvfrom(fd, buffer, length, flags, from, fromLen);
}

#endif

}  // namespace nocancel

#endif  // MESHWAVE_NOCANCEL_H
