// Byte buffers with head room: limits of prepends, appends and index moves,
// buffers without a block, copies, and the preset ARP frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "ReusedBuffer.h"

namespace {

// Exposes the indices so that the invariants can be checked directly.
class PeekBuffer : public CBiDirectionBuffer {
 public:
  using CBiDirectionBuffer::CBiDirectionBuffer;
  // The expectations below imply that head is the index just before the first data byte and tail
  // the index just past the last, both relative to the base, so the length is tail - head - 1: a
  // fresh buffer has head -1 and tail 0, and 511 prepends give head -512.
  int Head() const { return head; }
  int Tail() const { return tail; }
  int Capacity() const { return capacity; }
};

// Copies the data window into a vector so that whole contents can be compared in one expectation.
std::vector<unsigned char> Bytes(const CBiDirectionBuffer& b) {
  const unsigned char* d = b.getData();
  return std::vector<unsigned char>(d, d + b.getDataLen());
}

// Byte i is i * 7 + seed + 1, cut to a byte, so neighbouring bytes differ and different seeds give
// different contents; seed 0 starts 1, 8, 15.
std::vector<unsigned char> Pattern(int n, int seed = 0) {
  std::vector<unsigned char> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + seed + 1);
  return v;
}

// How many more bytes can be appended, found through single-byte appends.
int RoomBehind(CBiDirectionBuffer& b) {
  // This relies on a refused append leaving the length unchanged; an append that grew the buffer
  // would never end the loop. The buffer is left full, so callers use this last.
  int n = 0;
  for (;;) {
    int before = b.getDataLen();
    b.push_end(static_cast<unsigned char>('z'));
    if (b.getDataLen() == before) return n;
    ++n;
  }
}

// 2000 single-byte appends fill the capacity exactly, and the 2001st is refused without changing
// the length.
TEST(Buffer, FreshBufferTakesExactlyItsCapacity) {
  CBiDirectionBuffer b(2000);
  ASSERT_TRUE(b.IsValid());
  EXPECT_EQ(b.getDataLen(), 0);
  EXPECT_EQ(b.getData(), b.getBuffer());
  for (int i = 0; i < 2000; ++i) b.push_end(static_cast<unsigned char>(i));
  EXPECT_EQ(b.getDataLen(), 2000);
  b.push_end(static_cast<unsigned char>(1));
  EXPECT_EQ(b.getDataLen(), 2000);
  // Appends never reach the guard bytes: the full buffer is still followed by NULs.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.getData()[2000 + i], 0) << i;

  // A block one byte larger than the capacity is refused whole, not cut down to the 2000 bytes
  // that would fit.
  CBiDirectionBuffer bulk(2000);
  auto block = Pattern(2001);
  bulk.push_end(block.data(), 2001);
  EXPECT_EQ(bulk.getDataLen(), 0);
  bulk.push_end(block.data(), 2000);
  EXPECT_EQ(Bytes(bulk), std::vector<unsigned char>(block.begin(), block.begin() + 2000));
}

// Filled exactly to its 16 bytes, the text still has a NUL behind it, so strlen stops at 16.
TEST(Buffer, TextFilledToCapacityStaysNulTerminated) {
  CBiDirectionString s(16);
  s.push_end("0123456789abcdef");
  ASSERT_EQ(s.getDataLen(), 16);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(s.getData())), 16u);
  s.push_end("x");  // does not fit
  EXPECT_EQ(s.getDataLen(), 16);
}

