// Test tooling: the relay stand-in's address pool and members (see RelayMembers.h).
#include "RelayMembers.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace standin {

namespace {

std::string Dotted(uint32_t hostOrder) {
  in_addr a;
  a.s_addr = htonl(hostOrder);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

}  // namespace

bool VirtualAddressPool::Configure(const std::string& cidr, uint32_t firstHost, std::string* error) {
  size_t slash = cidr.find('/');
  in_addr a;
  if (slash == std::string::npos || inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a) != 1) {
    *error = "pool must be A.B.C.D/N";
    return false;
  }
  const std::string bits = cidr.substr(slash + 1);
  if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos) {
    *error = "pool prefix length must be a number";
    return false;
  }
  int n = std::atoi(bits.c_str());
  if (n < 8 || n > 30) {
    *error = "pool prefix length must be 8 to 30";
    return false;
  }
  m_Mask = 0xffffffffu << (32 - n);
  m_Network = ntohl(a.s_addr) & m_Mask;
  if (firstHost == 0 || firstHost >= (~m_Mask)) {
    *error = "first host number outside the pool";
    return false;
  }
  m_First = m_Next = firstHost;
  m_Given.clear();
  return true;
}

std::string VirtualAddressPool::AddressFor(const std::string& group, const std::string& user) {
  auto key = std::make_pair(group, user);
  auto it = m_Given.find(key);
  if (it != m_Given.end()) return it->second;
  if (m_Next >= (~m_Mask)) return std::string();  // the broadcast address is never handed out
  std::string ip = Dotted(m_Network | m_Next++);
  m_Given[key] = ip;
  return ip;
}

std::string VirtualAddressPool::Netmask() const { return Dotted(m_Mask); }

std::string VirtualAddressPool::Describe() const {
  return Dotted(m_Network | m_First) + "-" + Dotted(m_Network | (~m_Mask - 1)) + " netmask " + Netmask();
}

void RelayMembers::Put(const RelayMember& member) { m_Groups[member.group][member.user] = member; }

bool RelayMembers::Touch(const std::string& group, const std::string& user, const std::string& ip, uint16_t port,
                         int64_t nowMs) {
  auto g = m_Groups.find(group);
  if (g == m_Groups.end()) return false;
  auto m = g->second.find(user);
  if (m == g->second.end()) return false;
  m->second.extIP = ip;
  m->second.extPort = port;
  m->second.lastHeardMs = nowMs;
  return true;
}

bool RelayMembers::Remove(const std::string& group, const std::string& user) {
  auto g = m_Groups.find(group);
  if (g == m_Groups.end() || g->second.erase(user) == 0) return false;
  if (g->second.empty()) m_Groups.erase(g);
  return true;
}

const RelayMember* RelayMembers::Find(const std::string& group, const std::string& user) const {
  auto g = m_Groups.find(group);
  if (g == m_Groups.end()) return nullptr;
  auto m = g->second.find(user);
  return m == g->second.end() ? nullptr : &m->second;
}

const RelayMember* RelayMembers::FindByVirtualIP(const std::string& group, const std::string& virtualIP) const {
  auto g = m_Groups.find(group);
  if (g == m_Groups.end()) return nullptr;
  for (const auto& m : g->second)
    if (m.second.virtualIP == virtualIP) return &m.second;
  return nullptr;
}

std::vector<const RelayMember*> RelayMembers::InGroup(const std::string& group) const {
  std::vector<const RelayMember*> out;
  auto g = m_Groups.find(group);
  if (g == m_Groups.end()) return out;
  for (const auto& m : g->second) out.push_back(&m.second);
  return out;
}

std::vector<const RelayMember*> RelayMembers::All() const {
  std::vector<const RelayMember*> out;
  for (const auto& g : m_Groups)
    for (const auto& m : g.second) out.push_back(&m.second);
  return out;
}

}  // namespace standin
