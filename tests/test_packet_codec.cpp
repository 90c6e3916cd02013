// Frame field access: every accessor against frames cut to every length, and
// the MAC and IPv4 address parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "CPacketCodec.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

namespace {

// Builds a 42-byte frame that the tests read as an ARP request: EtherType 0x0806, opcode 1, an
// all-0xFF destination MAC, the sender address at offset 28 and the target address at offset 38.
std::vector<unsigned char> ArpRequest() {
  std::vector<unsigned char> f(42, 0);
  const unsigned char head[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 10, 1, 0, 5,
                                0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
  std::memcpy(f.data(), head, sizeof(head));
  const unsigned char sha[6] = {0x00, 0x00, 10, 1, 0, 5};
  std::memcpy(&f[22], sha, 6);
  const unsigned char spa[4] = {10, 1, 0, 5}, tpa[4] = {10, 1, 0, 9};
  std::memcpy(&f[28], spa, 4);
  std::memcpy(&f[38], tpa, 4);
  return f;
}

// The frame is first built at least 34 bytes long, so the writes up to offset 33 stay in bounds.
// It is then cut to `len`: with 33, the last byte of the destination address is dropped.
std::vector<unsigned char> IPv4Frame(int len = 34, unsigned char vhl = 0x45) {
  std::vector<unsigned char> f(static_cast<size_t>(len < 34 ? 34 : len), 0);
  const unsigned char mac[12] = {0x00, 0x00, 10, 1, 0, 9, 0x00, 0x00, 10, 1, 0, 5};
  std::memcpy(f.data(), mac, 12);
  f[12] = 0x08;
  f[13] = 0x00;
  f[14] = vhl;
  // The protocol byte sits at offset 23; `getIPProtocol` reads it from there.
  f[23] = 17;  // UDP
  const unsigned char src[4] = {10, 1, 0, 5}, dst[4] = {10, 1, 0, 9};
  std::memcpy(&f[26], src, 4);
  std::memcpy(&f[30], dst, 4);
  f.resize(static_cast<size_t>(len));
  return f;
}

TEST(PacketCodec, ArpRequest) {
  auto f = ArpRequest();
  CBiDirectionBuffer b(f.data(), 42);
  CPacketCodec c(&b);
  const unsigned char* d = b.getData();
  EXPECT_EQ(c.getEthHeader(), d);
  EXPECT_EQ(c.getIPHeader(), d + 14);
  EXPECT_EQ(c.getEtherType(), 0x0806);
  EXPECT_EQ(c.getARPOpCode(), 1);
  EXPECT_EQ(c.getSrcIP(), d + 28);
  EXPECT_EQ(c.getDstIP(), d + 38);
  EXPECT_EQ(c.getSrcMAC(), d + 6);
  EXPECT_EQ(c.getDstMAC(), d);
  EXPECT_FALSE(c.isIPv4Packet());
  EXPECT_TRUE(c.isBroadcast());
}

TEST(PacketCodec, IPv4Frame) {
  auto f = IPv4Frame();
  CBiDirectionBuffer b(f.data(), 34);
  CPacketCodec c(&b);
  const unsigned char* d = b.getData();
  EXPECT_EQ(c.getEtherType(), 0x0800);
  EXPECT_TRUE(c.isIPv4Packet());
  EXPECT_EQ(c.getSrcIP(), d + 26);
  EXPECT_EQ(c.getDstIP(), d + 30);
  EXPECT_EQ(c.getIPProtocol(), 17);
  EXPECT_FALSE(c.isBroadcast());

  // Only a version nibble of 4 with a header length nibble of at least 5 is accepted: 0x44 and
  // 0x40 are too short, and 0x65 and 0x55 have the wrong version.
  struct Vhl {
    unsigned char byte;
    bool ipv4;
  } cases[] = {{0x45, true}, {0x4F, true}, {0x44, false}, {0x40, false}, {0x65, false}, {0x55, false}};
  for (const Vhl& v : cases) {
    auto g = IPv4Frame(34, v.byte);
    CBiDirectionBuffer gb(g.data(), 34);
    EXPECT_EQ(CPacketCodec(&gb).isIPv4Packet(), v.ipv4) << int(v.byte);
  }
  auto shortFrame = IPv4Frame(33);
  CBiDirectionBuffer sb(shortFrame.data(), 33);
  CPacketCodec sc(&sb);
  EXPECT_FALSE(sc.isIPv4Packet());
  EXPECT_EQ(sc.getIPHeader(), nullptr);
  // The source address ends at offset 30 and the destination address at offset 34, so a 33-byte
  // frame has the first and not the second.
  EXPECT_EQ(sc.getSrcIP(), sb.getData() + 26);  // 30 bytes suffice
  EXPECT_EQ(sc.getDstIP(), nullptr);            // 34 needed
}

// One byte short of the EtherType. Both MACs, which need 6 and 12 bytes, still resolve; everything
// past the Ethernet header reads as null or 0.
TEST(PacketCodec, ThirteenBytes) {
  auto f = ArpRequest();
  CBiDirectionBuffer b(f.data(), 13);
  CPacketCodec c(&b);
  EXPECT_EQ(c.getEtherType(), 0);
  EXPECT_EQ(c.getEthHeader(), nullptr);
  EXPECT_EQ(c.getIPHeader(), nullptr);
  EXPECT_EQ(c.getDstMAC(), b.getData());
  EXPECT_EQ(c.getSrcMAC(), b.getData() + 6);
  EXPECT_EQ(c.getSrcIP(), nullptr);
  EXPECT_EQ(c.getDstIP(), nullptr);
  EXPECT_EQ(c.getARPOpCode(), 0);
}

// The least length at which each accessor answers; one byte less gives the
// "too short" value. Checked for an ARP and an IPv4 frame at every cut.
TEST(PacketCodec, EveryAccessorAtEveryLength) {
  struct Frame {
    std::vector<unsigned char> bytes;
    int srcIPNeed, dstIPNeed;
    int srcIPOff, dstIPOff;
  } frames[] = {{ArpRequest(), 32, 42, 28, 38}, {IPv4Frame(60), 30, 34, 26, 30}};
  for (const Frame& fr : frames) {
    for (int len = 0; len <= static_cast<int>(fr.bytes.size()); ++len) {
      // The buffer holds exactly the first `len` bytes of the frame.
      CBiDirectionBuffer b(fr.bytes.data(), len);
      CPacketCodec c(&b);
      const unsigned char* d = b.getData();
      // `HasLength(n)` holds exactly when n is no more than the bytes present.
      EXPECT_EQ(c.HasLength(len), true);
      EXPECT_EQ(c.HasLength(len + 1), false);
      EXPECT_EQ(c.getDstMAC(), len >= 6 ? d : nullptr) << len;
      EXPECT_EQ(c.getSrcMAC(), len >= 12 ? d + 6 : nullptr) << len;
      EXPECT_EQ(c.getEthHeader(), len >= 14 ? d : nullptr) << len;
      EXPECT_EQ(c.getIPHeader(), len >= 34 ? d + 14 : nullptr) << len;
      EXPECT_EQ(c.getEtherType() != 0, len >= 14) << len;
      // The opcode is read from bytes 20-21. For the IPv4 frame byte 21 is 0, so the opcode stays
      // 0 at every length.
      EXPECT_EQ(c.getARPOpCode() != 0, len >= 22 && fr.bytes[21] != 0) << len;
      // For both frame types this compares against raw byte 23; for the ARP frame that byte is 0.
      EXPECT_EQ(c.getIPProtocol(), len >= 24 ? fr.bytes[23] : 0) << len;
      EXPECT_EQ(c.getSrcIP(), len >= fr.srcIPNeed ? d + fr.srcIPOff : nullptr) << len;
      EXPECT_EQ(c.getDstIP(), len >= fr.dstIPNeed ? d + fr.dstIPOff : nullptr) << len;
      EXPECT_EQ(c.isBroadcast(), len >= 6 && fr.bytes[0] == 0xFF) << len;
      // The log calls run at every cut length, including those too short for their address; their
      // output is checked in `PacketCodecLog`.
      c.LogDstMAC();
      c.LogSrcMAC();
      c.LogDstIP();
      c.LogSrcIP();
    }
  }
}

// The accessors use the buffer's current bounds, not the length it had when the codec was built.
TEST(PacketCodec, AccessorsFollowTheCurrentDataLength) {
  auto f = ArpRequest();
  CBiDirectionBuffer b(f.data(), 42);
  CPacketCodec c(&b);
  ASSERT_NE(c.getDstIP(), nullptr);
  // Two bytes are dropped from the end, leaving 40 bytes: enough for the source address (32) but
  // not the destination (42).
  ASSERT_EQ(b.push_end_index(-2), 0);  // cut to 40 after construction
  EXPECT_EQ(c.getSrcIP(), b.getData() + 28);
  EXPECT_EQ(c.getDstIP(), nullptr);
  // Moving the start forward leaves fewer than 12 bytes, so only the destination MAC resolves, and
  // it points at the new start.
  ASSERT_EQ(b.push_begin_index(30), 0);  // 9 bytes left
  EXPECT_EQ(c.getEtherType(), 0);
  EXPECT_EQ(c.getSrcMAC(), nullptr);
  EXPECT_EQ(c.getDstMAC(), b.getData());
}

// Addresses are reported only for the ARP and IPv4 EtherTypes; the IPv6 type 0x86DD yields none
// even in a long enough frame.
TEST(PacketCodec, OtherEtherTypesHaveNoAddresses) {
  auto f = IPv4Frame(60);
  f[12] = 0x86;
  f[13] = 0xDD;  // IPv6
  CBiDirectionBuffer b(f.data(), 60);
  CPacketCodec c(&b);
  EXPECT_EQ(c.getEtherType(), 0x86DD);
  EXPECT_EQ(c.getSrcIP(), nullptr);
  EXPECT_EQ(c.getDstIP(), nullptr);
}

TEST(PacketCodec, MissingOrEmptyBuffer) {
  CPacketCodec none(nullptr);
  // With no buffer, even a length of zero counts as unavailable.
  EXPECT_FALSE(none.HasLength(0));
  EXPECT_EQ(none.getEthHeader(), nullptr);
  EXPECT_EQ(none.getEtherType(), 0);
  EXPECT_EQ(none.getDstMAC(), nullptr);
  EXPECT_EQ(none.getSrcIP(), nullptr);
  EXPECT_FALSE(none.isBroadcast());
  none.LogDstIP();

  // A buffer with no block behaves like a missing one.
  CBiDirectionBuffer noBlock(0);
  CPacketCodec empty(&noBlock);
  EXPECT_EQ(empty.getEthHeader(), nullptr);
  EXPECT_EQ(empty.getDstMAC(), nullptr);
  EXPECT_FALSE(empty.isIPv4Packet());
}

// A 6-byte frame ending in 0xFE is not broadcast, so all six destination bytes are checked. The
// 0x7F case shows the first byte is checked too.
TEST(PacketCodec, Broadcast) {
  struct Case {
    unsigned char last;
    bool broadcast;
  } cases[] = {{0xFF, true}, {0xFE, false}};
  for (const Case& k : cases) {
    auto f = ArpRequest();
    f[5] = k.last;
    CBiDirectionBuffer b(f.data(), 6);
    EXPECT_EQ(CPacketCodec(&b).isBroadcast(), k.broadcast);
  }
  auto f = ArpRequest();
  f[0] = 0x7F;
  CBiDirectionBuffer b(f.data(), 42);
  EXPECT_FALSE(CPacketCodec(&b).isBroadcast());
}

// The log operations write to category "Main": the destination IP at ERROR,
// the others at TRACE, each in its own format.
class PacketCodecLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests read levels and records through the concrete log manager, so they stop at once if
    // another implementation is installed.
    mgr_ = dynamic_cast<CVXLOGManagerImp*>(GetLogManager());
    ASSERT_NE(mgr_, nullptr);
    ASSERT_NE(mgr_->Header(), nullptr);
  }
  void TearDown() override {
    // `SetLevel` changes a shared manager, so the INFO threshold is restored for later tests.
    if (mgr_ != nullptr) mgr_->SetLevel(kMainCategory, INFO);
  }
  // Text and level of the one record written while `f` ran; "" when none.
  template <class F>
  std::string LoggedBy(F f, int* level = nullptr) {
    testsupport::LogCapture cap;
    f();
    auto records = cap.Records();
    if (records.empty()) return "";
    // Only the first record is returned; its category must be "Main".
    EXPECT_EQ(records.front().category, kMainCategory);
    if (level != nullptr) *level = records.front().level;
    return records.front().text;
  }
  CVXLOGManagerImp* mgr_ = nullptr;
};

