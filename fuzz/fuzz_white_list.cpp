// Arbitrary bytes as the extra-info text of a login answer, read for the
// white list of user "usr" of group "grp", and the addresses added to a
// white list set that already holds some. Checked: the reader's result
// agrees with what it returned, one text never adds more than its bound, and
// the set never grows beyond its own.
//
// Input: the text (up to its first NUL).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "WhiteList.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 18) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);  // c_str() ends at the first NUL
  std::vector<uint32_t> addresses;
  std::string fifth;
  const WhiteListText result = ReadUserWhiteList(text.c_str(), "grp", "usr", &addresses, &fifth);
  Check(addresses.size() <= kMaxAddressesPerText);
  if (result == WhiteListText::kNoList) Check(addresses.empty());
  if (result == WhiteListText::kRead) Check(!fifth.empty());

  static IPWhiteList* list = new IPWhiteList();  // lives for the process, so it fills up
  for (uint32_t a : addresses) list->Add(a);
  Check(list->Size() <= IPWhiteList::kMaxAddresses);
  for (uint32_t a : addresses) Check(list->Contains(a) || list->Size() == IPWhiteList::kMaxAddresses);
  return 0;
}
