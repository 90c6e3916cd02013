// Test tooling, not part of the product: the relay stand-in's view of who is
// logged in — the virtual address pool and the members of each group.
//
// The pool hands out the addresses of one IPv4 network from a first host
// number upward, one per (group, user), and gives the same user the same
// address again, also after the user quit. Members are kept per group with
// their virtual address, the external address their datagrams came from and
// when they were last heard.
//
// Loop thread of the relay stand-in only.
#ifndef MESHWAVE_STANDIN_RELAYMEMBERS_H
#define MESHWAVE_STANDIN_RELAYMEMBERS_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace standin {

class VirtualAddressPool {
 public:
  // "A.B.C.D/N" (N from 8 to 30) and the first host number handed out.
  bool Configure(const std::string& cidr, uint32_t firstHost, std::string* error);
  // The address of (group, user), allocated on first use; "" when the pool
  // is used up.
  std::string AddressFor(const std::string& group, const std::string& user);
  std::string Netmask() const;
  std::string Describe() const;

 private:
  uint32_t m_Network = 0;  // host byte order
  uint32_t m_Mask = 0;
  uint32_t m_Next = 0;     // next host number to hand out
  uint32_t m_First = 0;
  std::map<std::pair<std::string, std::string>, std::string> m_Given;
};

struct RelayMember {
  std::string group;
  std::string user;
  std::string virtualIP;
  std::string extIP;
  uint16_t extPort = 0;
  std::string version;      // the client version its Register gave
  int64_t lastHeardMs = 0;  // Clock:: milliseconds
};

class RelayMembers {
 public:
  // Adds or replaces the member.
  void Put(const RelayMember& member);
  // Marks the member heard now from ip:port; false when it is not a member.
  bool Touch(const std::string& group, const std::string& user, const std::string& ip, uint16_t port,
             int64_t nowMs);
  bool Remove(const std::string& group, const std::string& user);
  const RelayMember* Find(const std::string& group, const std::string& user) const;
  // The member of `group` with that virtual address; null when none.
  const RelayMember* FindByVirtualIP(const std::string& group, const std::string& virtualIP) const;
  // The members of one group, by user.
  std::vector<const RelayMember*> InGroup(const std::string& group) const;
  // Every member, by group and user.
  std::vector<const RelayMember*> All() const;

 private:
  std::map<std::string, std::map<std::string, RelayMember>> m_Groups;
};

}  // namespace standin

#endif  // MESHWAVE_STANDIN_RELAYMEMBERS_H
