// Test tooling: the index server stand-in (see IndexStandin.h).
#include "IndexStandin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Clock.h"
#include "EscapedText.h"

namespace standin {

namespace {

const char kReplyHead[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// send may write only part of the data, so this loops until all of it is out. It gives up quietly
// when send fails or returns 0, including when the 2-second SO_SNDTIMEO set in Accept runs out.
// MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE.
void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away or stalled past the send time-out
    done += static_cast<size_t>(n);
  }
}

}  // namespace

IndexStandin::IndexStandin() : m_Control(new ControlChannel(&m_Events, this)) {}

// Each open request is closed first, which removes its handler, closes its socket and frees it;
// then the listening socket is handled, and the control channel is released last.
IndexStandin::~IndexStandin() {
  while (!m_Open.empty()) Close(m_Open.begin()->second);
  if (m_ListenFd >= 0) {
    m_Events.removeHandler(m_ListenFd);
    close(m_ListenFd);
  }
  m_Control.reset();
}

bool IndexStandin::Start(const std::string& ip, uint16_t port, const std::string& controlPath, std::string* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    *error = "bind/listen " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  if (m_Events.registerHandler(fd, &IndexStandin::OnAcceptable, nullptr, this, EVENT_READ) != 0) {
    *error = "no room in the event handler";
    close(fd);
    return false;
  }
  socklen_t len = sizeof(addr);
  // The port is read back, so Port() reports the one the system chose when port 0 was asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  m_Port = ntohs(addr.sin_port);
  m_ListenFd = fd;
  return m_Control->Open(controlPath, error);
}

void IndexStandin::RunOnce() {
  // handleEvents runs OnAcceptable and OnReadable on this thread and waits at most 100 ms.
  m_Events.handleEvents(m_LoopMutex, 100);
  const int64_t now = Clock::NowMs();
  // Late requests are collected first because Finish erases them from m_Open, which would break
  // iteration over that map.
  std::vector<Request*> late;
  for (auto& entry : m_Open)
    if (now - entry.second->startMs > kRequestTimeoutMs) late.push_back(entry.second);
  // A request that timed out is still recorded and answered, with whatever bytes arrived.
  for (Request* r : late) Finish(r);
}

int IndexStandin::OnAcceptable(int, void* arg) {
  static_cast<IndexStandin*>(arg)->Accept();
  return 0;
}

void IndexStandin::Accept() {
  sockaddr_in peer = {};
  socklen_t len = sizeof(peer);
  int fd = accept4(m_ListenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Once kMaxOpenRequests (8) connections are open, a new one is accepted and closed at once, with
  // no record and no answer.
  if (static_cast<int>(m_Open.size()) >= kMaxOpenRequests) {
    close(fd);
    return;
  }
  // The send time-out limits how long SendAll can hold the single loop thread on a peer that does
  // not read.
  timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
  Request* r = new Request{this, fd, std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)), std::string(),
                           Clock::NowMs()};
  if (m_Events.registerHandler(fd, &IndexStandin::OnReadable, nullptr, r, EVENT_READ) != 0) {
    m_Events.removeHandler(fd);
    close(fd);
    delete r;
    return;
  }
  // From here m_Open owns r; Close erases it and deletes it.
  m_Open[fd] = r;
}

int IndexStandin::OnReadable(int, void* arg) {
  Request* r = static_cast<Request*>(arg);
  r->owner->Read(r);
  return 0;
}

void IndexStandin::Read(Request* r) {
  char buf[4096];
  // MSG_DONTWAIT makes a wake-up with no data return at once instead of blocking the loop.
  ssize_t n = recv(r->fd, buf, sizeof(buf), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n > 0) {
    // bytes never grows past kMaxRequest. For example, with 16000 bytes stored and 4096 read, only
    // 384 are kept, and the request is then finished at 16384 bytes.
    size_t room = kMaxRequest - r->bytes.size();
    r->bytes.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    // When the peer closes (n == 0) or recv fails, control falls through to Finish, so a partial
    // request is still recorded and answered.
    if (!IsComplete(r->bytes) && r->bytes.size() < kMaxRequest) return;
  }
  Finish(r);
}

bool IndexStandin::IsComplete(const std::string& bytes) {
  // The headers may end with bare LF or with CRLF line endings.
  return bytes.find("\n\n") != std::string::npos || bytes.find("\r\n\r\n") != std::string::npos;
}

