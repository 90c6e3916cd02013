// Test tooling: the relay stand-in's control commands (see RelayStandin.h).
#include <cstdlib>

#include "Clock.h"
#include "EscapedText.h"
#include "RelayStandin.h"

namespace standin {

// Dispatches one control line by its first word. A word not handled here is offered to
// ExecutePathCommand, and only when that returns false is the command unknown. Most branches end
// with "ok" or an "error ..." line, but "events" and "members" reply only with their listing
// lines, and "relayed", "start" and "stop" are left to their Cmd methods.
void RelayStandin::Execute(const std::string& line, std::vector<std::string>* reply) {
  std::string cmd, rest;
  SplitFirstWord(line, &cmd, &rest);
  if (cmd == "ping") {
    reply->push_back("ok");
  } else if (cmd == "events") {
    m_Log.List(reply);
  } else if (cmd == "clear") {
    m_Log.Clear();
    reply->push_back("ok");
  } else if (cmd == "members") {
    CmdMembers(reply);
  } else if (cmd == "fail") {
    CmdFail(rest, reply);
  } else if (cmd == "usermsg") {
    m_UserMessage = DecodeEscapes(rest);
    reply->push_back("ok");
  } else if (cmd == "extra") {
    m_ExtraInfo = DecodeEscapes(rest);
    reply->push_back("ok");
  } else if (cmd == "serverquit") {
    CmdServerQuit(rest, reply);
  } else if (cmd == "send") {
    CmdSend(rest, reply);
  } else if (cmd == "relay") {
    // SetSwitch writes its own error line, so "ok" is added only when it accepted on or off.
    if (SetSwitch(rest, &m_RelayData, reply)) reply->push_back("ok");
  } else if (cmd == "relayed") {
    CmdRelayed(reply);
  } else if (cmd == "resetcounts") {
    // Clears only the counters; the event log and the members stay.
    m_DataCounts.clear();
    m_Dropped.clear();
    reply->push_back("ok");
  } else if (cmd == "contactwait") {
    // At most seven digits keep the value under 10,000,000 ms, so atol stays in range, and no sign
    // or space gets through. For example, "contactwait 1500" sets 1500 and "contactwait -1" is
    // refused.
    if (rest.empty() || rest.size() > 7 || rest.find_first_not_of("0123456789") != std::string::npos) {
      reply->push_back("error usage: contactwait MS");
    } else {
      m_ContactWaitMs = std::atol(rest.c_str());
      reply->push_back("ok");
    }
  } else if (cmd == "delay") {
    CmdDelay(rest, reply);
  } else if (cmd == "quitnotice") {
    if (SetSwitch(rest, &m_QuitNotice, reply)) reply->push_back("ok");
  } else if (cmd == "contactfromasker") {
    if (SetSwitch(rest, &m_ContactFromAsker, reply)) reply->push_back("ok");
  } else if (cmd == "stop") {
    CmdStop(reply);
  } else if (cmd == "start") {
    CmdStart(reply);
  } else if (ExecutePathCommand(cmd, rest, reply)) {
  } else {
    reply->push_back("error unknown command: " + EscapeBytes(cmd));
  }
}

void RelayStandin::CmdMembers(std::vector<std::string>* reply) const {
  const int64_t now = Clock::NowMs();
  // Each line holds group and user escaped as the clients sent them, the virtual IP, the external
  // ip:port and the milliseconds since the member was last heard.
  for (const RelayMember* m : m_Members.All()) {
    reply->push_back(EscapeBytes(m->group) + " " + EscapeBytes(m->user) + " " + m->virtualIP + " " + m->extIP + ":" +
                     std::to_string(m->extPort) + " " + std::to_string(now - m->lastHeardMs));
  }
}

void RelayStandin::CmdFail(const std::string& args, std::vector<std::string>* reply) {
  std::string code, rest, count, text;
  SplitFirstWord(args, &code, &rest);
  SplitFirstWord(rest, &count, &text);
  // COUNT is optional, but when present it must be digits only and at most six of them. For
  // example, "fail X" sets count 1 and no message, and "fail X 2 busy" sets count 2 and message
  // "busy".
  if (code.empty() || (!count.empty() && count.find_first_not_of("0123456789") != std::string::npos) ||
      count.size() > 6) {
    reply->push_back("error usage: fail CODE [COUNT [TEXT]]");
    return;
  }
  m_FailCode = DecodeEscapes(code);
  m_FailCount = count.empty() ? 1 : std::atoi(count.c_str());
  m_FailMessage = DecodeEscapes(text);
  reply->push_back("ok");
}

void RelayStandin::CmdServerQuit(const std::string& args, std::vector<std::string>* reply) {
  std::string group, rest, user, which, extra;
  SplitFirstWord(args, &group, &rest);
  SplitFirstWord(rest, &user, &rest);
  SplitFirstWord(rest, &which, &extra);
  ACE_INET_Addr to;
  // MemberAddr and EndpointNamed write their own error line, so these returns add nothing more.
  if (!MemberAddr(group, user, &to, reply)) return;
  Endpoint* ep = EndpointNamed(which, reply);
  if (!ep) return;
  MessageBuilder b("ServerQuit");
  SendText(*ep, to, CMessageSock::RELIABLE_MSG, BuiltText(b));
  reply->push_back("ok");
}

void RelayStandin::CmdSend(const std::string& args, std::vector<std::string>* reply) {
  std::string group, user, type, which, text, rest;
  SplitFirstWord(args, &group, &rest);
  SplitFirstWord(rest, &user, &rest);
  SplitFirstWord(rest, &type, &rest);
  SplitFirstWord(rest, &which, &text);
  // Both checks run before the member is looked up. The first letter of the type is passed to
  // SendText as the message type, and TEXT is decoded and sent as it stands.
  if ((type != "R" && type != "U") || text.empty()) {
    reply->push_back("error usage: send GROUP USER R|U own|foreign TEXT");
    return;
  }
  ACE_INET_Addr to;
  if (!MemberAddr(group, user, &to, reply)) return;
  Endpoint* ep = EndpointNamed(which, reply);
  if (!ep) return;
  SendText(*ep, to, type[0], DecodeEscapes(text));
  reply->push_back("ok");
}

void RelayStandin::CmdStop(std::vector<std::string>* reply) {
  // The members are kept. While an endpoint's socket is null, EndpointNamed answers "error
  // stopped".
  Close(m_Own);
  Close(m_Foreign);
  m_Log.Add("stopped");
  reply->push_back("ok");
}

void RelayStandin::CmdStart(std::vector<std::string>* reply) {
  std::string error;
  // Opening stops at the first endpoint that fails, and the reply carries that error; "started" is
  // logged only when both opened.
  if (!Open(m_Own, &error) || !Open(m_Foreign, &error)) {
    reply->push_back("error " + error);
    return;
  }
  m_Log.Add("started");
  reply->push_back("ok");
}

void RelayStandin::SetDelay(const std::string& arg, const char* cmd, int64_t* delayMs,
                            std::vector<std::string>* reply) {
  // Six digits at most keep atol in range before the kMaxDelayMs bound is checked; `cmd` only
  // names the command in the usage text.
  if (arg.empty() || arg.size() > 6 || arg.find_first_not_of("0123456789") != std::string::npos ||
      std::atol(arg.c_str()) > kMaxDelayMs) {
    reply->push_back(std::string("error usage: ") + cmd + " MS (at most " + std::to_string(kMaxDelayMs) + ")");
    return;
  }
  *delayMs = std::atol(arg.c_str());
  reply->push_back("ok");
}

void RelayStandin::CmdDelay(const std::string& args, std::vector<std::string>* reply) {
  std::string name, ms;
  SplitFirstWord(args, &name, &ms);
  // Only these two message names are accepted, and each sets its own delay.
  int64_t* delayMs = name == "ContactReq" ? &m_ContactDelayMs : (name == "CryptPara" ? &m_CryptDelayMs : nullptr);
  if (!delayMs) {
    reply->push_back("error usage: delay ContactReq|CryptPara MS");
    return;
  }
  SetDelay(ms, "delay NAME", delayMs, reply);
}

bool RelayStandin::SetSwitch(const std::string& arg, bool* flag, std::vector<std::string>* reply) {
  // Only exactly "on" or "off" is accepted; anything else leaves the flag as it was.
  if (arg != "on" && arg != "off") {
    reply->push_back("error usage: on|off");
    return false;
  }
  *flag = arg == "on";
  return true;
}

bool RelayStandin::MemberAddr(const std::string& group, const std::string& user, ACE_INET_Addr* addr,
                              std::vector<std::string>* reply) const {
  // Names arrive escaped in control lines and are decoded before the lookup, while the error line
  // shows them as typed.
  const RelayMember* m = m_Members.Find(DecodeEscapes(group), DecodeEscapes(user));
  // A member whose stored address ACE cannot parse is reported like a missing one.
  if (!m || addr->set(m->extPort, m->extIP.c_str()) != 0) {
    reply->push_back("error no such member: " + group + " " + user);
    return false;
  }
  return true;
}

RelayStandin::Endpoint* RelayStandin::EndpointNamed(const std::string& name, std::vector<std::string>* reply) {
  // An empty name means the own socket, so a command that leaves out the socket word uses m_Own.
  Endpoint* ep = (name.empty() || name == "own") ? &m_Own : (name == "foreign" ? &m_Foreign : nullptr);
  if (!ep) {
    reply->push_back("error socket must be own or foreign");
    return nullptr;
  }
  if (!ep->sock) {
    reply->push_back("error stopped");
    return nullptr;
  }
  return ep;
}

}  // namespace standin
