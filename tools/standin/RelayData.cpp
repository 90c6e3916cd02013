// Test tooling: the relay stand-in's data relaying — a DataMsg from a member
// goes on to the destination member as a data packet (see RelayStandin.h).
#include "DataMsgView.h"
#include "EscapedText.h"
#include "RelayStandin.h"

namespace standin {

void RelayStandin::OnDataMsg(Endpoint& ep, const ACE_INET_Addr& from, const char* text, int len) {
  // A text that came in slices was given one ';' more at its end by the
  // reassembly; without it the packet is as the client built it.
  std::string joined;
  if (ep.rxType == CMessageSock::SLICED_MSG && len >= 3 && text[len - 1] == '\0' && text[len - 2] == ';' &&
      text[len - 3] == ';') {
    joined.assign(text, static_cast<size_t>(len - 2));
    joined.push_back('\0');
    text = joined.data();
    len = static_cast<int>(joined.size());
  }
  DataMsgView msg;
  std::string outcome;
  const bool parsed = msg.Parse(text, static_cast<size_t>(len), &outcome);
  const RelayMember* sender = parsed ? m_Members.Find(msg.group(), msg.user()) : nullptr;
  const RelayMember* dest = sender ? m_Members.FindByVirtualIP(msg.group(), msg.destination()) : nullptr;
  ACE_INET_Addr to;
  if (!parsed) {
    outcome = "malformed";
  } else if (!sender) {
    outcome = "nosender";
  } else if (!dest || to.set(dest->extPort, dest->extIP.c_str()) != 0) {
    outcome = "nodest";
  } else if (!m_RelayData) {
    outcome = "refused";
  } else {
    outcome = ep.sock->sendTo(msg.packet(), static_cast<int>(msg.packetLength()), to) == 0 ? "relayed" : "sendfail";
  }

  if (sender) ++m_DataCounts[std::make_pair(sender->group, sender->user)].fromMember;
  if (outcome == "relayed")
    ++m_DataCounts[std::make_pair(dest->group, dest->user)].toMember;
  else
    ++m_Dropped[outcome];
  const std::string who = parsed ? EscapeBytes(msg.group()) + " " + EscapeBytes(msg.user()) + " " +
                                       EscapeBytes(msg.destination())
                                 : "- - -";
  m_Log.Add(std::string("data ") + ep.rxType + " " + AddrText(from) + " " + ep.name + " " + who + " " + outcome + " " +
            (parsed ? msg.Summary() : std::to_string(len)));
}

void RelayStandin::CmdRelayed(std::vector<std::string>* reply) const {
  for (const auto& c : m_DataCounts) {
    reply->push_back("member " + EscapeBytes(c.first.first) + " " + EscapeBytes(c.first.second) + " " +
                     std::to_string(c.second.fromMember) + " " + std::to_string(c.second.toMember));
  }
  for (const auto& d : m_Dropped) reply->push_back("dropped " + d.first + " " + std::to_string(d.second));
}

}  // namespace standin
