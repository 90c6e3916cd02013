// Test tooling: escaping of control-channel lines (see EscapedText.h).
#include "EscapedText.h"

#include <cstdio>

namespace standin {

namespace {

// Gives a hex digit's value, 0 to 15, with either case of letter, or -1, so that DecodeEscapes can
// reject a "\x" that is not followed by two hex digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeBytes(const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  // This reserves one output byte per input byte; each "\xNN" takes four, so the string can still
  // grow past it.
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = p[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Five bytes hold the backslash, the 'x', two hex digits and snprintf's NUL; for example,
      // byte 0x0a becomes "\x0a".
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string DecodeEscapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A backslash that is the last character has nothing after it to decode, so it is kept as it
    // is.
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char n = text[i + 1];
    switch (n) {
      case '\\': out += '\\'; ++i; break;
      case 'n': out += '\n'; ++i; break;
      case 'r': out += '\r'; ++i; break;
      case 't': out += '\t'; ++i; break;
      case '0': out += '\0'; ++i; break;
      case 'x':
        // Both digits must lie inside the text. "\x4" at the end, or "\xzz", keeps the backslash,
        // and the next pass copies the 'x' as an ordinary character.
        if (i + 3 < text.size() && HexValue(text[i + 2]) >= 0 && HexValue(text[i + 3]) >= 0) {
          out += static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3]));
          // This skips the 'x' and the first digit; the loop's ++i then skips the second digit.
          i += 3;
        } else {
          out += c;
        }
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

}  // namespace standin