// Each single-byte prepend lowers head by one: 511 of them take it from -1 to -512, and the 512th
// is refused.
TEST(Buffer, HeadRoomIs511Bytes) {
  PeekBuffer single(100);
  for (int i = 0; i < 511; ++i) single.push_begin(static_cast<unsigned char>(i));
  EXPECT_EQ(single.getDataLen(), 511);
  EXPECT_EQ(single.Head(), -512);
  single.push_begin(static_cast<unsigned char>(0xAA));
  EXPECT_EQ(single.getDataLen(), 511);
  // The last byte prepended is the first of the data.
  EXPECT_EQ(single.getData()[0], static_cast<unsigned char>(510));
  // The first byte prepended, value 0, ends up last in the data.
  EXPECT_EQ(single.getData()[510], 0);

  // Block prepends follow the same limit: 512 bytes are refused whole, 511 fit, and they keep
  // their order rather than being reversed byte by byte.
  auto hdr = Pattern(512);
  PeekBuffer big(100);
  big.push_begin(hdr.data(), 512);
  EXPECT_EQ(big.getDataLen(), 0);
  big.push_begin(hdr.data(), 511);
  EXPECT_EQ(Bytes(big), std::vector<unsigned char>(hdr.begin(), hdr.begin() + 511));
}

// Every count from none to past the inline sizes: exactly the bytes asked
// for arrive, in order, and nothing around them is written.
TEST(CopyBytesTest, CopiesExactlyTheCountAskedFor) {
  const auto source = Pattern(200, 7);
  for (size_t count = 0; count <= 130; ++count) {
    // The copy goes to offset 16, with 16 bytes of 0xEE on each side, so any write outside [16, 16
    // + count) shows as a changed byte.
    std::vector<unsigned char> target(count + 32, 0xEE);
    CopyBytes(target.data() + 16, source.data(), count);
    for (size_t i = 0; i < target.size(); ++i) {
      const bool inside = i >= 16 && i < 16 + count;
      ASSERT_EQ(target[i], inside ? source[i - 16] : 0xEE) << "count " << count << " byte " << i;
    }
  }
}

// Each prepend goes in front of the current data, so the last header prepended ends up first.
TEST(Buffer, PrependedHeadersKeepTheirOrderInFrontOfThePayload) {
  CBiDirectionBuffer b(2000);
  b.push_end("payload");
  b.push_begin("HDR2;");
  b.push_begin("STUN;");
  // Text pushes add no NUL of their own: the 18 bytes expected are 5 + 5 + 7 text bytes and this
  // one explicit NUL.
  b.push_end(static_cast<unsigned char>('\0'));
  std::string got(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getDataLen()));
  EXPECT_EQ(got, std::string("STUN;HDR2;payload\0", 18));
  // Empty and null texts change nothing.
  int len = b.getDataLen();
  b.push_begin("");
  b.push_begin(static_cast<const char*>(nullptr));
  b.push_end("");
  b.push_end(static_cast<const char*>(nullptr));
  b.push_end(static_cast<const void*>(nullptr), 3);
  b.push_begin(static_cast<const void*>(nullptr), 3);
  EXPECT_EQ(b.getDataLen(), len);
}

// A count of zero or below leaves head at -1 and tail at 0, as in a fresh buffer.
TEST(Buffer, NegativeAndZeroCountsAreRefused) {
  PeekBuffer b(50);
  unsigned char x[4] = {1, 2, 3, 4};
  b.push_end(x, 0);
  b.push_end(x, -3);
  b.push_begin(x, 0);
  b.push_begin(x, -3);
  EXPECT_EQ(b.Head(), -1);
  EXPECT_EQ(b.Tail(), 0);
}

// One row: the bytes prepended and appended set the window up, then a single index move of n from
// the front (beginMove) or the back follows; result 0 means accepted, -1 means refused with head
// and tail as they were.
struct IndexMove {
  const char* name;
  int prepend;  // bytes prepended first
  int append;   // bytes appended first
  bool beginMove;
  int n;
  int result;
  int head;  // expected afterwards
  int tail;
};

// Lets gtest name the row in failure messages instead of dumping its bytes.
void PrintTo(const IndexMove& c, std::ostream* os) { *os << c.name; }

class BufferIndexMoves : public ::testing::TestWithParam<IndexMove> {};

