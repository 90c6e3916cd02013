// The descriptor event handlers over real pipes and socket pairs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "EventHandler.h"
#include "LoopWaker.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

namespace {

// A pipe whose ends close with the object.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void Fill() const { ASSERT_EQ(write(w, "x", 1), 1); }
  void Drain() const {
    char buf[64];
    int flags = fcntl(r, F_GETFL);
    fcntl(r, F_SETFL, flags | O_NONBLOCK);
    while (read(r, buf, sizeof(buf)) > 0) {
    }
    fcntl(r, F_SETFL, flags);
  }
  void CloseRead() {
    if (r >= 0) close(r);
    r = -1;
  }
  void CloseWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// Counts the records with this text in the process-wide log ring, with their
// category and level.
int CountLogLines(const std::string& text, int category, int level) {
  auto* mgr = static_cast<CVXLOGManagerImp*>(GetLogManager());
  const VXLogHeader* h = mgr->Header();
  const uint8_t* ring = mgr->Ring();
  int n = 0;
  for (int32_t off = 0; off < h->writeOffset && ring[off] != 0; off += ring[off] + 8) {
    std::string t(reinterpret_cast<const char*>(ring + off + 7), ring[off]);
    if (t == text && ring[off + 1] == category && ring[off + 2] == level) ++n;
  }
  return n;
}

class PollHandlerTest : public ::testing::Test {
 public:  // callbacks reach the fixture through their probes
  // One registration's argument: what its callbacks saw, and what they do.
  struct Probe {
    PollHandlerTest* test = nullptr;
    int id = 0;
    int reads = 0;
    int writes = 0;
    bool mutexHeld = true;
    std::function<void(Probe&)> action;
  };

  static int OnRead(int unused, void* arg) {
    Probe* p = static_cast<Probe*>(arg);
    EXPECT_EQ(unused, 0);
    ++p->reads;
    p->test->calls_.push_back(p->id);
    p->mutexHeld = p->mutexHeld && testsupport::IsHeld(p->test->mutex_);
    if (p->action) p->action(*p);
    return 0;
  }
  static int OnWrite(int, void* arg) {
    Probe* p = static_cast<Probe*>(arg);
    ++p->writes;
    p->test->calls_.push_back(-p->id);
    p->mutexHeld = p->mutexHeld && testsupport::IsHeld(p->test->mutex_);
    return 0;
  }
  // Error callbacks show as 100 + the probe's id.
  static int OnError(int, void* arg) {
    Probe* p = static_cast<Probe*>(arg);
    p->test->calls_.push_back(100 + p->id);
    p->mutexHeld = p->mutexHeld && testsupport::IsHeld(p->test->mutex_);
    if (p->action) p->action(*p);
    return 0;
  }

  Probe& NewProbe(int id, std::function<void(Probe&)> action = nullptr) {
    probes_.push_back(std::make_unique<Probe>());
    Probe& p = *probes_.back();
    p.test = this;
    p.id = id;
    p.action = std::move(action);
    return p;
  }
  Pipe& NewPipe() {
    pipes_.push_back(std::make_unique<Pipe>());
    return *pipes_.back();
  }
  // A readable pipe registered for reading with a probe of this id.
  Pipe& ReadablePipe(int id, std::function<void(Probe&)> action = nullptr, int flags = EVENT_READ) {
    Pipe& p = NewPipe();
    p.Fill();
    EXPECT_EQ(h_.registerHandler(p.r, &OnRead, nullptr, &NewProbe(id, std::move(action)), flags), 0);
    return p;
  }
  std::vector<int> TableFds() const {
    std::vector<int> fds;
    for (int i = 0; i < h_.getCount(); ++i) fds.push_back(h_.getEntry(i).fd);
    return fds;
  }
  // No registration, probe, pipe or call left from a case before.
  void StartAfresh() {
    h_.removeAllHandlers();
    probes_.clear();
    pipes_.clear();
    calls_.clear();
  }
  // The entries past the count are free: descriptor 0, no events.
  void ExpectFreeTail() const {
    for (int i = h_.getCount(); i < PollEventHandler::kMaxEntries; ++i) {
      EXPECT_EQ(h_.getEntry(i).fd, 0) << i;
      EXPECT_EQ(h_.getEntry(i).events, 0) << i;
      EXPECT_EQ(h_.isEntryInUse(i), 0) << i;
    }
    for (int i = 0; i < h_.getCount(); ++i) EXPECT_EQ(h_.isEntryInUse(i), 1) << i;
  }

