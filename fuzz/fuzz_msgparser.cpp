// Arbitrary bytes as received message texts, under each separator pair that
// the system uses, and builder-to-parser round trips of arbitrary fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MessageCodec.h"

namespace {

struct SepPair {
  char one, two;
};
constexpr SepPair kPairs[] = {{';', ','}, {',', ' '}, {'|', ','}};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads everything a handler could read, checking that every field lies
// inside the text. `text` is a heap block of exactly `len` bytes.
void ReadAll(char* text, int len, SepPair sp, bool restFirst) {
  MsgParser p(text, len, sp.one, sp.two);
  int remain = p.getRemainLength();
  Check(remain == 0 || remain == len);
  if (restFirst) {
    char* rest = p.getRestData(false);
    Check(rest == nullptr || rest == text);
  }
  int fields = 0;
  for (char* f = p.getFirstPara(); f != nullptr; f = p.getNextPara()) {
    Check(f >= text && f < text + len);
    size_t flen = strnlen(f, static_cast<size_t>(text + len - f));
    Check(f + flen < text + len);  // NUL-terminated inside the text
    int r = p.getRemainLength();
    Check(r >= 0 && r <= len);
    Check(++fields <= len);
  }
  Check(p.getNextPara() == nullptr);
  char* rest = p.getRestData(true);
  if (rest != nullptr) Check(rest >= text && rest < text + len);
  Check(p.getRestData(false) == nullptr);
}

bool RoundTrips(const std::string& f) {
  auto special = [](char c) { return c == '\\' || c == ';' || c == ','; };
  if (!f.empty() && special(f[0])) return false;
  for (size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == '\\' && special(f[i + 1])) return false;
  return true;
}

void RoundTrip(const uint8_t* data, size_t size) {
  // Fields are the input split at NUL bytes; the first is the name.
  std::vector<std::string> fields;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  fields.push_back(cur);
  if (fields[0].empty()) fields[0] = "N";
  MessageBuilder b(fields[0].c_str(), static_cast<int>(2 * size + fields.size() + 16));
  for (size_t i = 1; i < fields.size(); ++i) b.addPara(fields[i]);
  CBiDirectionString* out = b.getMsgBuffer();
  int n = out->getDataLen();
  std::vector<char> wire(out->getData(), out->getData() + n);
  wire.push_back('\0');
  char* text = static_cast<char*>(std::malloc(wire.size()));
  std::memcpy(text, wire.data(), wire.size());
  MsgParser p(text, static_cast<int>(wire.size()));
  size_t k = 0;
  for (char* f = p.getFirstPara(); f != nullptr; f = p.getNextPara(), ++k) {
    Check(k < fields.size());
    if (RoundTrips(fields[k])) Check(fields[k] == f);
  }
  Check(k == fields.size());
  std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const SepPair sp = kPairs[data[0] % 3];
  const bool restFirst = (data[0] & 0x80) != 0;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;

  // The bytes exactly as received.
  if (n > 0) {
    char* text = static_cast<char*>(std::malloc(n));
    std::memcpy(text, body, n);
    ReadAll(text, static_cast<int>(n), sp, restFirst);
    std::free(text);
  }
  // The same bytes completed with a separator and the final NUL, so that the
  // parser accepts them and reads every field.
  {
    char* text = static_cast<char*>(std::malloc(n + 2));
    if (n) std::memcpy(text, body, n);
    text[n] = sp.one;
    text[n + 1] = '\0';
    ReadAll(text, static_cast<int>(n + 2), sp, restFirst);
    std::free(text);
  }
  RoundTrip(body, n);
  return 0;
}