TEST_P(BufferIndexMoves, MovesStayWithinTheLimits) {
  const IndexMove& c = GetParam();
  PeekBuffer b(100);
  auto bytes = Pattern(600);
  if (c.prepend) b.push_begin(bytes.data(), c.prepend);
  if (c.append) b.push_end(bytes.data(), c.append);
  int r = c.beginMove ? b.push_begin_index(c.n) : b.push_end_index(c.n);
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(b.Head(), c.head);
  EXPECT_EQ(b.Tail(), c.tail);
}

// Worked rows, from a fresh head of -1: a front move of -510 gives head -511, but -511 is refused,
// even though prepends reach -512. With 10 bytes appended, a move of 4 gives head 3 (6 left), 10
// gives head 9 (empty), and 11 is refused. At the back, +100 reaches the 100-byte capacity and
// +101 is refused; -4 from tail 10 gives 6; -11 would bring tail to head and is refused; after 20
// prepends (head -21), -20 gives tail -20, an empty window in the head room. The ±0x7FFFFFFF rows
// are refused with no change.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferIndexMoves,
    ::testing::Values(IndexMove{"begin_fresh_minus510", 0, 0, true, -510, 0, -511, 0},
                      IndexMove{"begin_fresh_minus511_refused", 0, 0, true, -511, -1, -1, 0},
                      IndexMove{"begin_after511_by0_refused", 511, 0, true, 0, -1, -512, 0},
                      IndexMove{"begin_after511_by1", 511, 0, true, 1, 0, -511, 0},
                      IndexMove{"begin_consumes_front", 0, 10, true, 4, 0, 3, 10},
                      IndexMove{"begin_past_tail_refused", 0, 10, true, 11, -1, -1, 10},
                      IndexMove{"begin_consumes_all", 0, 10, true, 10, 0, 9, 10},
                      IndexMove{"begin_huge_refused", 0, 10, true, 0x7FFFFFFF, -1, -1, 10},
                      IndexMove{"begin_huge_negative_refused", 0, 10, true, -0x7FFFFFFF, -1, -1, 10},
                      IndexMove{"end_fresh_minus1_refused", 0, 0, false, -1, -1, -1, 0},
                      IndexMove{"end_fresh_plus1", 0, 0, false, 1, 0, -1, 1},
                      IndexMove{"end_to_capacity", 0, 0, false, 100, 0, -1, 100},
                      IndexMove{"end_past_capacity_refused", 0, 0, false, 101, -1, -1, 0},
                      IndexMove{"end_drops_tail", 0, 10, false, -4, 0, -1, 6},
                      IndexMove{"end_to_head_refused", 0, 10, false, -11, -1, -1, 10},
                      IndexMove{"end_into_head_room_data", 20, 0, false, -20, 0, -21, -20},
                      IndexMove{"end_huge_refused", 0, 10, false, 0x7FFFFFFF, -1, -1, 10}),
    [](const ::testing::TestParamInfo<IndexMove>& i) { return std::string(i.param.name); });

// The receive path writes bytes straight into the block and then sets the window over them: sizeof
// gives the 23 characters plus their NUL, 24, as the tail; moving head by 17 drops the header and
// leaves 7 bytes, "Hello;" and its NUL.
TEST(Buffer, ReceivePatternWritesAtBaseThenSetsLength) {
  CBiDirectionBuffer b(2000);
  const char datagram[] = "STUN;000000001;R;Hello;";
  std::memcpy(b.getBuffer(), datagram, sizeof(datagram));
  ASSERT_EQ(b.push_end_index(static_cast<int>(sizeof(datagram))), 0);
  ASSERT_EQ(b.push_begin_index(17), 0);  // strip the header
  EXPECT_STREQ(reinterpret_cast<const char*>(b.getData()), "Hello;");
  EXPECT_EQ(b.getDataLen(), static_cast<int>(sizeof(datagram)) - 17);
  // getDataPtr takes an offset from the start of the data, not from the base.
  EXPECT_EQ(b.getDataPtr(1), b.getData() + 1);
}

