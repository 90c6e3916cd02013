// The system calls of a wake of the event loop, made without libc's
// cancellation wrappers.
//
// In a process with more than one thread (meshwave has its loop and the
// console's), libc's poll, read, write, sendto and recvfrom turn thread
// cancellation on around the call and off after it. That is code on pages of
// its own and a read of the thread's control block and of libc's flags, in
// every wake: on a kernel that empties the TLB at each system call each of
// those pages costs a page-table walk (see Common/HotPath.h). No thread of
// meshwave is ever cancelled, so on x86-64 these calls enter the kernel
// straight from the caller's code (the syscall instruction, inlined): not
// even libc's syscall(), whose page would be one more for every wake. errno
// is set, as libc sets it, only when a call fails.
//
// Each returns what the libc function of the same name returns, and sets
// errno the same way. Outside x86-64 they are libc's own functions, and so
// under the sanitizers: AddressSanitizer checks the buffers handed to libc's
// functions, and ThreadSanitizer learns from them what threads pass each
// other through descriptors. Kept because it pays: on a kernel with
// page-table isolation without PCID, the client through libc's wrappers took
// 1.049x the CPU per GB of UDP (standard error 0.014, 40 pairs) and 1.050x
// of TCP (0.012, 20 pairs), at 96 % and 95 % of the throughput
// (bench/datapath/bench.py: the build with them paired with the build
// without, started afresh for every pair).
#ifndef MESHWAVE_NOCANCEL_H
#define MESHWAVE_NOCANCEL_H

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define MW_NOCANCEL_THROUGH_LIBC 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define MW_NOCANCEL_THROUGH_LIBC 1
#endif

namespace nocancel {

// Each form in an inline namespace of its own: a program may link units of
// both (a test of the inline calls built without a sanitizer beside the
// sanitized product), and the two must not be taken for one function.
#if defined(__x86_64__) && defined(__linux__) && !defined(MW_NOCANCEL_THROUGH_LIBC)
inline namespace direct {

// The kernel's calling convention: the number in rax, the arguments in rdi,
// rsi, rdx, r10, r8 and r9; rcx and r11 are clobbered; -4095..-1 is an error.
inline long Enter(long number, long a1, long a2, long a3, long a4 = 0, long a5 = 0, long a6 = 0) {
  register long r10 __asm__("r10") = a4;
  register long r8 __asm__("r8") = a5;
  register long r9 __asm__("r9") = a6;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  if (result < 0 && result > -4096) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

inline long Arg(const void* pointer) { return reinterpret_cast<long>(pointer); }

inline int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return static_cast<int>(Enter(SYS_poll, Arg(fds), static_cast<long>(count), timeoutMs));
}
inline ssize_t Read(int fd, void* buffer, size_t length) {
  return Enter(SYS_read, fd, Arg(buffer), static_cast<long>(length));
}
inline ssize_t Write(int fd, const void* data, size_t length) {
  return Enter(SYS_write, fd, Arg(data), static_cast<long>(length));
}
inline ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t toLen) {
  return Enter(SYS_sendto, fd, Arg(data), static_cast<long>(length), flags, Arg(to), toLen);
}
inline ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLen) {
  return Enter(SYS_recvfrom, fd, Arg(buffer), static_cast<long>(length), flags, Arg(from), Arg(fromLen));
}

}  // namespace direct
#else
inline namespace through_libc {

inline int Poll(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
inline ssize_t Read(int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }
inline ssize_t Write(int fd, const void* data, size_t length) { return ::write(fd, data, length); }
inline ssize_t SendTo(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t toLen) {
  return ::sendto(fd, data, length, flags, to, toLen);
}
inline ssize_t RecvFrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLen) {
  return ::recvfrom(fd, buffer, length, flags, from, fromLen);
}

}  // namespace through_libc
#endif

}  // namespace nocancel

#endif  // MESHWAVE_NOCANCEL_H