void IndexStandin::Finish(Request* r) {
  // The request is recorded before any answer, in every mode, and is escaped so that the record
  // stays on one line.
  m_Log.Add("request " + r->peer + " " + ModeName(m_Mode) + " " + EscapeBytes(r->bytes));
  if (m_Mode != Mode::Silent) SendAll(r->fd, ReplyFor(r->bytes));
  Close(r);
}

void IndexStandin::Close(Request* r) {
  m_Events.removeHandler(r->fd);
  close(r->fd);
  m_Open.erase(r->fd);
  delete r;
}

std::string IndexStandin::ReplyFor(const std::string& request) const {
  // The raw reply goes out exactly as configured, without kReplyHead.
  if (m_Mode == Mode::Raw) return m_RawReply;
  const std::string group = GroupOf(request);
  // A (group, user) body wins over the group's body. With "userbody g u A" and "body g B", a
  // request with "?group_name=g&user_name=u" gets A, and any other user of g gets B.
  auto user = m_UserBodies.find(std::make_pair(group, QueryValue(request, "user_name")));
  if (user != m_UserBodies.end()) return kReplyHead + user->second;
  auto it = m_Bodies.find(group);
  // A request without group_name looks up group "", and it gets the default body unless a body was
  // set for that name.
  return kReplyHead + (it != m_Bodies.end() ? it->second : m_DefaultBody);
}

std::string IndexStandin::QueryValue(const std::string& request, const char* name) {
  const std::string key = std::string(name) + "=";
  // The key matches only after '?' or '&', so "xuser_name=" does not count. The first match
  // anywhere in the request bytes is taken.
  size_t at = request.find("?" + key);
  if (at == std::string::npos) at = request.find("&" + key);
  if (at == std::string::npos) return std::string();
  at += key.size() + 1;
  // The value ends at '&', a space, CR or LF, and it is not percent-decoded; for example,
  // "?group_name=g1 HTTP/1.0" gives "g1".
  size_t end = request.find_first_of("& \r\n", at);
  return request.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

const char* IndexStandin::ModeName(Mode m) {
  switch (m) {
    case Mode::Raw: return "raw";
    case Mode::Silent: return "silent";
    default: return "body";
  }
}

void IndexStandin::Execute(const std::string& line, std::vector<std::string>* reply) {
  std::string cmd, rest;
  SplitFirstWord(line, &cmd, &rest);
  if (cmd == "ping") {
    reply->push_back("ok");
  } else if (cmd == "body") {
    std::string group, text;
    SplitFirstWord(rest, &group, &text);
    if (group.empty()) {
      reply->push_back("error usage: body GROUP TEXT");
      return;
    }
    m_Bodies[group] = DecodeEscapes(text);
    reply->push_back("ok");
  } else if (cmd == "userbody") {
    std::string group, user, text;
    SplitFirstWord(rest, &group, &rest);
    SplitFirstWord(rest, &user, &text);
    if (group.empty() || user.empty()) {
      reply->push_back("error usage: userbody GROUP USER TEXT");
      return;
    }
    m_UserBodies[std::make_pair(group, user)] = DecodeEscapes(text);
    reply->push_back("ok");
  } else if (cmd == "default") {
    m_DefaultBody = DecodeEscapes(rest);
    reply->push_back("ok");
  } else if (cmd == "raw") {
    // "raw" also switches the mode; "normal" returns to the bodies but keeps m_RawReply for a
    // later "raw".
    m_RawReply = DecodeEscapes(rest);
    m_Mode = Mode::Raw;
    reply->push_back("ok");
  } else if (cmd == "silent") {
    m_Mode = Mode::Silent;
    reply->push_back("ok");
  } else if (cmd == "normal") {
    m_Mode = Mode::Normal;
    reply->push_back("ok");
  } else if (cmd == "events") {
    // The event lines are the whole reply, with no "ok" after them.
    m_Log.List(reply);
  } else if (cmd == "clear") {
    m_Log.Clear();
    reply->push_back("ok");
  } else {
    // The command's bytes are escaped so that even a malformed command fits on one reply line.
    reply->push_back("error unknown command: " + EscapeBytes(cmd));
  }
}

}  // namespace standin