// SetDataAtBase(len) makes the window [base, base + len) wherever the data were, without moving
// bytes: the contents expected are the 64 bytes first appended, not the prepended ones. Afterwards
// the head room is kFrontBytes - 1 again.
TEST(Buffer, DataAtBaseMovesTheWindowNotTheBytes) {
  struct Case {
    const char* what;
    int prepended;  // data start this far in front of the base
    int skipped;    // or this far behind it
    int len;
    int result;
  };
  // 65 is one past the 64-byte capacity and -1 is negative; both are refused with head and tail
  // unchanged.
  const Case cases[] = {
      {"from the head room", 10, 0, 24, 0}, {"from behind the base", 0, 17, 8, 0}, {"empty", 0, 5, 0, 0},
      {"whole capacity", 3, 0, 64, 0},      {"beyond the capacity", 0, 0, 65, -1}, {"negative", 0, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeekBuffer b(64);
    auto bytes = Pattern(64, 5);
    b.push_end(bytes.data(), 64);
    auto front = Pattern(c.prepended, 9);
    if (c.prepended > 0) b.push_begin(front.data(), c.prepended);
    if (c.skipped > 0) ASSERT_EQ(b.push_begin_index(c.skipped), 0);
    const int headBefore = b.Head(), tailBefore = b.Tail();
    EXPECT_EQ(b.SetDataAtBase(c.len), c.result);
    if (c.result != 0) {
      EXPECT_EQ(b.Head(), headBefore);
      EXPECT_EQ(b.Tail(), tailBefore);
      continue;
    }
    EXPECT_EQ(b.getData(), b.getBuffer());
    EXPECT_EQ(b.getDataLen(), c.len);
    EXPECT_EQ(Bytes(b), std::vector<unsigned char>(bytes.begin(), bytes.begin() + c.len));
    EXPECT_EQ(b.getHeadRoom(), CBiDirectionBuffer::kFrontBytes - 1);
  }
  // A buffer of capacity 0 has no block, so even a length of 0 is refused.
  PeekBuffer none(0);
  EXPECT_EQ(none.SetDataAtBase(0), -1);
  EXPECT_EQ(none.getCapacity(), 0);
  EXPECT_EQ(PeekBuffer(64).getCapacity(), 64);
}

// Reset brings head and tail back to fresh and keeps the same block. It also zeroes the head room
// that prepends used, checked here from 30 bytes in front of the base.
TEST(Buffer, ResetEmptiesAndZeroesTheBlock) {
  PeekBuffer b(64);
  auto bytes = Pattern(64, 3);
  b.push_end(bytes.data(), 64);
  b.push_begin(bytes.data(), 30);
  unsigned char* base = b.getBuffer();
  b.Reset();
  EXPECT_EQ(b.Head(), -1);
  EXPECT_EQ(b.Tail(), 0);
  EXPECT_EQ(b.getBuffer(), base);
  EXPECT_EQ(b.getData(), base);
  for (int i = -30; i < 64; ++i) EXPECT_EQ(base[i], 0) << i;
}

// kind picks the constructor: 0 takes value as a capacity, 1 copies value bytes from src (or from
// null when nullData).
struct NoBlockCase {
  const char* name;
  int kind;  // 0 capacity, 1 bytes
  int value;
  bool nullData;
};

void PrintTo(const NoBlockCase& c, std::ostream* os) { *os << c.name; }

class BufferWithoutBlock : public ::testing::TestWithParam<NoBlockCase> {};

// A buffer without a block reports invalid, and getData points at a NUL byte instead of being
// null, so a reader sees an empty text. getBuffer is null, every push leaves it empty, index moves
// are refused, and a copy of it is invalid too.
TEST_P(BufferWithoutBlock, EveryOperationIsHarmless) {
  const NoBlockCase& c = GetParam();
  unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  PeekBuffer* b = c.kind == 0 ? new PeekBuffer(c.value)
                              : new PeekBuffer(c.nullData ? nullptr : static_cast<const void*>(src), c.value);
  EXPECT_FALSE(b->IsValid());
  EXPECT_EQ(b->getDataLen(), 0);
  ASSERT_NE(b->getData(), nullptr);
  EXPECT_EQ(b->getData()[0], 0);  // an empty text
  EXPECT_EQ(b->getBuffer(), nullptr);
  // A refused append still returns the data pointer.
  EXPECT_EQ(b->push_end(static_cast<unsigned char>('a')), b->getData());
  b->push_end(src, 4);
  b->push_end("abc");
  b->push_begin(static_cast<unsigned char>('a'));
  b->push_begin(src, 4);
  b->push_begin("abc");
  EXPECT_EQ(b->getDataLen(), 0);
  EXPECT_EQ(b->getData()[0], 0);
  EXPECT_EQ(b->push_begin_index(-1), -1);
  EXPECT_EQ(b->push_end_index(1), -1);
  b->Reset();
  EXPECT_EQ(b->getDataLen(), 0);
  CBiDirectionBuffer copy(*b);
  EXPECT_FALSE(copy.IsValid());
  // Release deletes the heap object here, as the ReleaseDeletesThroughTheDerivedDestructor test
  // shows.
  b->Release();
}

INSTANTIATE_TEST_SUITE_P(Table, BufferWithoutBlock,
                         ::testing::Values(NoBlockCase{"capacity0", 0, 0, false},
                                           NoBlockCase{"capacityNegative", 0, -5, false},
                                           NoBlockCase{"bytesLength0", 1, 0, false},
                                           NoBlockCase{"bytesLengthNegative", 1, -3, false},
                                           NoBlockCase{"nullBytes", 1, 8, true}),
                         [](const ::testing::TestParamInfo<NoBlockCase>& i) { return std::string(i.param.name); });

// The capacity is 2000 up to 1743 bytes and the length plus 32 from 1744 on: 1744 gets 1776 and
// 3000 gets 3032. The data start at the base, so the room behind is capacity - len, 1999 for one
// byte.
TEST(Buffer, ConstructorFromBytesChoosesCapacity) {
  struct Case {
    int len;
    int capacity;
  } cases[] = {{1, 2000}, {1743, 2000}, {1744, 1776}, {3000, 3032}};
  for (const Case& c : cases) {
    auto bytes = Pattern(c.len, 5);
    PeekBuffer b(bytes.data(), c.len);
    ASSERT_TRUE(b.IsValid()) << c.len;
    EXPECT_EQ(b.Capacity(), c.capacity) << c.len;
    EXPECT_EQ(b.getData(), b.getBuffer()) << c.len;
    EXPECT_EQ(Bytes(b), bytes) << c.len;
    EXPECT_EQ(RoomBehind(b), c.capacity - c.len) << c.len;
  }
}

// The source has 100 bytes appended and a 17-byte header prepended, 117 in all. The copy gets its
// own block with the data at its base, so the whole 511-byte head room is free again and 2000 -
// 117 = 1883 bytes can still be appended; the source keeps its data unchanged.
TEST(Buffer, CopyStartsAtItsOwnBaseWithFullHeadRoom) {
  PeekBuffer src(2000);
  auto payload = Pattern(100, 1);
  auto header = Pattern(17, 9);
  src.push_end(payload.data(), 100);
  src.push_begin(header.data(), 17);
  std::vector<unsigned char> expect = header;
  expect.insert(expect.end(), payload.begin(), payload.end());

  PeekBuffer copy(src);
  EXPECT_EQ(copy.getDataLen(), 117);
  EXPECT_EQ(copy.getData(), copy.getBuffer());
  EXPECT_EQ(Bytes(copy), expect);
  EXPECT_EQ(Bytes(src), expect);
  EXPECT_NE(copy.getData(), src.getData());
  auto hdr = Pattern(511);
  copy.push_begin(hdr.data(), 511);
  EXPECT_EQ(copy.getDataLen(), 117 + 511);
  EXPECT_EQ(RoomBehind(copy), 2000 - 117);
}

TEST(Buffer, CopyOfAnOverfullSourceStaysInsideItsBlock) {
  // Filled to capacity and then given a full head room: more data than the
  // capacity. The copy must keep all of it without writing past its block.
  PeekBuffer src(100);
  auto body = Pattern(100, 2);
  auto hdr = Pattern(511, 4);
  src.push_end(body.data(), 100);
  src.push_begin(hdr.data(), 511);
  ASSERT_EQ(src.getDataLen(), 611);
  // The source holds 611 bytes against a capacity of 100. The copy's capacity must be at least its
  // tail, and the four guard bytes behind that capacity stay NUL.
  PeekBuffer copy(src);
  EXPECT_EQ(Bytes(copy), Bytes(src));
  EXPECT_GE(copy.Capacity(), copy.Tail());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(copy.getBuffer()[copy.Capacity() + i], 0);
}

// Null and "" both give a valid, empty buffer of capacity 2000. Longer texts follow the same rule
// as bytes: 1743 characters leave 257 bytes of room, and 1744 get a capacity of 1776, leaving 32.
TEST(BiDirectionString, ConstructorFromText) {
  struct Case {
    std::string text;
    bool null;
    int room;  // bytes that can still be appended
  } cases[] = {{"", true, 2000}, {"", false, 2000}, {"abc", false, 1997},
               {std::string(1743, 'q'), false, 257}, {std::string(1744, 'q'), false, 32}};
  for (const Case& c : cases) {
    CBiDirectionString s(c.null ? nullptr : c.text.c_str());
    ASSERT_TRUE(s.IsValid());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.getData()), static_cast<size_t>(s.getDataLen())), c.text);
    EXPECT_EQ(RoomBehind(s), c.room) << c.text.size();
  }
}

