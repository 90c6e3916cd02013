// Network and host identification: host-name resolution, the private LAN
// ranges, the machine identifier and the salted MD5 digest.
#ifndef MESHWAVE_HOSTINFO_H
#define MESHWAVE_HOSTINFO_H

#include <cstdint>
#include <string>

// Dotted IPv4 text of `host`: "0.0.0.0" for null, empty or unresolvable
// hosts; the host itself when it does not begin with a letter. The returned
// text stays valid until the next call on the same thread.
const char* ResolveHostToIp(const char* host);

// 1 for 10.0.0.0/8 (but not 10.0.0.0 and 10.255.255.255 themselves) and
// 172.16.0.0/12; 0 otherwise (192.168.0.0/16 included). Network byte order.
int IsPrivateLanAddress(uint32_t addr);

// Machine identifier: CPUID leaves 0, 1 and 2 (each register plus a fixed
// offset, "%.8X" each; the per-core APIC id is left out) followed by the
// hardware address of "eth0" as "%.2X:..." (zeros when it cannot be read).
void GetMachineId(std::string& id);

// Lower-case hex MD5 of the fixed salt followed by `text` (null counts as "")
// into `out` (at least 33 bytes). Returns 32, or 0 when `out` is null.
int SaltedMd5Hex(const char* text, char* out);

#endif
