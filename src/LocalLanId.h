// The readings behind the Local LAN ID: the default gateway from the kernel's
// route table, one echo request to it, and its hardware address from the
// kernel's ARP table. The table readers take the file to read, so a test can
// hand them a fixture instead of /proc.
#ifndef MESHWAVE_LOCALLANID_H
#define MESHWAVE_LOCALLANID_H

#include <string>

// The gateway column (third tab-separated field) of a line of the kernel's
// route table as a dotted address; "" when the line has no such field.
std::string GatewayFromRouteLine(const std::string& line);

// The hardware-address column (fourth field; runs of spaces are one
// separator) of a line of the kernel's ARP table, colons removed and A-F in
// lower case. "" when the line has no such field, and for an entry that names
// no host: one the kernel has not completed (its flags lack the "complete"
// bit, as while a gateway stays silent, when the address column reads all
// zeros) or whose address is all zeros.
std::string LanIdFromArpLine(const std::string& line);

// The last line of the route table at `path` that holds both "00000000" and
// "0003" (a default route that is up and goes through a gateway); "" when
// none does or the file cannot be read.
std::string LastDefaultRouteLine(const char* path);

// The last line of the ARP table at `path` that holds `address` as a whole
// word (not as part of a longer number); "" when none does.
std::string LastArpLineFor(const char* path, const std::string& address);

// Sends one echo request to `address` and waits for the answer at most one
// second, so that the kernel's ARP table holds the address's entry. Runs the
// system's ping directly, without a shell: the caller's signal dispositions
// stay as they are while it waits (a stop signal is not lost), and nothing
// but the address reaches its arguments. Its outcome is not examined.
void PingOnce(const std::string& address);

// The Local LAN ID from the two tables: the default gateway's hardware
// address, or "" when there is no gateway or no complete entry for it.
// Pings the gateway in between.
std::string LocalLanIdFrom(const char* routeTable, const char* arpTable);

#endif  // MESHWAVE_LOCALLANID_H