// Assignment rebuilds the buffer with a capacity equal to the text's length, so "abc" leaves no
// room behind.
TEST(BiDirectionString, AssignmentSetsTheBufferUpAnew) {
  CBiDirectionString s("old contents");
  s = "abc";
  EXPECT_TRUE(s == "abc");
  EXPECT_EQ(s.getDataLen(), 3);
  EXPECT_EQ(RoomBehind(s), 0);  // capacity is the text's length

  // A text longer than the head room is still taken whole.
  std::string longText(600, 'L');
  s = longText.c_str();
  EXPECT_EQ(s.getDataLen(), 600);
  EXPECT_TRUE(s == longText.c_str());

  // A null text leaves the earlier 600 bytes in place.
  s = static_cast<const char*>(nullptr);  // changes nothing
  EXPECT_EQ(s.getDataLen(), 600);

  // An empty text leaves a buffer without a block, which still compares equal to "" and to no
  // other text.
  s = "";
  EXPECT_FALSE(s.IsValid());
  EXPECT_TRUE(s == "");
  EXPECT_FALSE(s == "x");
}

// == reads the data window as a text up to its first NUL; nullptr never matches, not even an empty
// buffer.
TEST(BiDirectionString, Comparison) {
  CBiDirectionString s(100);
  EXPECT_FALSE(s == nullptr);
  EXPECT_TRUE(s == "");
  s.push_end("abcdef");
  EXPECT_TRUE(s == "abcdef");
  EXPECT_FALSE(s == "abcde");
  EXPECT_FALSE(s == "abcdefg");
  EXPECT_FALSE(s == "");
  // Dropped bytes behind the data are not part of the text.
  ASSERT_EQ(s.push_end_index(-3), 0);
  EXPECT_TRUE(s == "abc");
  EXPECT_FALSE(s == "abcdef");
  // The data read as a text end at their first NUL.
  s.push_end(static_cast<unsigned char>('\0'));
  s.push_end("zz");
  EXPECT_TRUE(s == "abc");
  // Emptied by index moves: "" matches only a fresh head and tail.
  ASSERT_EQ(s.push_end_index(-6), 0);
  EXPECT_TRUE(s == "");
  s.push_end("ab");
  ASSERT_EQ(s.push_begin_index(1), 0);
  // Here head is 0 and tail 1: the length is 0, but the indices are not the fresh -1 and 0.
  ASSERT_EQ(s.push_end_index(-1), 0);
  EXPECT_EQ(s.getDataLen(), 0);
  EXPECT_FALSE(s == "");
}

