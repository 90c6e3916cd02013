// Test tooling, not part of the product: the control channel of the
// stand-in servers (meshwave-index-standin, meshwave-relay-standin).
//
// A UNIX stream socket at a path. A client sends one command per line
// (LF-terminated, at most kMaxLine bytes); every command gets its reply as
// zero or more lines followed by a line holding a single ".". A reply line
// never begins with "." (so a line "." always ends the reply); the commands
// themselves escape the bytes they show (EscapedText.h). Connections stay
// open for as many commands as the client likes.
//
// The channel registers its descriptors with the stand-in's EventHandler and
// runs its commands from the handler's callbacks, on the stand-in's one loop
// thread. The owner keeps the channel alive while the handler may call it.
#ifndef MESHWAVE_STANDIN_CONTROLCHANNEL_H
#define MESHWAVE_STANDIN_CONTROLCHANNEL_H

#include <map>
#include <string>
#include <vector>

class EventHandler;

namespace standin {

// What a stand-in answers on its control channel.
class IControlCommands {
 public:
  virtual ~IControlCommands() {}
  // Runs one command line (without its LF) and appends the reply lines.
  virtual void Execute(const std::string& line, std::vector<std::string>* reply) = 0;
};

// Splits "word rest" at the first run of spaces: `word` gets the first word,
// `rest` everything after the spaces that follow it.
void SplitFirstWord(const std::string& line, std::string* word, std::string* rest);

class ControlChannel {
 public:
  static constexpr size_t kMaxLine = 65536;
  static constexpr int kMaxConnections = 8;

  ControlChannel(EventHandler* events, IControlCommands* commands);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Binds and listens at `path` (a stale socket file there is replaced).
  // False, with `error` set, when that fails.
  bool Open(const std::string& path, std::string* error);

 private:
  static int OnAcceptable(int, void* arg);
  static int OnReadable(int, void* arg);
  void Accept();
  // Reads what arrived on `fd` and runs its complete lines; false when the
  // connection is finished.
  bool ReadFrom(int fd);
  void RunLine(int fd, const std::string& line);
  void CloseConnection(int fd);
  static void WriteAll(int fd, const std::string& data);

  struct Connection {
    ControlChannel* channel;
    int fd;
    std::string pending;  // bytes of an unfinished line
  };

  EventHandler* m_pEvents;
  IControlCommands* m_pCommands;
  int m_ListenFd = -1;
  std::string m_Path;
  std::map<int, Connection*> m_Connections;  // owned
};

}  // namespace standin

#endif  // MESHWAVE_STANDIN_CONTROLCHANNEL_H
