// The two readings behind the Local LAN ID, apart from the shell commands
// that produce their input.
#ifndef MESHWAVE_LOCALLANID_H
#define MESHWAVE_LOCALLANID_H

#include <string>

// The gateway column (third tab-separated field) of a line of the kernel's
// route table as a dotted address; "" when the line has no such field.
std::string GatewayFromRouteLine(const std::string& line);

// The hardware-address column (fourth field; runs of spaces are one
// separator) of a line of the kernel's ARP table, colons removed and A-F in
// lower case; "" when the line has no such field.
std::string LanIdFromArpLine(const std::string& line);

#endif  // MESHWAVE_LOCALLANID_H
