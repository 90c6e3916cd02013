/* Sends a signal from inside the i386 emulation: qemu-i386 guest-kill PID SIG.
 * The emulator maps a program's realtime signals onto host signals in a way
 * that differs between its versions; a signal sent by a program it runs
 * arrives under the number that program used, whatever the mapping. */
#include <signal.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  return kill((pid_t)atoi(argv[1]), atoi(argv[2])) == 0 ? 0 : 1;
}