  std::mutex mutex_;
  PollEventHandler h_;
  std::vector<std::unique_ptr<Probe>> probes_;
  std::vector<std::unique_ptr<Pipe>> pipes_;
  std::vector<int> calls_;  // probe ids, negative for write callbacks
};

TEST_F(PollHandlerTest, ReadyDescriptorIsDispatchedUnderTheMutex) {
  Pipe& idle = NewPipe();
  Probe& quiet = NewProbe(1);
  ASSERT_EQ(h_.registerHandler(idle.r, &PollHandlerTest::OnRead, nullptr, &quiet, EVENT_READ), 0);
  Pipe& ready = ReadablePipe(2);

  h_.handleEvents(mutex_, 0);  // a zero wait still dispatches what is ready
  EXPECT_EQ(calls_, (std::vector<int>{2}));
  EXPECT_TRUE(probes_[1]->mutexHeld);
  EXPECT_FALSE(testsupport::IsHeld(mutex_));  // and is given back

  ready.Drain();
  calls_.clear();
  h_.handleEvents(mutex_, 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PollHandlerTest, ReadAndWriteCallbacksFollowTheFlags) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);  // sv[0] is readable and writable
  const struct {
    int flags;
    short events;
    std::vector<int> calls;
  } cases[] = {
      {EVENT_READ, POLLIN, {1}},
      {EVENT_WRITE, POLLOUT, {-1}},
      {EVENT_READ | EVENT_WRITE, POLLIN | POLLOUT, {1, -1}},  // read first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    calls_.clear();
    Probe& p = NewProbe(1);
    // Both callbacks are offered; only the flagged ones are kept.
    ASSERT_EQ(h_.registerHandler(sv[0], &OnRead, &OnWrite, &p, c.flags), 0);
    ASSERT_EQ(h_.getCount(), 1);
    EXPECT_EQ(h_.getEntry(0).events, c.events);
    h_.handleEvents(mutex_, 0);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_TRUE(p.mutexHeld);
    h_.removeHandler(sv[0]);
    EXPECT_EQ(h_.getCount(), 0);
    EXPECT_EQ(h_.findRecord(sv[0]), nullptr);
  }
  close(sv[0]);
  close(sv[1]);
}

TEST_F(PollHandlerTest, RegistrationsThatAreNeverWaitedOn) {
  Pipe& p = NewPipe();
  p.Fill();
  const struct {
    const char* name;
    int fd;
    int flags;
    bool recordFound;  // under its descriptor
  } cases[] = {
      {"descriptor 0", 0, EVENT_READ, true},
      {"descriptor -1", -1, EVENT_READ, true},
      {"negative descriptor", -7, EVENT_READ, true},
      {"no watch flag", p.r, 0, false},
      {"only unknown flags", p.r, 8 | 16, false},
      {"seldom, no watch flag", p.r, EVENT_SELDOM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    EXPECT_EQ(h_.registerHandler(c.fd, &OnRead, &OnWrite, &NewProbe(1), c.flags), 0);
    EXPECT_EQ(h_.getCount(), 0);
    EXPECT_EQ(h_.findRecord(c.fd) != nullptr, c.recordFound);
    h_.handleEvents(mutex_, 0);
    EXPECT_TRUE(calls_.empty());
    h_.removeAllHandlers();
  }
  ExpectFreeTail();
}

TEST_F(PollHandlerTest, NullArgumentPassesTheRecordItself) {
  Pipe& p = NewPipe();
  p.Fill();
  static void* seen;
  seen = nullptr;
  auto cb = [](int, void* arg) {
    seen = arg;
    return 0;
  };
  ASSERT_EQ(h_.registerHandler(p.r, cb, nullptr, nullptr, EVENT_READ), 0);
  h_.handleEvents(mutex_, 0);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen, h_.findRecord(p.r));
  EXPECT_EQ(static_cast<HandlerRecord*>(seen)->m_fd, p.r);
}

TEST_F(PollHandlerTest, TwentyEntriesAndNoMore) {
  const std::string full = "There is no room in fdSet array\n";
  const int logged = CountLogLines(full, kMainCategory, ERROR);
  for (int i = 0; i < PollEventHandler::kMaxEntries; ++i) ReadablePipe(i + 1);
  EXPECT_EQ(h_.getCount(), 20);
  EXPECT_EQ(CountLogLines(full, kMainCategory, ERROR), logged);

  Pipe& extra = NewPipe();
  extra.Fill();
  Probe& late = NewProbe(21);
  EXPECT_EQ(h_.registerHandler(extra.r, &OnRead, nullptr, &late, EVENT_READ), -1);
  EXPECT_EQ(CountLogLines(full, kMainCategory, ERROR), logged + 1);
  EXPECT_EQ(h_.getCount(), 20);
  EXPECT_NE(h_.findRecord(extra.r), nullptr);  // kept, but never waited on

  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(calls_.size(), 20u);
  EXPECT_EQ(late.reads, 0);

  // Removing the last entry frees one place.
  h_.removeHandler(pipes_[19]->r);
  EXPECT_EQ(h_.getCount(), 19);
  ExpectFreeTail();
  Pipe& again = ReadablePipe(22);
  EXPECT_EQ(h_.getCount(), 20);
  EXPECT_EQ(h_.getEntry(19).fd, again.r);
}

