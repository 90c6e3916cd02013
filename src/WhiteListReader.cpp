// The reader of the white list in the login answer's extra info (see
// WhiteList.h). It is the JSON part of the white list: meshwave32, which has
// no JSON, builds without this file and reads no list.
#include <arpa/inet.h>
#include <json/json.h>

#include <cstring>
#include <exception>
#include <memory>

#include "MessageCodec.h"
#include "VXLOGManager.h"
#include "WhiteList.h"

namespace {

LogCategory s_cat("StunClient");

constexpr int kExtraInfoFields = 5;

// The fifth "|"-ended field of the extra-info text, or false.
bool FifthField(const char* extraInfo, std::string* field) {
  std::vector<char> text(extraInfo, extraInfo + strlen(extraInfo) + 1);
  MsgParser parser(text.data(), static_cast<int>(text.size()), '|', ',');
  const char* f = parser.getFirstPara();
  for (int i = 1; i < kExtraInfoFields && f != nullptr; ++i) f = parser.getNextPara();
  if (f == nullptr) return false;
  *field = f;
  return true;
}

// The document, or false for text that is not JSON (or nested too deep).
bool ParseJson(const std::string& text, Json::Value* root) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kMaxWhiteListJsonDepth;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), root, nullptr);
  } catch (const std::exception&) {
    return false;  // the depth limit is reported by an exception
  }
}

// root["WhiteList"][group][user]["IPs"], or null when any step is missing or
// of another type.
const Json::Value* AddressArray(const Json::Value& root, const std::string& group, const std::string& user) {
  const Json::Value* v = &root;
  for (const std::string& key : {std::string("WhiteList"), group, user, std::string("IPs")}) {
    if (!v->isObject()) return nullptr;
    v = v->find(key.data(), key.data() + key.size());
    if (v == nullptr) return nullptr;
  }
  return v->isArray() ? v : nullptr;
}

}  // namespace

WhiteListText ReadUserWhiteList(const char* extraInfo, const std::string& group, const std::string& user,
                                std::vector<uint32_t>* addresses, std::string* fifthField) {
  std::string field;
  if (extraInfo == nullptr || extraInfo[0] == '\0' || !FifthField(extraInfo, &field)) return WhiteListText::kNoList;
  VXLOG(s_cat.Get(), DEBUG, "SetUserWhiteList sWhiteList:%s \n", field.c_str());
  if (fifthField != nullptr) *fifthField = field;
  if (field.empty()) return WhiteListText::kNoList;

  Json::Value root;
  if (!ParseJson(field, &root)) return WhiteListText::kRead;
  const Json::Value* ips = AddressArray(root, group, user);
  if (ips == nullptr) return WhiteListText::kRead;
  size_t added = 0;
  for (const Json::Value& element : *ips) {
    if (!element.isString()) continue;
    if (added == kMaxAddressesPerText) {
      VXLOG(s_cat.Get(), WARN, "White list longer than %zu addresses, the rest is ignored\n", kMaxAddressesPerText);
      break;
    }
    const std::string ip = element.asString();
    VXLOG(s_cat.Get(), TRACE, "SetUserWhiteList sIP :%s \n", ip.c_str());
    addresses->push_back(inet_addr(ip.c_str()));
    ++added;
  }
  return WhiteListText::kRead;
}