TEST_F(PacketCodecLog, LevelsAndFormats) {
  auto arp = ArpRequest();
  arp[6] = 0xAB;  // source MAC AB:00:0A:01:00:05
  // Address bytes above 127 are used so that a byte printed as signed would show up as a negative
  // number.
  arp[28] = 200;  // sender IP 200.1.0.5: above 127, so a signed byte would show
  arp[38] = 250;  // target IP 250.1.0.9
  CBiDirectionBuffer b(arp.data(), 42);
  CPacketCodec c(&b);

  // At the default threshold only the ERROR line passes.
  mgr_->SetLevel(kMainCategory, INFO);
  // -1 marks that no record was seen, since `LoggedBy` sets the level only when a record exists.
  int level = -1;
  // At the INFO threshold only the destination address line, logged at ERROR, gets through.
  EXPECT_EQ(LoggedBy([&] { c.LogDstIP(); }, &level), "250.1.0.9");
  EXPECT_EQ(level, ERROR);
  EXPECT_EQ(LoggedBy([&] { c.LogSrcIP(); }), "");
  EXPECT_EQ(LoggedBy([&] { c.LogDstMAC(); }), "");
  EXPECT_EQ(LoggedBy([&] { c.LogSrcMAC(); }), "");

  mgr_->SetLevel(kMainCategory, TRACE);
  struct Case {
    // The log operations are const members, so each case can call them through a
    // pointer-to-member.
    void (CPacketCodec::*op)() const;
    const char* text;
  } cases[] = {{&CPacketCodec::LogSrcIP, "200.1.0.5"},
               {&CPacketCodec::LogDstMAC, "FF:FF:FF:FF:FF:FF"},
               {&CPacketCodec::LogSrcMAC, "AB:00:0A:01:00:05"}};
  for (const Case& k : cases) {
    level = -1;
    EXPECT_EQ(LoggedBy([&] { (c.*k.op)(); }, &level), k.text);
    EXPECT_EQ(level, TRACE) << k.text;
  }

  // Nothing to log: no address, no line.
  CBiDirectionBuffer shortFrame(arp.data(), 5);
  // Five bytes is less than any address needs (the destination MAC needs 6), so none of the four
  // operations writes a line.
  CPacketCodec s(&shortFrame);
  EXPECT_EQ(LoggedBy([&] {
              s.LogDstIP();
              s.LogSrcIP();
              s.LogDstMAC();
              s.LogSrcMAC();
            }),
            "");
}

