// What the console commands show of the client: the reply texts of stat, ip,
// server, path and neighs, formatted from the client's state, and the small
// reads on the client that they need.
//
// These functions only read and format; they never send. Every one that
// takes a client must be called with the client mutex (m_Mutex) held, so that
// neither the event loop nor the index worker changes what it reads;
// GetPathStatus takes the white list's own lock in addition, for its test of
// the white list.
#ifndef MESHWAVE_CONSOLEREPLIES_H
#define MESHWAVE_CONSOLEREPLIES_H

#include <cstddef>
#include <string>
#include <vector>

class CStunClient;
class StunNode;

// Room for the reply of stat, path, server and ip, NUL included.
constexpr size_t kConsoleReplySize = 128;
// Longest path argument, without its NUL.
constexpr size_t kConsolePathArgMax = 63;
// Longest line of neighs, without its NUL.
constexpr size_t kConsoleNeighsLineMax = 255;

// What path reports of an address.
enum ConsolePathStatus {
  CONSOLE_PATH_THROUGH = 0,
  CONSOLE_PATH_RETRANSMISSION = 1,
  CONSOLE_PATH_NOT_CONNECTED = 2,
};

extern const char* const kConsoleNotRunning;

// The stat reply of a client status number ("unknow stat\r\n" outside 0-9).
const char* StatusReplyText(int status);
// "<virtual address> <netmask>\r\n".
std::string FormatIpReply(const CStunClient& client);
// "<current server address>:<port>\r\n", the server the configuration names
// now.
std::string FormatServerReply(const CStunClient& client);
// One line per peer: the groups in the order of their names, the peers of a
// group in the order of their user names; each line cut to 255 characters.
std::vector<std::string> FormatNeighsLines(const CStunClient& client);

// The path argument of a line: its text from the sixth character on (the
// first five, "path" and the separator, are skipped whatever they are), cut
// to 63 characters; empty for a line of five characters or fewer. `length`
// counts the line's NUL.
std::string PathArgument(const char* line, int length);
// The peer of the configured group whose virtual address is `address`, or
// null.
StunNode* FindNodeByInternalIP(const CStunClient& client, const char* address);
// Through when the white list is not empty and lacks the address; otherwise
// not connected without a peer of that virtual address, through when the
// peer is reachable directly and retransmission when it is not.
ConsolePathStatus GetPathStatus(CStunClient& client, const char* address);
// The path reply for a status and the argument as given.
std::string FormatPathReply(ConsolePathStatus status, const std::string& address);

#endif  // MESHWAVE_CONSOLEREPLIES_H
