// Diagnostic dumps of Ethernet frames into the log, for debugging the TAP
// path by hand: nothing in the program calls them. Lines go to the category
// "TapEventH" at level TRACE, and nothing is formatted unless that level is
// enabled. Both read only the `length` bytes given, whatever the frame claims.
//
// Threading: any thread; no state.
#ifndef MESHWAVE_TAPFRAMEDUMP_H
#define MESHWAVE_TAPFRAMEDUMP_H

// The MACs; for IPv4 the addresses and the protocol name; for ARP the kind
// (request with the address asked for, reply with the sender's address and
// MAC, RARP request, RARP reply, or another opcode).
void DumpEthernetFrame(const unsigned char* bytes, int length);
// The bytes in hex, 16 to a line, with a wider gap after the eighth.
void DumpHexBytes(const unsigned char* bytes, int length);

#endif  // MESHWAVE_TAPFRAMEDUMP_H
