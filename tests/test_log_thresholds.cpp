// The log thresholds in the header of the program's shared segment, written
// by another process while the program runs: whatever writes that header
// changes what the program logs, from the wake that ends the loop's wait on,
// and a busy loop within a tenth of a second.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LogGateSchedule.h"
#include "MessageSockFixture.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::LoggedRecord;

const std::string kProgram = testsupport::BuiltProgram("console/meshwave");
// Written by the loop at TRACE in every pass.
const std::string kPassLine = "------run_event_once_1 ReTransDataPacket\n";

// The program's log segment, attached read-write by this process: another
// process than the one that logs, as a viewer or an operator's tool is. This
// test process never logs itself, so the segment is the program's alone.
class OutsideWriter {
 public:
  ~OutsideWriter() {
    if (header_ != nullptr) shmdt(header_);
  }

  // True once the program has made its segment and registered `category`.
  bool Attach(const char* category) {
    if (header_ == nullptr) {
      const int id = shmget(ftok(VXLog::kKeyFile, 0), 0, 0);
      if (id == -1) return false;
      void* at = shmat(id, nullptr, 0);
      if (at == reinterpret_cast<void*>(-1)) return false;
      header_ = static_cast<VXLogHeader*>(at);
    }
    if (Read(header_->magic) != VXLog::kMagic) return false;
    for (int i = 0; i < Read(header_->count); ++i)
      if (std::string(header_->slots[i].name, strnlen(header_->slots[i].name, VXLog::kNameMax)) == category)
        return true;
    return false;
  }

  // The threshold of every registered category, as a tool would set it.
  void SetEveryLevel(uint8_t level) {
    for (int i = 0; i < Read(header_->count); ++i) Write(header_->slots[i].level, level);
  }

  int32_t WriteOffset() const { return Read(header_->writeOffset); }

  std::vector<LoggedRecord> RecordsSince(int32_t from) const {
    const uint8_t* ring = reinterpret_cast<const uint8_t*>(header_) + VXLog::kHeaderSize;
    return testsupport::RingRecords(ring, static_cast<int32_t>(header_->ringSize), from, WriteOffset());
  }

 private:
  // The program writes the header while this process reads it.
  template <class T>
  static T Read(const T& field) {
    return *static_cast<const volatile T*>(&field);
  }
  template <class T>
  static void Write(T& field, T value) {
    *static_cast<volatile T*>(&field) = value;
  }

  VXLogHeader* header_ = nullptr;
};

int CountAt(const std::vector<LoggedRecord>& records, int level, const std::string& text = "") {
  int n = 0;
  for (const LoggedRecord& r : records) n += r.level == level && (text.empty() || r.text == text);
  return n;
}

int CountBelow(const std::vector<LoggedRecord>& records, int level) {
  int n = 0;
  for (const LoggedRecord& r : records) n += r.level < level;
  return n;
}

// Polls `done` every 20 ms until it holds or `ms` (scaled) have passed.
template <class Condition>
bool WaitUntil(int ms, Condition done) {
  const auto deadline = testsupport::DeadlineAfterMs(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Datagrams that the program refuses, each with a log line below FATAL when
// its thresholds allow one.
void SendRefusedDatagrams(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const std::vector<std::string> refused = {std::string("STUN;000000001;R;Hello;usr;\0", 28), "STUN;", "nonsense"};
  for (const std::string& d : refused)
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  close(fd);
}

// The program on a free port, its segment attached from this process.
class LogThresholds : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_NETWORK();
    port_ = testsupport::FreeUdpPort();
    ASSERT_NE(port_, 0);
    const std::string conf = dir_.write("stun_client.conf", "LocalPortOffset=" + std::to_string(port_ - 19800) +
                                                                "\ngroupname=grp\nusername=usr\npasswd=x\nbase_dir=" +
                                                                dir_.path() + "\n");
    ASSERT_TRUE(program_.Start({kProgram, "-f", conf}));
    // The message socket's category: registered once the socket is made.
    ASSERT_TRUE(WaitUntil(10000, [&] { return writer_.Attach("MsgSock"); })) << program_.Wait(0).err;
    EXPECT_EQ(CountBelow(writer_.RecordsSince(0), INFO), 0) << "every category starts at INFO";
  }

  void TearDown() override {
    if (program_.pid() <= 0) return;  // skipped, or never started
    ASSERT_TRUE(program_.Signal(SIGINT));
    EXPECT_EQ(program_.Wait(20000).status, 0);
    // The segment outlives the program: gone, it cannot pass for the next
    // program's before that one has set it up. (This test process has an IPC
    // namespace of its own.)
    const int id = shmget(ftok(VXLog::kKeyFile, 0), 0, 0);
    if (id != -1) shmctl(id, IPC_RMID, nullptr);
  }

  testsupport::TempDir dir_;
  uint16_t port_ = 0;
  BackgroundProcess program_;
  OutsideWriter writer_;
};

TEST_F(LogThresholds, ThresholdsWrittenFromOutsideTakeEffectWhileTheProgramRuns) {
  // Lowered: the loop's TRACE line of every pass appears.
  const int32_t lowered = writer_.WriteOffset();
  writer_.SetEveryLevel(TRACE);
  EXPECT_TRUE(WaitUntil(5000, [&] { return CountAt(writer_.RecordsSince(lowered), TRACE, kPassLine) > 0; }))
      << "no TRACE line after the thresholds were lowered to 0";

  // Raised to FATAL: once the pass that was under way has ended, nothing
  // below FATAL is written, neither the passes' lines nor those of refused
  // datagrams. Set again while waiting, as a tool would, for a category that
  // registered only now.
  int32_t quietFrom = writer_.WriteOffset();
  const bool quiet = WaitUntil(5000, [&] {
    writer_.SetEveryLevel(FATAL);
    const int32_t before = writer_.WriteOffset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // three passes of the loop
    quietFrom = before;
    return writer_.WriteOffset() == before;
  });
  ASSERT_TRUE(quiet) << CountBelow(writer_.RecordsSince(quietFrom), FATAL) << " lines below FATAL kept coming";
  SendRefusedDatagrams(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // five passes
  EXPECT_EQ(CountBelow(writer_.RecordsSince(quietFrom), FATAL), 0);
}

// Idle, the loop waits until its next timer, a second or more. Thresholds
// lowered during that wait govern the wake that the next datagram causes:
// its receipt is written at TRACE.
TEST_F(LogThresholds, ThresholdsLoweredWhileTheLoopWaitsGovernTheNextDatagram) {
  const int32_t lowered = writer_.WriteOffset();
  writer_.SetEveryLevel(TRACE);
  // The datagram comes well after the writes: the wait it ends lasts long
  // enough for the loop to read the thresholds again, even when a timer
  // woke the loop just before the writes.
  std::this_thread::sleep_for(std::chrono::microseconds(10 * LogGateSchedule::kAfterWaitUs));
  const mstest::RawSocket sender;
  sender.SendTo(port_, mstest::Frame(1, 'U', "Hello;grp;peer;"));
  const std::string receipt = "receive from 127.0.0.1:" + std::to_string(sender.port()) + "\n";
  EXPECT_TRUE(WaitUntil(5000, [&] { return CountAt(writer_.RecordsSince(lowered), TRACE, receipt) == 1; }))
      << "the datagram's receipt was not written at TRACE";
}

}  // namespace
