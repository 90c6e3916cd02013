// Test tooling, not part of the product: meshwave-index-standin, the index
// server that the end-to-end tests and the README's demo run in place of a
// real one.
//
// It listens on TCP, reads one request per connection (up to the blank line
// that ends the client's request, the peer's close, kMaxRequest bytes or
// kRequestTimeoutMs), records the request byte for byte, answers and closes:
//
//   normal  "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + the body
//           configured for the request's group_name (the default body for a
//           group without one);
//   raw     the configured bytes exactly as they are (status line and
//           headers included, or not);
//   silent  nothing: the connection is closed without an answer.
//
// Control commands (one per line; reply lines, then "."; see ControlChannel.h):
//   ping                   "ok"
//   body GROUP TEXT        body for GROUP (TEXT decoded, see EscapedText.h;
//                          may be empty)
//   default TEXT           body for groups without one (start: "x;02;")
//   userbody GROUP USER TEXT  body for that user of GROUP (before the group's),
//                          so that clients of one group get different servers
//   raw TEXT               answer every request with the decoded TEXT
//   silent                 answer no request
//   normal                 answer with the bodies again
//   events                 the requests recorded, one per line:
//                          "<n> <ms> request <peer ip:port> <mode> <bytes>"
//                          with the bytes escaped
//   clear                  forget the recorded requests
// Unknown or malformed commands answer "error ...".
//
// One thread: the event loop of main(); every callback runs on it.
#ifndef MESHWAVE_STANDIN_INDEXSTANDIN_H
#define MESHWAVE_STANDIN_INDEXSTANDIN_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ControlChannel.h"
#include "EventHandler.h"
#include "EventLog.h"

namespace standin {

class IndexStandin : public IControlCommands {
 public:
  static constexpr size_t kMaxRequest = 16384;
  static constexpr int64_t kRequestTimeoutMs = 5000;
  static constexpr int kMaxOpenRequests = 8;

  IndexStandin();
  ~IndexStandin() override;

  // Listens on ip:port and opens the control channel. False with `error`.
  bool Start(const std::string& ip, uint16_t port, const std::string& controlPath, std::string* error);
  // One pass of the loop: waits up to 100 ms for descriptors, then closes
  // requests that took too long.
  void RunOnce();

  void Execute(const std::string& line, std::vector<std::string>* reply) override;
  // The port listened on (the one the system chose when 0 was asked for).
  uint16_t Port() const { return m_Port; }

 private:
  enum class Mode { Normal, Raw, Silent };
  struct Request {
    IndexStandin* owner;
    int fd;
    std::string peer;  // "ip:port"
    std::string bytes;
    int64_t startMs;
  };

  static int OnAcceptable(int, void* arg);
  static int OnReadable(int, void* arg);
  void Accept();
  void Read(Request* r);
  static bool IsComplete(const std::string& bytes);
  // Records the request, answers it as the mode says and closes it.
  void Finish(Request* r);
  void Close(Request* r);
  std::string ReplyFor(const std::string& request) const;
  // The value of a query parameter of the request line ("" when absent).
  static std::string QueryValue(const std::string& request, const char* name);
  static std::string GroupOf(const std::string& request) { return QueryValue(request, "group_name"); }
  static const char* ModeName(Mode m);

  PollEventHandler m_Events;
  std::mutex m_LoopMutex;  // the event handler's wait/dispatch mutex; nothing else takes it
  std::unique_ptr<ControlChannel> m_Control;
  int m_ListenFd = -1;
  uint16_t m_Port = 0;
  std::map<int, Request*> m_Open;  // owned
  Mode m_Mode = Mode::Normal;
  std::string m_RawReply;
  std::string m_DefaultBody = "x;02;";
  std::map<std::string, std::string> m_Bodies;  // group -> body
  std::map<std::pair<std::string, std::string>, std::string> m_UserBodies;  // (group, user) -> body
  EventLog m_Log;
};

}  // namespace standin

#endif  // MESHWAVE_STANDIN_INDEXSTANDIN_H