TEST_F(PollHandlerTest, RemovalShiftsLaterEntriesDown) {
  const struct {
    const char* name;
    int entries;
    int removeAt;  // -1: a descriptor that is not registered
  } cases[] = {
      {"the third of five", 5, 2},
      {"the first of five", 5, 0},
      {"the last of five", 5, 4},
      {"the last of twenty", 20, 19},
      {"the first of twenty", 20, 0},
      {"one that is not there", 5, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh();
    for (int i = 0; i < c.entries; ++i) ReadablePipe(i + 1);
    std::vector<int> fds = TableFds();
    std::vector<int> ids;
    for (int i = 1; i <= c.entries; ++i) ids.push_back(i);

    if (c.removeAt >= 0) {
      h_.removeHandler(fds[c.removeAt]);
      EXPECT_EQ(h_.findRecord(fds[c.removeAt]), nullptr);
      fds.erase(fds.begin() + c.removeAt);
      ids.erase(ids.begin() + c.removeAt);
    } else {
      Pipe& other = NewPipe();
      h_.removeHandler(other.r);
      h_.removeHandler(0);
      h_.removeHandler(-1);
    }
    EXPECT_EQ(TableFds(), fds);
    EXPECT_EQ(h_.getCount(), static_cast<int>(fds.size()));
    ExpectFreeTail();
    for (int i = 0; i < h_.getCount(); ++i) EXPECT_EQ(h_.getEntry(i).events, POLLIN);

    h_.handleEvents(mutex_, 0);
    EXPECT_EQ(calls_, ids);  // table order; the removed one is not called
  }
}

TEST_F(PollHandlerTest, SeldomReadyEntriesAreWaitedOnLast) {
  const int seldom = EVENT_READ | EVENT_SELDOM;
  const int s1 = ReadablePipe(1, nullptr, seldom).r;
  const int a = ReadablePipe(2).r;
  const int b = ReadablePipe(3).r;
  const int s2 = ReadablePipe(4, nullptr, seldom).r;
  const int c = ReadablePipe(5).r;
  EXPECT_EQ(TableFds(), (std::vector<int>{a, b, c, s1, s2}));
  ExpectFreeTail();
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(calls_, (std::vector<int>{2, 3, 5, 1, 4}));  // table order, each once

  // Removal keeps the order; a later registration still goes in front.
  h_.removeHandler(b);
  h_.removeHandler(s1);
  const int d = ReadablePipe(6).r;
  EXPECT_EQ(TableFds(), (std::vector<int>{a, c, d, s2}));
  ExpectFreeTail();
  calls_.clear();
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(calls_, (std::vector<int>{2, 5, 6, 4}));
}

TEST_F(PollHandlerTest, AnEntryReadyWhenTheFirstWasNotTakesTheFirstPlace) {
  struct Case {
    const char* name;
    int entries;             // ids 1..entries in registration order
    std::vector<int> ready;  // ids of the readable ones
    int seldom;              // id registered with EVENT_SELDOM, or 0
    bool registerDuringDispatch;
    std::vector<int> order;  // ids in table order after one wake
  };
  const Case cases[] = {
      {"the second ready", 2, {2}, 0, false, {2, 1}},
      {"both ready", 2, {1, 2}, 0, false, {1, 2}},
      {"nothing ready", 2, {}, 0, false, {1, 2}},
      {"the third of three ready", 3, {3}, 0, false, {3, 2, 1}},
      {"the second and the third ready", 3, {2, 3}, 0, false, {2, 1, 3}},
      {"only the seldom-ready one ready", 3, {3}, 3, false, {1, 2, 3}},
      {"a callback registers a descriptor", 2, {2}, 0, true, {1, 2, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh();
    auto ready = [&c](int id) { return std::find(c.ready.begin(), c.ready.end(), id) != c.ready.end(); };
    std::map<int, int> idOfFd;
    for (int id = 1; id <= c.entries; ++id) {
      Pipe& p = NewPipe();
      if (ready(id)) p.Fill();
      std::function<void(Probe&)> action;
      if (c.registerDuringDispatch)
        action = [&idOfFd](Probe& self) {
          if (self.reads == 1) idOfFd[self.test->ReadablePipe(9).r] = 9;
        };
      const int flags = id == c.seldom ? EVENT_READ | EVENT_SELDOM : EVENT_READ;
      ASSERT_EQ(h_.registerHandler(p.r, &OnRead, nullptr, &NewProbe(id, action), flags), 0);
      idOfFd[p.r] = id;
    }
    h_.handleEvents(mutex_, 0);
    EXPECT_EQ(calls_, c.ready);  // each ready one once, in the order before the wake
    std::vector<int> order;
    for (int fd : TableFds()) order.push_back(idOfFd[fd]);
    EXPECT_EQ(order, c.order);
    ExpectFreeTail();

    // Each entry's dispatch moved with it: the same callbacks, in table order.
    std::vector<int> again;
    for (int id : order)
      if (id == 9 || ready(id)) again.push_back(id);
    calls_.clear();
    h_.handleEvents(mutex_, 0);
    EXPECT_EQ(calls_, again);
  }
}

TEST_F(PollHandlerTest, LoopWakerIsWaitedOnAfterLaterRegistrations) {
  int woken = 0;
  LoopWaker waker(
      &h_,
      [](int, void* count) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &woken);
  ASSERT_TRUE(waker.IsOpen());
  Pipe& idle = NewPipe();
  ASSERT_EQ(h_.registerHandler(idle.r, &OnRead, nullptr, &NewProbe(1), EVENT_READ), 0);
  ASSERT_EQ(h_.getCount(), 2);
  EXPECT_EQ(h_.getEntry(0).fd, idle.r);

  waker.Wake();
  waker.Wake();  // two calls before the loop looks are one
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(woken, 1);
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PollHandlerTest, DescriptorRegisteredTwice) {
  Pipe& p = NewPipe();
  p.Fill();
  Probe& first = NewProbe(1);
  Probe& second = NewProbe(2);
  ASSERT_EQ(h_.registerHandler(p.r, &OnRead, nullptr, &first, EVENT_READ), 0);
  ASSERT_EQ(h_.registerHandler(p.r, &OnRead, nullptr, &second, EVENT_READ), 0);
  EXPECT_EQ(h_.getCount(), 2);
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(calls_, (std::vector<int>{1, 1}));  // the first record, once per entry

  h_.removeHandler(p.r);  // one record and one entry
  EXPECT_EQ(h_.getCount(), 1);
  EXPECT_EQ(h_.findRecord(p.r)->m_arg, &second);
  calls_.clear();
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(calls_, (std::vector<int>{2}));
}

// A datagram socket connected to a port of 127.0.0.1 where nobody listens,
// after one send: the refusal that came back is its pending error.
int RefusedSocket() {
  const int closed = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  close(closed);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || send(fd, "x", 1, 0) != 1) return -1;
  pollfd p{fd, 0, 0};
  poll(&p, 1, 10000);  // the refusal comes back at once
  return fd;
}

// An error or a hang-up with nothing left to read would make every wait
// return at once. Each case registers one descriptor in that state and
// names what the first wait calls and whether the descriptor stays waited on.
TEST_F(PollHandlerTest, ErrorOrHangUpGoesToTheErrorCallbackOrOutOfTheWait) {
  enum Kind { kHungUpPipe, kClosedPipe, kRefusedSocket };
  struct Case {
    const char* name;
    Kind kind;
    bool errorCallback;  // which removes its registration and closes the pipe
    short revents;
    std::vector<int> calls;
    int countAfter;
    bool dropLogged;
  };
  const Case cases[] = {
      {"hang-up with an error callback: the callback ends it", kHungUpPipe, true, POLLHUP, {101}, 0, false},
      {"hang-up without one: out of the wait", kHungUpPipe, false, POLLHUP, {}, 0, true},
      {"invalid descriptor without one: out of the wait", kClosedPipe, false, POLLNVAL, {}, 0, true},
      {"socket error without one: read, which ends it", kRefusedSocket, false, POLLERR, {}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh();
    Pipe& pipe = NewPipe();
    pipe.CloseWrite();
    const int fd = c.kind == kRefusedSocket ? RefusedSocket() : pipe.r;
    ASSERT_GE(fd, 0);
    Probe& probe = NewProbe(1, [](Probe& self) {
      Pipe& mine = *self.test->pipes_[0];
      self.test->h_.removeHandler(mine.r);
      mine.CloseRead();
    });
    ASSERT_EQ(h_.registerHandler(fd, &OnRead, &OnWrite, &probe, EVENT_READ), 0);
    if (c.errorCallback) ASSERT_EQ(h_.setErrorCallback(fd, &OnError), 0);
    if (c.kind == kClosedPipe) pipe.CloseRead();  // nothing is opened meanwhile: the number stays unused
    // What the wait will see.
    pollfd seen{fd, POLLIN, 0};
    ASSERT_EQ(poll(&seen, 1, 0), 1);
    ASSERT_EQ(seen.revents, c.revents);
    char line[96];
    snprintf(line, sizeof(line), "poll reported events 0x%x on descriptor %d, no longer waited on\n",
             static_cast<unsigned>(c.revents), fd);
    const int logged = CountLogLines(line, kMainCategory, ERROR);

    h_.handleEvents(mutex_, 0);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(h_.getCount(), c.countAfter);
    EXPECT_EQ(CountLogLines(line, kMainCategory, ERROR), logged + (c.dropLogged ? 1 : 0));
    ExpectFreeTail();
    // The next wait waits: nothing reports at once any more.
    calls_.clear();
    h_.handleEvents(mutex_, 0);
    EXPECT_TRUE(calls_.empty());
    // A registration the handler stopped waiting on is still its owner's.
    if (!c.errorCallback) {
      EXPECT_NE(h_.findRecord(fd), nullptr);
      h_.removeHandler(fd);
      EXPECT_EQ(h_.findRecord(fd), nullptr);
      EXPECT_EQ(h_.getCount(), 0);
    }
    if (c.kind == kRefusedSocket) close(fd);
  }
  EXPECT_EQ(h_.setErrorCallback(12345, &OnError), -1);
}

// A descriptor taken out of the wait moves the later entries down, in the
// middle of the dispatch: each of them still calls its own registration.
TEST_F(PollHandlerTest, EntriesAfterOneTakenOutOfTheWaitKeepTheirCallbacks) {
  const struct {
    const char* name;
    int hungUpAt;  // among four registrations; the other three are readable
    std::vector<int> first;
    std::vector<int> second;
  } cases[] = {
      // The entry moved into the place just handled waits for the next round.
      {"the first", 0, {3, 4}, {2, 3, 4}},
      {"a middle one", 1, {1, 4}, {1, 3, 4}},
      {"the last", 3, {1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh();
    for (int id = 1; id <= 4; ++id) {
      if (id - 1 != c.hungUpAt) {
        ReadablePipe(id);
        continue;
      }
      Pipe& hungUp = NewPipe();
      hungUp.CloseWrite();  // no error callback: out of the wait
      ASSERT_EQ(h_.registerHandler(hungUp.r, &OnRead, nullptr, &NewProbe(id), EVENT_READ), 0);
    }
    h_.handleEvents(mutex_, 0);
    EXPECT_EQ(calls_, c.first);
    EXPECT_EQ(h_.getCount(), 3);
    ExpectFreeTail();
    calls_.clear();
    h_.handleEvents(mutex_, 0);
    EXPECT_EQ(calls_, c.second);
  }
}

TEST_F(PollHandlerTest, WhatIsLeftToReadIsReadBeforeAHangUp) {
  // A socket pair whose peer is gone but left data: readable as usual.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  close(sv[1]);
  ASSERT_EQ(h_.registerHandler(sv[0], &OnRead, nullptr, &NewProbe(3), EVENT_READ), 0);
  ASSERT_EQ(h_.setErrorCallback(sv[0], &OnError), 0);
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(calls_, (std::vector<int>{3}));
  EXPECT_EQ(h_.getCount(), 1);
  h_.removeHandler(sv[0]);
  close(sv[0]);
}

// Callbacks that change the registrations while the dispatch runs. Each case
// names what must have been called after one and after two dispatches.
TEST_F(PollHandlerTest, CallbacksMayChangeRegistrationsDuringDispatch) {
  struct Case {
    const char* name;
    std::function<void(PollHandlerTest&)> arm;
    std::vector<int> first;
    std::vector<int> second;
  };
  // Every pipe armed here is readable; ids 1, 2, 3 in table order.
  const Case cases[] = {
      {"a callback removes its own registration and closes it",
       [](PollHandlerTest& t) {
         t.ReadablePipe(1, [](Probe& self) {
           Pipe& mine = *self.test->pipes_[0];
           self.test->h_.removeHandler(mine.r);
           mine.CloseRead();
         });
         t.ReadablePipe(2);
         t.ReadablePipe(3);
       },
       // 2 moved into the place just handled and waits for the next round
       {1, 3},
       {2, 3}},
      {"a callback removes a later ready registration",
       [](PollHandlerTest& t) {
         t.ReadablePipe(1, [](Probe& self) { self.test->h_.removeHandler(self.test->pipes_[1]->r); });
         t.ReadablePipe(2);
         t.ReadablePipe(3);
       },
       {1, 3},
       {1, 3}},
      {"a callback removes an earlier registration",
       [](PollHandlerTest& t) {
         t.ReadablePipe(1);
         t.ReadablePipe(2, [](Probe& self) {
           if (self.reads == 1) self.test->h_.removeHandler(self.test->pipes_[0]->r);
         });
         t.ReadablePipe(3);
       },
       {1, 2},
       {2, 3}},
      {"a callback removes every registration",
       [](PollHandlerTest& t) {
         t.ReadablePipe(1, [](Probe& self) { self.test->h_.removeAllHandlers(); });
         t.ReadablePipe(2);
         t.ReadablePipe(3);
       },
       {1},
       {}},
      {"a callback replaces itself with a new ready descriptor",
       [](PollHandlerTest& t) {
         t.ReadablePipe(1, [](Probe& self) {
           PollHandlerTest& f = *self.test;
           f.h_.removeHandler(f.pipes_[0]->r);
           f.pipes_[0]->CloseRead();  // its number is free for the next pipe
           f.ReadablePipe(4);
         });
         t.ReadablePipe(2);
       },
       {1},  // 2 moved down; 4 was not polled yet
       {2, 4}},
      {"a callback registers another descriptor",
       [](PollHandlerTest& t) {
         t.ReadablePipe(1, [](Probe& self) {
           if (self.reads == 1) self.test->ReadablePipe(4);
         });
       },
       {1},
       {1, 4}},
      {"a callback replaces a later ready registration with one under the same number",
       [](PollHandlerTest& t) {
         t.ReadablePipe(1, [](Probe& self) {
           if (self.reads != 1) return;
           PollHandlerTest& f = *self.test;
           const int old = f.pipes_[1]->r;
           f.h_.removeHandler(old);
           f.pipes_[1]->CloseRead();
           // The new entry takes the old one's place and number.
           EXPECT_EQ(f.ReadablePipe(4).r, old);
           EXPECT_EQ(f.TableFds(), (std::vector<int>{f.pipes_[0]->r, old}));
         });
         t.ReadablePipe(2);
       },
       {1},  // the entry in 2's place was not polled yet
       {1, 4}},
      {"a callback removes one registration of a twice-registered descriptor and adds another",
       [](PollHandlerTest& t) {
         t.ReadablePipe(1, [](Probe& self) {
           if (self.reads != 1) return;
           PollHandlerTest& f = *self.test;
           const int twice = f.pipes_[1]->r;
           f.h_.removeHandler(twice);  // the record of 2
           EXPECT_EQ(f.h_.registerHandler(twice, &OnRead, nullptr, &f.NewProbe(4), EVENT_READ), 0);
         });
         Pipe& p = t.ReadablePipe(2);
         EXPECT_EQ(t.h_.registerHandler(p.r, &OnRead, nullptr, &t.NewProbe(3), EVENT_READ), 0);
       },
       // Every entry of the descriptor calls its first record: 3 now, never 4.
       {1, 3},
       {1, 3, 3}},
      {"a seldom-ready entry's callback registers a descriptor, which goes in front of it",
       [](PollHandlerTest& t) {
         t.ReadablePipe(1);
         t.ReadablePipe(
             2, [](Probe& self) {
               if (self.reads == 1) self.test->ReadablePipe(4);
             },
             EVENT_READ | EVENT_SELDOM);
       },
       // 2 moved up past the place just handled: not dispatched twice
       {1, 2},
       {1, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh();
    c.arm(*this);
    h_.handleEvents(mutex_, 0);
    EXPECT_EQ(calls_, c.first);
    calls_.clear();
    h_.handleEvents(mutex_, 0);
    EXPECT_EQ(calls_, c.second);
    ExpectFreeTail();
  }
}

TEST_F(PollHandlerTest, FailedWaitIsLoggedAndDispatchesNothing) {
  // poll refuses more descriptors than the process may open.
  for (int i = 0; i < 6; ++i) ReadablePipe(i + 1);
  const std::string text = std::string("poll error(errno:") + strerror(EINVAL) + ")\n";
  const int logged = CountLogLines(text, kMainCategory, ERROR);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 3;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  h_.handleEvents(mutex_, 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(CountLogLines(text, kMainCategory, ERROR), logged + 1);
  EXPECT_FALSE(testsupport::IsHeld(mutex_));
  h_.handleEvents(mutex_, 0);  // and the next wait works again
  EXPECT_EQ(calls_.size(), 6u);
}

// The kernel's record of what a thread is blocked in: the number of the system
// call, or nothing readable while it runs.
long BlockedSyscall(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(f >> nr)) return -1;
  return nr;
}

struct WaitCase {
  const char* name;
  std::function<EventHandler*()> make;
  std::vector<long> waitSyscalls;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class HandlerWaitTest : public ::testing::TestWithParam<WaitCase> {};

// While the handler waits, another thread takes the mutex at once: it is
// blocked in the wait itself, and the mutex is free. The callback then runs
// with the mutex held.
TEST_P(HandlerWaitTest, WaitRunsWithoutTheMutex) {
  const pid_t loopTid = static_cast<pid_t>(syscall(SYS_gettid));
  if (!std::ifstream("/proc/self/task/" + std::to_string(loopTid) + "/syscall"))
    GTEST_SKIP() << "this kernel shows no /proc/<tid>/syscall";
  const std::vector<long> waitSyscalls = GetParam().waitSyscalls;

  std::unique_ptr<EventHandler> h(GetParam().make());
  std::mutex mutex;
  Pipe p;
  struct Seen {
    std::mutex* mutex;
    int calls = 0;
    bool held = false;
  } seen{&mutex};
  auto cb = [](int, void* arg) {
    Seen* s = static_cast<Seen*>(arg);
    ++s->calls;
    s->held = testsupport::IsHeld(*s->mutex);
    return 0;
  };
  ASSERT_EQ(h->registerHandler(p.r, cb, nullptr, &seen, EVENT_READ), 0);

  std::atomic<bool> sawWait{false};
  std::atomic<bool> tookMutex{false};
  std::thread other([&] {
    // A watchdog bound only; the test never waits for time to pass.
    const auto giveUp = testsupport::DeadlineAfterMs(20000);
    while (std::chrono::steady_clock::now() < giveUp) {
      long nr = BlockedSyscall(loopTid);
      bool waiting = false;
      for (long w : waitSyscalls) waiting = waiting || nr == w;
      if (waiting) {
        sawWait = true;
        break;
      }
      std::this_thread::yield();
    }
    if (mutex.try_lock()) {
      tookMutex = true;
      p.Fill();  // ends the wait while the mutex is held here
      mutex.unlock();
    } else {
      p.Fill();
    }
  });
  h->handleEvents(mutex, 30000);
  other.join();

  EXPECT_TRUE(sawWait);
  EXPECT_TRUE(tookMutex);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_TRUE(seen.held);
  EXPECT_TRUE(mutex.try_lock());  // given back after the dispatch
  mutex.unlock();
}

// As every wait ends, whether a descriptor is ready or the time is up, the
// wait-ended hook runs: before the callbacks, without the mutex.
TEST_P(HandlerWaitTest, TheWaitEndedHookRunsAsEveryWaitEndsBeforeTheCallbacks) {
  std::unique_ptr<EventHandler> h(GetParam().make());
  std::mutex mutex;
  Pipe p;
  struct Seen {
    std::mutex* mutex;
    std::string order;  // 'H' the hook, 'C' the callback
    bool heldInHook = false;
  } seen{&mutex, "", false};
  ASSERT_EQ(h->registerHandler(
                p.r,
                [](int, void* arg) {
                  static_cast<Seen*>(arg)->order += 'C';
                  return 0;
                },
                nullptr, &seen, EVENT_READ),
            0);
  h->setWaitEndedHook(
      [](void* arg) {
        Seen* s = static_cast<Seen*>(arg);
        s->order += 'H';
        s->heldInHook = s->heldInHook || testsupport::IsHeld(*s->mutex);
      },
      &seen);

  struct Case {
    const char* what;
    bool ready;
    std::string order;
  };
  const Case cases[] = {{"a descriptor ready", true, "HC"}, {"the time up", false, "H"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.order.clear();
    if (c.ready) p.Fill();
    h->handleEvents(mutex, c.ready ? 30000 : 1);
    p.Drain();
    EXPECT_EQ(seen.order, c.order);
  }
  EXPECT_FALSE(seen.heldInHook);
}

std::vector<long> PollSyscalls() {
  std::vector<long> v;
#ifdef SYS_poll
  v.push_back(SYS_poll);
#endif
#ifdef SYS_ppoll
  v.push_back(SYS_ppoll);
#endif
  return v;
}
std::vector<long> SelectSyscalls() {
  std::vector<long> v;
#ifdef SYS_select
  v.push_back(SYS_select);
#endif
#ifdef SYS_pselect6
  v.push_back(SYS_pselect6);
#endif
  return v;
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerWaitTest,
                         ::testing::Values(WaitCase{"Poll", [] { return new PollEventHandler(); }, PollSyscalls()},
                                           WaitCase{"Select", [] { return new SelectEventHandler(); },
                                                    SelectSyscalls()}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- select variant

class SelectHandlerTest : public ::testing::Test {
 public:
  static int OnRead(int, void* arg) {
    auto* calls = static_cast<std::vector<int>*>(arg);
    calls->push_back(static_cast<int>(calls->size()));
    return 0;
  }
  std::mutex mutex_;
  SelectEventHandler h_;
};

TEST_F(SelectHandlerTest, DispatchesReadyRecordsInListOrder) {
  Pipe a, b, idle;
  a.Fill();
  b.Fill();
  std::vector<int> order;
  struct Tag {
    std::vector<int>* order;
    int id;
  } ta{&order, 1}, tb{&order, 2}, ti{&order, 3}, tw{&order, 4};
  auto read = [](int, void* arg) {
    Tag* t = static_cast<Tag*>(arg);
    t->order->push_back(t->id);
    return 0;
  };
  auto write = [](int, void* arg) {
    Tag* t = static_cast<Tag*>(arg);
    t->order->push_back(-t->id);
    return 0;
  };
  ASSERT_EQ(h_.registerHandler(b.r, read, write, &tb, EVENT_READ), 0);
  ASSERT_EQ(h_.registerHandler(idle.r, read, write, &ti, EVENT_READ), 0);
  ASSERT_EQ(h_.registerHandler(a.r, read, write, &ta, EVENT_READ), 0);
  ASSERT_EQ(h_.registerHandler(a.w, read, write, &tw, EVENT_READ | EVENT_WRITE), 0);
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(order, (std::vector<int>{2, 1, -4}));

  // A record without a watch flag is accepted and never called.
  EXPECT_EQ(h_.registerHandler(b.r, read, write, &tb, 0), 0);
  h_.removeHandler(b.r);
  order.clear();
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(order, (std::vector<int>{1, -4}));
  h_.removeAllHandlers();
  order.clear();
  h_.handleEvents(mutex_, 0);
  EXPECT_TRUE(order.empty());
}

TEST_F(SelectHandlerTest, DescriptorsOutsideTheSetAreRefused) {
  std::vector<int> calls;
  const int cases[] = {-1, -5, FD_SETSIZE, FD_SETSIZE + 100};
  for (int fd : cases) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(h_.registerHandler(fd, &OnRead, nullptr, &calls, EVENT_READ), -1);
    EXPECT_EQ(h_.registerHandler(fd, &OnRead, nullptr, &calls, EVENT_WRITE), -1);
    EXPECT_EQ(h_.findRecord(fd), nullptr);
  }
  EXPECT_EQ(h_.registerHandler(-1, &OnRead, nullptr, &calls, 0), 0);  // unfilled record
}

TEST_F(SelectHandlerTest, DescriptorRegisteredTwiceStaysWatchedUntilItsLastRecordGoes) {
  Pipe p;
  p.Fill();
  std::vector<int> calls;
  ASSERT_EQ(h_.registerHandler(p.r, &OnRead, nullptr, &calls, EVENT_READ), 0);
  ASSERT_EQ(h_.registerHandler(p.r, &OnRead, nullptr, &calls, EVENT_READ), 0);
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(calls.size(), 2u);
  h_.removeHandler(p.r);
  calls.clear();
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(calls.size(), 1u);
  h_.removeHandler(p.r);
  calls.clear();
  h_.handleEvents(mutex_, 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(SelectHandlerTest, CallbacksMayRemoveAndAddRecordsDuringDispatch) {
  Pipe a, b, c, added;
  a.Fill();
  b.Fill();
  c.Fill();
  added.Fill();
  struct Ctx {
    SelectEventHandler* h;
    Pipe* b;
    Pipe* added;
    bool changed;
    std::vector<int> calls;
  } ctx{&h_, &b, &added, false, {}};
  auto first = [](int, void* arg) {
    Ctx* x = static_cast<Ctx*>(arg);
    x->calls.push_back(1);
    if (!x->changed) {
      x->changed = true;
      x->h->removeHandler(x->b->r);  // a later ready record goes
      x->h->registerHandler(x->added->r, [](int, void* a2) {
        static_cast<Ctx*>(a2)->calls.push_back(4);
        return 0;
      }, nullptr, x, EVENT_READ);
    }
    return 0;
  };
  auto other = [](int, void* arg) {
    Ctx* x = static_cast<Ctx*>(arg);
    x->calls.push_back(2);
    return 0;
  };
  auto self = [](int, void* arg) {
    Ctx* x = static_cast<Ctx*>(arg);
    x->calls.push_back(3);
    x->h->removeHandler(-1);
    return 0;
  };
  ASSERT_EQ(h_.registerHandler(a.r, first, nullptr, &ctx, EVENT_READ), 0);
  ASSERT_EQ(h_.registerHandler(b.r, other, nullptr, &ctx, EVENT_READ), 0);
  ASSERT_EQ(h_.registerHandler(c.r, self, nullptr, &ctx, EVENT_READ), 0);
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(ctx.calls, (std::vector<int>{1, 3}));  // the new record waits for a wait
  ctx.calls.clear();
  h_.handleEvents(mutex_, 0);
  EXPECT_EQ(ctx.calls, (std::vector<int>{1, 3, 4}));
}

TEST(EventHandlerLifetime, DestructionDeletesEveryRecord) {
  // The leak checker watches the records of both variants.
  Pipe p;
  int unused = 0;
  auto cb = [](int, void*) { return 0; };
  {
    PollEventHandler h;
    h.registerHandler(p.r, cb, nullptr, &unused, EVENT_READ);
    h.registerHandler(p.w, cb, cb, nullptr, EVENT_WRITE);
    h.registerHandler(0, cb, nullptr, nullptr, 0);
  }
  {
    SelectEventHandler h;
    h.registerHandler(p.r, cb, nullptr, &unused, EVENT_READ);
    h.registerHandler(p.w, cb, cb, nullptr, EVENT_WRITE | EVENT_READ);
  }
  std::unique_ptr<EventHandler> base(new PollEventHandler());
  base->registerHandler(p.r, cb, nullptr, nullptr, EVENT_READ);
  EXPECT_NE(base->findRecord(p.r), nullptr);
}

}  // namespace