// The preset frame is 42 bytes long: bytes 12 to 19 come preset and every other byte is zero until
// a setter fills it.
TEST(ARPPacketBuffer, PresetFrame) {
  CARPPacketBuffer a;
  ASSERT_EQ(a.getDataLen(), 42);
  const unsigned char fixed[8] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04};
  for (int i = 0; i < 42; ++i) {
    unsigned char want = (i >= 12 && i < 20) ? fixed[i - 12] : 0;
    EXPECT_EQ(a.getData()[i], want) << i;
  }
  // The opcode goes to bytes 20 and 21, high byte first.
  a.SetOpCode(2);
  EXPECT_EQ(a.getData()[20], 0);
  EXPECT_EQ(a.getData()[21], 2);
  a.SetOpCode(0x1301);  // only the low byte goes out
  EXPECT_EQ(a.getData()[20], 0);
  EXPECT_EQ(a.getData()[21], 1);
}

// The source MAC is written at offsets 6 and 22 and the destination MAC at 0 and 32; the IPs go to
// 28 and 38. The preset bytes and the 42-byte length stay as they were.
TEST(ARPPacketBuffer, SettersFillBothCopiesOfTheMACs) {
  CARPPacketBuffer a;
  const unsigned char src[6] = {0, 0, 10, 1, 2, 3}, dst[6] = {0, 0, 10, 1, 2, 9};
  const unsigned char sip[4] = {10, 1, 2, 3}, dip[4] = {10, 1, 2, 9};
  a.SetSrcMAC(src);
  a.SetDstMAC(dst);
  a.SetSrcIP(sip);
  a.SetDstIP(dip);
  const unsigned char* d = a.getData();
  EXPECT_EQ(std::memcmp(d + 0, dst, 6), 0);
  EXPECT_EQ(std::memcmp(d + 6, src, 6), 0);
  EXPECT_EQ(std::memcmp(d + 22, src, 6), 0);
  EXPECT_EQ(std::memcmp(d + 28, sip, 4), 0);
  EXPECT_EQ(std::memcmp(d + 32, dst, 6), 0);
  EXPECT_EQ(std::memcmp(d + 38, dip, 4), 0);
  EXPECT_EQ(d[12], 0x08);
  EXPECT_EQ(d[13], 0x06);
  EXPECT_EQ(a.getDataLen(), 42);
}

