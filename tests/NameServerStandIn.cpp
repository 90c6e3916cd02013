/*
 * Runs a UDP name server on loopback port 53 for tests, and points the process's resolver at it
 * inside a private mount namespace. UsePrivateResolver comes first: it enters the private /tmp and
 * /run, then covers or rewrites /etc/resolv.conf and /etc/hosts. A NameServerStandIn binds in its
 * constructor and serves on its own thread. Serve reads datagrams, Handle counts and routes each
 * query under mu_, and Reply builds the response from the query's own header and question. Test
 * threads set answers, hold and release through the same mutex, and the destructor answers
 * leftovers with "no such name".
 */
#include "NameServerStandIn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "TestSupport.h"

namespace testsupport {

namespace {

// Written as the resolv.conf seen in the private namespace; with attempts:1 the resolver sends
// each query once before giving up.
const char kResolverConf[] = "nameserver 127.0.0.1\noptions attempts:1 timeout:30\n";

// Where the private hosts file lies ("" until UsePrivateResolver made it).
std::string g_hostsFile;

// Truncates first, so a rewritten hosts file keeps no old lines; the result is the stream's state
// after the write, false when the path could not be opened or written.
bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// Makes `etcPath` show `content` in this mount namespace: a regular file is
// covered by a bind mount of `privatePath` (under the private /tmp); a link
// into /run or /tmp, which are this process's own, gets its target written.
// The file that holds the content goes to `holder`.
bool ShowPrivately(const std::string& etcPath, const std::string& privatePath, const std::string& content,
                   std::string* holder) {
  struct stat st;
  // lstat rather than stat, so a symbolic link is seen as a link and handled below instead of
  // being followed; a missing path fails.
  if (lstat(etcPath.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    *holder = privatePath;
    // The bind mount hides the host's file only in this mount namespace; the copy lives in the
    // private tmpfs /tmp and goes away with it.
    return WriteFile(privatePath, content) && mount(privatePath.c_str(), etcPath.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  if (!S_ISLNK(st.st_mode)) return false;
  char target[512] = "";
  const ssize_t n = readlink(etcPath.c_str(), target, sizeof(target) - 1);
  const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
  // readlink adds no terminator, so only its n bytes are used; a relative target or one outside
  // /run and /tmp gives false, since those directories are the only ones made private here.
  if (path.rfind("/run/", 0) != 0 && path.rfind("/tmp/", 0) != 0) return false;
  RunProcess({"mkdir", "-p", path.substr(0, path.rfind('/'))});
  *holder = path;
  return WriteFile(path, content);
}

std::string HostsFile(const std::string& lines) { return "127.0.0.1 localhost\n" + lines; }

}  // namespace

bool PrivateResolver::ok = false;

// Both copies land in the private /tmp or /run, so those must exist first. Only the hosts file's
// holder is kept, for WritePrivateHosts; a failure on resolv.conf skips the hosts file entirely.
bool UsePrivateResolver(const std::string& hostsLines) {
  if (!EnterPrivateTmpAndRun()) return false;
  std::string resolverHolder;
  return ShowPrivately("/etc/resolv.conf", "/tmp/resolv.conf", kResolverConf, &resolverHolder) &&
         ShowPrivately("/etc/hosts", "/tmp/hosts", HostsFile(hostsLines), &g_hostsFile);
}

// Rewrites the very file the bind mount or link already shows as /etc/hosts, so no new mount is
// needed; false while no holder was recorded.
bool WritePrivateHosts(const std::string& hostsLines) {
  return !g_hostsFile.empty() && WriteFile(g_hostsFile, HostsFile(hostsLines));
}

NameServerStandIn::NameServerStandIn(Unknown unknown) : unknown_(unknown) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 53 needs the privilege for ports below 1024; without a bind no serving thread
  // starts and the destructor skips its final read.
  bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (bound_) thread_ = std::thread([this] { Serve(); });
}

NameServerStandIn::~NameServerStandIn() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Runs after the join, so no lock is taken: a held query never released, then every silent one,
  // gets "no such name".
  if (heldArrived_ && !released_) Reply(heldQuery_, heldFrom_, nullptr);
  for (const auto& query : unanswered_) Reply(query.first, query.second, nullptr);
  // Those that came after the last read, too.
  for (;;) {
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    // MSG_DONTWAIT ends the loop as soon as the socket queue is empty.
    const ssize_t n = bound_ ? recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len) : -1;
    if (n < 0) break;
    if (n >= 12) Reply(std::vector<uint8_t>(buf, buf + n), from, nullptr);
  }
  if (fd_ >= 0) close(fd_);
}

void NameServerStandIn::Answer(const std::string& name, const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[name] = address;
}

void NameServerStandIn::Hold(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = name;
}

void NameServerStandIn::Release(const char* address) {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  releasedAddress_ = address;
  // Answers at once if the held query is already stored; otherwise Handle answers it on arrival
  // through released_. The lock keeps this check and Handle's store from interleaving.
  if (heldArrived_) Reply(heldQuery_, heldFrom_, releasedAddress_.c_str());
}

int NameServerStandIn::Queries(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = queries_.find(name);
  return it != queries_.end() ? it->second : 0;
}

bool NameServerStandIn::WaitForQuery(const std::string& name) {
  const auto deadline = DeadlineAfterMs(20000);
  while (Queries(name) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void NameServerStandIn::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms poll bounds how long the destructor's join waits after stop_ is set; datagrams
    // shorter than the 12-byte header are dropped unanswered.
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 12) Handle(std::vector<uint8_t>(buf, buf + n), from);
  }
}

