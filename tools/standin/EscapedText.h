// Test tooling, not part of the product: the byte escaping that the
// stand-in servers' control channel uses, so that any bytes (a received
// datagram, an HTTP request, a reply to configure) fit on one text line.
//
//   Escape: printable ASCII stays as it is, except the backslash, which
//   becomes "\\"; every other byte becomes "\xNN" (two lower-case hex digits).
//   Decode: "\xNN", "\n", "\r", "\t", "\0" and "\\" become the bytes they name;
//   a backslash before any other character, or at the end, stands for itself.
//
// Plain functions; any thread.
#ifndef MESHWAVE_STANDIN_ESCAPEDTEXT_H
#define MESHWAVE_STANDIN_ESCAPEDTEXT_H

#include <cstddef>
#include <string>

namespace standin {

std::string EscapeBytes(const void* data, size_t len);
inline std::string EscapeBytes(const std::string& s) { return EscapeBytes(s.data(), s.size()); }
std::string DecodeEscapes(const std::string& text);

}  // namespace standin

#endif  // MESHWAVE_STANDIN_ESCAPEDTEXT_H