// Counts destructor runs through the given pointer, so a test can see whether a deletion reached
// the derived class.
class CountingString : public CBiDirectionString {
 public:
  explicit CountingString(int* count) : CBiDirectionString("some text"), count_(count) {}
  ~CountingString() override { ++*count_; }

 private:
  int* count_;
};

// A count of 1 shows that Release deleted the object through a virtual destructor, running the
// derived one.
TEST(Buffer, ReleaseDeletesThroughTheDerivedDestructor) {
  int destroyed = 0;
  CBiDirectionBuffer* p = new CountingString(&destroyed);
  p->Release();
  EXPECT_EQ(destroyed, 1);
}

// A reader's buffer released by a borrower, through the base as the data
// path holds it, stays its reader's: a deletion would free an object that
// was never allocated on its own (it lives on the stack here).
TEST(ReusedBuffer, ReleaseLeavesItToItsReader) {
  // The reader lives on the stack; Release through the base pointer leaves it and its 3 bytes in
  // place, and after Rewind it takes new data.
  ReusedBuffer<CBiDirectionString> reader(100);
  CBiDirectionBuffer* lent = &reader;
  lent->push_end("abc", 3);
  lent->Release();
  EXPECT_EQ(reader.getDataLen(), 3);
  reader.Rewind();
  lent->push_end("de", 2);
  lent->Release();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.getData()), 2), "de");
}

