// Test tooling: the stand-ins' line-based control channel (see ControlChannel.h).
#include "ControlChannel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "EventHandler.h"

namespace standin {

// Only spaces separate words; a tab stays part of a word. For example, "  get  a b " gives word
// "get" and rest "a b ", keeping the trailing space. A line of spaces leaves both outputs empty.
void SplitFirstWord(const std::string& line, std::string* word, std::string* rest) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) {
    word->clear();
    rest->clear();
    return;
  }
  size_t end = line.find(' ', start);
  if (end == std::string::npos) {
    *word = line.substr(start);
    rest->clear();
    return;
  }
  *word = line.substr(start, end - start);
  size_t next = line.find_first_not_of(' ', end);
  *rest = next == std::string::npos ? std::string() : line.substr(next);
}

ControlChannel::ControlChannel(EventHandler* events, IControlCommands* commands)
    : m_pEvents(events), m_pCommands(commands) {}

// CloseConnection erases the entry it closes, so taking begin() each time empties the map. The
// socket file is unlinked only if Open had succeeded.
ControlChannel::~ControlChannel() {
  while (!m_Connections.empty()) CloseConnection(m_Connections.begin()->first);
  if (m_ListenFd >= 0) {
    m_pEvents->removeHandler(m_ListenFd);
    close(m_ListenFd);
    unlink(m_Path.c_str());
  }
}

bool ControlChannel::Open(const std::string& path, std::string* error) {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The zeroed sun_path needs room for a terminating NUL, so a path of sizeof(sun_path) bytes is
  // refused.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    *error = "control path empty or too long";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Removes a leftover socket file so that bind can create the file anew.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, kMaxConnections) != 0) {
    *error = std::string("bind/listen ") + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  if (m_pEvents->registerHandler(fd, &ControlChannel::OnAcceptable, nullptr, this, EVENT_READ) != 0) {
    *error = "no room in the event handler";
    close(fd);
    // bind already created the file, so it is removed again when registration fails.
    unlink(path.c_str());
    return false;
  }
  m_ListenFd = fd;
  m_Path = path;
  return true;
}

int ControlChannel::OnAcceptable(int, void* arg) {
  static_cast<ControlChannel*>(arg)->Accept();
  return 0;
}

void ControlChannel::Accept() {
  int fd = accept4(m_ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // A connection beyond the limit is accepted and closed at once, so its client sees end of file
  // instead of waiting.
  if (static_cast<int>(m_Connections.size()) >= kMaxConnections) {
    close(fd);
    return;
  }
  // A reader that stops reading must not stall the stand-in for long.
  timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  // The Connection is owned by m_Connections and passed as the callback argument, giving
  // OnReadable both the channel and the descriptor.
  Connection* c = new Connection{this, fd, std::string()};
  if (m_pEvents->registerHandler(fd, &ControlChannel::OnReadable, nullptr, c, EVENT_READ) != 0) {
    m_pEvents->removeHandler(fd);
    delete c;
    close(fd);
    return;
  }
  m_Connections[fd] = c;
}

// channel and fd are copied out because CloseConnection deletes c.
int ControlChannel::OnReadable(int, void* arg) {
  Connection* c = static_cast<Connection*>(arg);
  ControlChannel* self = c->channel;
  int fd = c->fd;
  if (!self->ReadFrom(fd)) self->CloseConnection(fd);
  return 0;
}

bool ControlChannel::ReadFrom(int fd) {
  auto it = m_Connections.find(fd);
  if (it == m_Connections.end()) return false;
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  if (n == 0) return false;
  // A would-block or interrupted read keeps the connection; any other error closes it.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  std::string& pending = it->second->pending;
  pending.append(buf, static_cast<size_t>(n));
  size_t nl;
  // Each complete line runs in arrival order with a trailing CR dropped; an unfinished tail stays
  // in pending for the next read.
  while ((nl = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    RunLine(fd, line);
  }
  // Only an unterminated tail longer than kMaxLine ends the connection; complete lines were
  // already taken out above.
  if (pending.size() > kMaxLine) {
    WriteAll(fd, "error line too long\n.\n");
    return false;
  }
  return true;
}

// For example, the reply {".x","ok"} is sent as " .x\nok\n.\n", and an empty reply as ".\n" alone.
void ControlChannel::RunLine(int fd, const std::string& line) {
  std::vector<std::string> reply;
  m_pCommands->Execute(line, &reply);
  std::string out;
  for (const std::string& r : reply) {
    // A line "." would end the reply early; no reply line starts with a dot.
    if (!r.empty() && r[0] == '.') out += ' ';
    out += r;
    out += '\n';
  }
  out += ".\n";
  WriteAll(fd, out);
}

void ControlChannel::CloseConnection(int fd) {
  auto it = m_Connections.find(fd);
  if (it == m_Connections.end()) return;
  // The handler is removed before close so that the event handler no longer watches a number the
  // kernel may hand out again.
  m_pEvents->removeHandler(fd);
  close(fd);
  delete it->second;
  m_Connections.erase(it);
}

void ControlChannel::WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL keeps a vanished reader from raising SIGPIPE. On failure the rest of the reply
    // is dropped, but the connection is not closed here.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // the reader went away or stopped reading for 5 s
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace standin