TEST(PacketCodec, HexDigits) {
  struct Case {
    char c;
    int v;
  } cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15}, {'g', 0}, {'G', 0}, {':', 0}, {'\0', 0}};
  // Any character that is not a hex digit counts as 0.
  for (const Case& k : cases) EXPECT_EQ(CPacketCodec::HexDigitValue(k.c), k.v) << k.c;
  // 'f' gives 15 and 'E' gives 14, so 15*16+14 is 0xFE. With 'x' counted as 0, the pair 'x','7'
  // gives 0x07.
  EXPECT_EQ(CPacketCodec::HexByteValue('f', 'E'), 0xFE);
  EXPECT_EQ(CPacketCodec::HexByteValue('x', '7'), 0x07);
}

TEST(PacketCodec, ParseMAC) {
  unsigned char out[6];
  struct Case {
    std::vector<unsigned char> in;  // what the pointer points at
    std::vector<unsigned char> want;
  } cases[] = {
      {{'0', 'a', ':', '1', 'B', ':', '2', 'c', ':', '3', 'D', ':', '4', 'e', ':', '5', 'F', 0},
       {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}},
      {{0x00, 0x00, 10, 1, 2, 3}, {0x00, 0x00, 10, 1, 2, 3}},        // raw bytes
      {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
      {{'a', 'b', ':', 'z', 'z', '-', '1', '2', 0}, {0xAB, 0x00, 0x12, 0, 0, 0}},  // short text
      {{'0', '1', ':', 0}, {0x01, 0, 0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    // Filling with 0xEE shows any output byte the parser left unwritten.
    std::memset(out, 0xEE, sizeof(out));
    CPacketCodec::ParseMAC(out, k.in.data());
    EXPECT_EQ(std::vector<unsigned char>(out, out + 6), k.want);
  }
  std::memset(out, 0xEE, sizeof(out));
  CPacketCodec::ParseMAC(out, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 6), std::vector<unsigned char>(6, 0));
}

TEST(PacketCodec, ParseIPv4) {
  unsigned char out[4];
  struct Case {
    std::vector<unsigned char> in;
    std::vector<unsigned char> want;
  } cases[] = {
      {{'1', '0', '.', '1', '.', '2', '.', '3', 0}, {10, 1, 2, 3}},
      {{'1', '.', '2', '.', '3', '.', '4', 0}, {1, 2, 3, 4}},
      {{'1', '9', '2', '.', '1', '6', '8', '.', '0', '.', '1', 0}, {192, 168, 0, 1}},
      {{'3', '0', '0', '.', '1', '.', '1', '.', '1', 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {{'1', '.', 'x', 0}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {{10, 1, 2, 3}, {10, 1, 2, 3}},  // raw: no '.' at positions 1-3
      {{192, 168, 1, 47}, {192, 168, 1, 47}},
      // Longer than any address: not an address, and not read further.
      {{'1', '.', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', 0},
       {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& k : cases) {
    std::memset(out, 0xEE, sizeof(out));
    CPacketCodec::ParseIPv4(out, k.in.data());
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), k.want);
  }
  std::memset(out, 0xEE, sizeof(out));
  CPacketCodec::ParseIPv4(out, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 4), std::vector<unsigned char>(4, 0));
}

}  // namespace