// A reader's buffer lies on one page from the first byte of its head room
// to the last of its tail guard, also after its block was allocated again;
// prepends, appends and a full read stay inside that page.
template <class Buffer>
void ExpectWholeBlockOnOnePage() {
  // The check spans from kFrontBytes in front of the base to the last tail guard byte behind the
  // capacity; the first must be page-aligned and both must share one 4096-byte page.
  constexpr int kCapacity = 2000;
  constexpr uintptr_t kPage = 4096;
  ReusedBuffer<Buffer> b(kCapacity);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(b.IsValid());
    const uintptr_t first = reinterpret_cast<uintptr_t>(b.getBuffer()) - CBiDirectionBuffer::kFrontBytes;
    const uintptr_t last = reinterpret_cast<uintptr_t>(b.getBuffer()) + kCapacity + CBiDirectionBuffer::kTailGuard - 1;
    EXPECT_EQ(first % kPage, 0u) << round;
    EXPECT_EQ(first / kPage, last / kPage) << round;

    // A full frame written at the base, with kHeadRoom bytes prepended, gives kHeadRoom +
    // kCapacity bytes of data while the frame stays intact behind the header.
    const auto frame = Pattern(kCapacity, round);
    std::memcpy(b.getBuffer(), frame.data(), frame.size());
    ASSERT_EQ(b.SetDataAtBase(kCapacity), 0);
    const auto header = Pattern(CBiDirectionBuffer::kHeadRoom, 50);
    b.push_begin(header.data(), CBiDirectionBuffer::kHeadRoom);
    EXPECT_EQ(b.getDataLen(), CBiDirectionBuffer::kHeadRoom + kCapacity);
    EXPECT_EQ(std::memcmp(b.getData() + CBiDirectionBuffer::kHeadRoom, frame.data(), frame.size()), 0);
    // Rewind followed by BasicInit gives the block anew, and the second round checks that it has
    // the same layout.
    b.Rewind();
    b.BasicInit(kCapacity);
  }
}

TEST(ReusedBuffer, TheWholeBlockLiesOnOnePage) {
  ExpectWholeBlockOnOnePage<CBiDirectionBuffer>();
  ExpectWholeBlockOnOnePage<CBiDirectionString>();
}

// After a frame was wrapped (header prepended, trailer appended), Rewind
// leaves the buffer empty with its data base, full head room and full
// capacity back, ready for the next read.
TEST(ReusedBuffer, RewindEmptiesItWithTheWholeHeadRoom) {
  // Rewind keeps the base, the head room and the capacity. Unlike Reset it leaves the bytes in
  // place: setting the window at the base again shows the first frame unchanged.
  constexpr int kCapacity = 1500;
  ReusedBuffer<CBiDirectionBuffer> b(kCapacity);
  ASSERT_TRUE(b.IsValid());
  unsigned char* const base = b.getBuffer();
  const int headRoom = b.getHeadRoom();
  const auto frame = Pattern(kCapacity, 3);
  std::memcpy(base, frame.data(), frame.size());
  ASSERT_EQ(b.SetDataAtBase(kCapacity), 0);
  const auto header = Pattern(40, 4);
  b.push_begin(header.data(), 40);
  const unsigned char trailer[2] = {';', 0};
  b.push_end(trailer, 2);

  b.Rewind();
  EXPECT_EQ(b.getDataLen(), 0);
  EXPECT_EQ(b.getBuffer(), base);
  EXPECT_EQ(b.getHeadRoom(), headRoom);
  EXPECT_EQ(b.Capacity(), kCapacity);
  ASSERT_EQ(b.SetDataAtBase(kCapacity), 0);
  EXPECT_EQ(b.getData(), base);
  EXPECT_EQ(std::memcmp(b.getData(), frame.data(), frame.size()), 0);
}

}  // namespace