void NameServerStandIn::Handle(const std::vector<uint8_t>& query, const sockaddr_in& from) {
  const std::string name = Name(query);
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before routing, so held, answered and silent queries all show in Queries.
  ++queries_[name];
  // Only the first query for the held name is kept; later ones fall through to answers_ or the
  // Unknown rule.
  if (name == held_ && !heldArrived_) {
    heldArrived_ = true;
    heldQuery_ = query;
    heldFrom_ = from;
    if (released_) Reply(query, from, releasedAddress_.c_str());
    return;
  }
  const auto answer = answers_.find(name);
  // A configured answer wins over the Unknown rule; under kSilent at most kMaxUnanswered queries
  // are stored, and any beyond that get no reply even at destruction.
  if (answer != answers_.end())
    Reply(query, from, answer->second.c_str());
  else if (unknown_ == Unknown::kNoSuchName)
    Reply(query, from, nullptr);
  else if (unanswered_.size() < kMaxUnanswered)
    unanswered_.emplace_back(query, from);
}

std::string NameServerStandIn::Name(const std::vector<uint8_t>& query) {
  std::string name;
  for (size_t at = 12; at < query.size() && query[at] != 0; at += query[at] + 1u) {
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(query.data() + at + 1), std::min<size_t>(query[at], query.size() - at - 1));
  }
  return name;
}

void NameServerStandIn::Reply(const std::vector<uint8_t>& query, const sockaddr_in& to, const char* address) {
  // The question ends after its name and its type and class.
  size_t end = 12;
  while (end < query.size() && query[end] != 0) end += query[end] + 1u;
  // Example: name bytes 1 'a' 1 'b' 0 from offset 12 stop the loop at 16 on the zero byte; adding
  // that byte plus two of type and two of class gives 21. A query cut shorter than that gets no
  // reply.
  end += 5;
  if (end > query.size()) return;
  // Copying only header and question drops any further records the query carried, which is why the
  // three trailing counts are zeroed; the question count stays as the query had it.
  std::vector<uint8_t> reply(query.begin(), query.begin() + static_cast<long>(end));
  reply[2] = 0x81;                               // a response, recursion desired
  reply[3] = address != nullptr ? 0x80 : 0x83;  // recursion available; no error or no such name
  reply[6] = 0;
  reply[7] = address != nullptr ? 1 : 0;
  reply[8] = reply[9] = reply[10] = reply[11] = 0;
  if (address != nullptr) {
    const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    reply.insert(reply.end(), record, record + sizeof(record));
    in_addr addr{};
    inet_pton(AF_INET, address, &addr);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&addr);
    // inet_pton leaves the address in network byte order, so its four bytes are appended as they
    // lie; an unparsable address leaves them zero.
    reply.insert(reply.end(), bytes, bytes + 4);
  }
  sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

}  // namespace testsupport
