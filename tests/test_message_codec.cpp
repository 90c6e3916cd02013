// Message texts: the builder's escaping, the parser's validation, field
// reading with its unescaping quirks, and the rest-of-text access.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MessageCodec.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

namespace {

std::string Text(CBiDirectionBuffer* b) {
  return std::string(reinterpret_cast<const char*>(b->getData()), static_cast<size_t>(b->getDataLen()));
}

// A received text: the bytes plus the NUL the sender appends.
std::vector<char> Wire(const std::string& s) {
  std::vector<char> v(s.begin(), s.end());
  v.push_back('\0');
  return v;
}

std::vector<std::string> AllFields(MsgParser& p) {
  std::vector<std::string> out;
  for (char* f = p.getFirstPara(); f != nullptr; f = p.getNextPara()) out.emplace_back(f);
  return out;
}

TEST(MessageBuilder, EscapesEveryFieldAndEndsEachWithSemicolon) {
  MessageBuilder b("Hello");
  ASSERT_TRUE(b.hasBuffer());
  b.addPara("a;b");
  b.addPara("");
  b.addPara(std::string("x,y\\"));
  EXPECT_EQ(Text(b.getMsgBuffer()), "Hello;a\\;b;;x\\,y\\\\;");
  EXPECT_EQ(b.getMsgBuffer()->getDataLen(), 19);
}

TEST(MessageBuilder, NameNullFieldsAndRawFields) {
  MessageBuilder noName(nullptr);
  EXPECT_EQ(Text(noName.getMsgBuffer()), "");
  MessageBuilder emptyName("");
  EXPECT_EQ(Text(emptyName.getMsgBuffer()), "");

  MessageBuilder b("Data");
  b.addPara(static_cast<const char*>(nullptr));
  b.addRawPara("r;a\\w", 5);
  b.addRawPara(nullptr, 4);  // adds nothing, not even ';'
  b.addRawPara("xy", 0);     // no bytes, the separator only
  b.addPara(std::string("a\0b", 3));  // taken up to its NUL
  EXPECT_EQ(Text(b.getMsgBuffer()), "Data;;r;a\\w;;a;");
}

TEST(MessageBuilder, FieldThatDoesNotFitIsDroppedButItsSeparatorStays) {
  struct Case {
    int capacity;
    const char* field;
    const char* expect;
  } cases[] = {
      {10, "abcd", "N;abcd;"},      // 7 bytes, fits
      {10, "abcdefg", "N;abcdefg;"},  // exactly 10
      {10, "abcdefgh", "N;abcdefgh"},  // the field fits, its ';' no longer does
      {10, "abcdefghi", "N;;"},     // 9 > 8 left: dropped, ';' goes in
      {10, "abc;e", "N;abc\\;e;"},  // escaped length 6 counts
      {10, "ab;;;e", "N;;"},        // escaped 9 > 8
      {3, "ab", "N;;"},             // one byte left: only ';'
      {2, "a", "N;"},               // no room at all
  };
  for (const Case& c : cases) {
    MessageBuilder b("N", c.capacity);
    b.addPara(c.field);
    EXPECT_EQ(Text(b.getMsgBuffer()), c.expect) << c.capacity << " " << c.field;
  }
}

TEST(MessageBuilder, WithoutBufferEveryAddDoesNothing) {
  MessageBuilder b("Name", 0);
  EXPECT_FALSE(b.hasBuffer());
  b.addPara("x");
  b.addRawPara("y", 1);
  CBiDirectionString* shared = b.getMsgBuffer();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->getDataLen(), 0);
  // A sender prepends a header and appends the NUL: the shared buffer must
  // not keep them for the next builder.
  shared->push_begin("STUN;000000001;R;");
  shared->push_end(static_cast<unsigned char>(0));
  MessageBuilder other("Other", -1);
  EXPECT_EQ(other.getMsgBuffer(), shared);
  EXPECT_EQ(other.getMsgBuffer()->getDataLen(), 0);
}

TEST(MsgParser, ReadsTheBuildersText) {
  MessageBuilder b("Hello");
  b.addPara("a;b");
  b.addPara("");
  b.addPara("x,y\\");
  std::vector<char> w = Wire(Text(b.getMsgBuffer()));
  ASSERT_EQ(w.size(), 20u);
  MsgParser p(w.data(), static_cast<int>(w.size()), ';', ',');
  EXPECT_STREQ(p.getFirstPara(), "Hello");
  EXPECT_STREQ(p.getNextPara(), "a;b");
  EXPECT_STREQ(p.getNextPara(), "");
  EXPECT_STREQ(p.getNextPara(), "x,y\\");
  EXPECT_EQ(p.getNextPara(), nullptr);
  EXPECT_EQ(p.getNextPara(), nullptr);
}

struct UnescapeCase {
  const char* name;
  const char* wire;  // one field as received, without its ';'
  const char* field;
};

void PrintTo(const UnescapeCase& c, std::ostream* os) { *os << c.name; }

class MsgParserUnescape : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(MsgParserUnescape, FieldAsPeersReadIt) {
  const UnescapeCase& c = GetParam();
  std::vector<char> w = Wire(std::string("Name;") + c.wire + ";");
  MsgParser p(w.data(), static_cast<int>(w.size()));
  ASSERT_STREQ(p.getFirstPara(), "Name");
  EXPECT_STREQ(p.getNextPara(), c.field);
  EXPECT_EQ(p.getNextPara(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MsgParserUnescape,
    ::testing::Values(UnescapeCase{"plain", "abc", "abc"}, UnescapeCase{"escapedSemicolon", "a\\;x", "a;x"},
                      UnescapeCase{"escapedAtStartKeepsBackslash", "\\;x", "\\;x"},
                      UnescapeCase{"doubleBackslash", "a\\\\b", "a\\b"},
                      UnescapeCase{"runDropsOnlyFirst", "a\\\\\\;", "a\\\\;"},
                      UnescapeCase{"escapedComma", "x\\,y", "x,y"},
                      UnescapeCase{"lonelyBackslashBeforeLetter", "a\\b", "ab"},
                      UnescapeCase{"backslashAtStartAlone", "\\\\", "\\\\"},
                      UnescapeCase{"longRun", "a\\\\\\\\\\\\\\\\", "a\\\\\\\\\\\\\\"}),
    [](const ::testing::TestParamInfo<UnescapeCase>& i) { return std::string(i.param.name); });

TEST(MsgParser, SeparatorAfterOddBackslashesBelongsToTheField) {
  // Two fields: "a\\" ends at the ';' after two backslashes; "b\;c" holds an
  // escaped one.
  std::vector<char> w = Wire("a\\\\;b\\;c;");
  MsgParser p(w.data(), static_cast<int>(w.size()));
  EXPECT_STREQ(p.getFirstPara(), "a\\");
  EXPECT_STREQ(p.getNextPara(), "b;c");
  EXPECT_EQ(p.getNextPara(), nullptr);
}

TEST(MsgParser, EmptyFieldAfterAnEscapedBackslash) {
  std::vector<char> w = Wire("x\\\\;;y;");
  MsgParser p(w.data(), static_cast<int>(w.size()));
  EXPECT_EQ(AllFields(p), (std::vector<std::string>{"x\\", "", "y"}));
}

TEST(MsgParser, LastFieldLeavesTheFinalNul) {
  std::vector<char> w = Wire("A;B;");
  MsgParser p(w.data(), static_cast<int>(w.size()));
  EXPECT_EQ(p.getRemainLength(), 5);
  EXPECT_STREQ(p.getFirstPara(), "A");
  EXPECT_EQ(p.getRemainLength(), 3);
  EXPECT_STREQ(p.getNextPara(), "B");
  EXPECT_EQ(p.getRemainLength(), 1);
  EXPECT_EQ(p.getNextPara(), nullptr);
  EXPECT_EQ(p.getRemainLength(), 1);
  char* rest = p.getRestData(false);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(*rest, '\0');
}

TEST(MsgParser, RestDataIsTheUnconsumedTextUnchanged) {
  std::vector<char> w = Wire("Data;peer;raw\\;bytes;and,more\\\\;");
  MsgParser p(w.data(), static_cast<int>(w.size()));
  EXPECT_STREQ(p.getFirstPara(), "Data");
  EXPECT_STREQ(p.getNextPara(), "peer");
  int remain = p.getRemainLength();
  char* rest = p.getRestData(true);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(std::string(rest, static_cast<size_t>(remain)), std::string("raw\\;bytes;and,more\\\\;\0", 23));
  EXPECT_EQ(p.getRemainLength(), 0);
  EXPECT_EQ(p.getRestData(false), nullptr);
  EXPECT_EQ(p.getNextPara(), nullptr);
}

TEST(MsgParser, OtherSeparatorPairs) {
  struct Case {
    char sep, second;
    const char* wire;
    std::vector<std::string> fields;
  } cases[] = {
      {',', ' ', "alice 1.2.3.4,bob\\,x,", {"alice 1.2.3.4", "bob,x"}},
      {'|', ',', "10.0.0.1,24|10.0.0.9\\|x|", {"10.0.0.1,24", "10.0.0.9|x"}},
      {';', ',', "a,b;", {"a,b"}},  // the second separator never splits
  };
  for (const Case& c : cases) {
    std::vector<char> w = Wire(c.wire);
    MsgParser p(w.data(), static_cast<int>(w.size()), c.sep, c.second);
    EXPECT_EQ(AllFields(p), c.fields) << c.wire;
  }
}

TEST(MsgParser, EmbeddedNulEndsTheText) {
  // "A;" then a NUL in the middle, then more fields: reading stops there and
  // stays stopped; nothing past the NUL is read as a field.
  const char raw[] = "A;B\0C;D;";
  std::vector<char> w(raw, raw + sizeof(raw));
  MsgParser p(w.data(), static_cast<int>(w.size()));
  EXPECT_STREQ(p.getFirstPara(), "A");
  EXPECT_EQ(p.getNextPara(), nullptr);
  EXPECT_EQ(p.getNextPara(), nullptr);
  EXPECT_EQ(p.getRestData(false), nullptr);
}

TEST(MsgParser, TextWithoutAnyUnescapedSeparatorGivesNothing) {
  std::vector<char> w = Wire("abc\\;");
  MsgParser p(w.data(), static_cast<int>(w.size()));
  EXPECT_EQ(p.getFirstPara(), nullptr);
  EXPECT_EQ(p.getNextPara(), nullptr);
}

TEST(MsgParser, SeparatorAsFirstByte) {
  std::vector<char> w = Wire(";;x;");
  MsgParser p(w.data(), static_cast<int>(w.size()));
  EXPECT_EQ(AllFields(p), (std::vector<std::string>{"", "", "x"}));
}

TEST(MsgParser, LongBackslashRunIsReadWithinTheText) {
  // 4001 backslashes then ';': an odd run escapes the separator, so no field.
  std::string odd(4001, '\\');
  std::vector<char> w = Wire(odd + ";");
  MsgParser p(w.data(), static_cast<int>(w.size()));
  EXPECT_EQ(p.getFirstPara(), nullptr);
  // An even run ends the field; only the first backslash is dropped.
  std::vector<char> e = Wire(std::string("a") + std::string(4000, '\\') + ";");
  MsgParser q(e.data(), static_cast<int>(e.size()));
  char* f = q.getFirstPara();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::strlen(f), 4000u);
}

// Validation: the process-wide log ring shows whether a line was written.
class MsgParserValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr_ = dynamic_cast<CVXLOGManagerImp*>(GetLogManager());
    ASSERT_NE(mgr_, nullptr);
    ASSERT_NE(mgr_->Header(), nullptr);
    // Constructing a parser registers the category; make it log at TRACE.
    char t[] = "x;";
    MsgParser warm(t, 3);
    int cat = mgr_->FindCategory("MsgParser");
    ASSERT_GE(cat, 0);
    mgr_->SetLevel(static_cast<uint8_t>(cat), TRACE);
  }
  void TearDown() override {
    int cat = mgr_->FindCategory("MsgParser");
    if (cat >= 0) mgr_->SetLevel(static_cast<uint8_t>(cat), INFO);
  }
  // Text of the record written while `f` ran, or "" when none was.
  template <class F>
  std::string LoggedBy(F f) {
    testsupport::LogCapture cap;
    f();
    auto records = cap.Records();
    return records.empty() ? "" : records.front().text;
  }
  CVXLOGManagerImp* mgr_ = nullptr;
};

TEST_F(MsgParserValidation, RefusedTextsAndTheirLogLines) {
  struct Case {
    std::string bytes;  // exactly the bytes given, length included
    bool accepted;
    const char* log;  // start of the expected line, "" for none
  } cases[] = {
      {std::string("\0", 1), false, ""},
      {std::string(";", 1), false, ""},
      {std::string("A;B;x", 5), false, "dataBuf[datalen-1]!=MsgEndFlag, dataBuf[datalen-1]=x"},
      {std::string("A;Bx\0", 5), false, ""},
      {std::string("A;BCDEFx\0", 9), false,
       "dataBuf[datalen-2]!=LevelOneSeperator, datalen=9, 44(D) 45(E) 46(F) 78(x)"},
      {std::string(";\0", 2), true, ""},
      {std::string("A;B;\0", 5), true, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> w(c.bytes.begin(), c.bytes.end());
    bool accepted = false;
    std::string line = LoggedBy([&] {
      MsgParser p(w.data(), static_cast<int>(w.size()));
      accepted = p.getFirstPara() != nullptr;
    });
    EXPECT_EQ(accepted, c.accepted) << c.bytes;
    EXPECT_EQ(line.compare(0, std::strlen(c.log), c.log), 0) << "got: " << line;
    if (c.log[0] == '\0') {
      EXPECT_EQ(line, "");
    }
  }
  MsgParser none(nullptr, 10);
  EXPECT_EQ(none.getFirstPara(), nullptr);
  EXPECT_EQ(none.getNextPara(), nullptr);
  EXPECT_EQ(none.getRestData(true), nullptr);
  EXPECT_EQ(none.getRemainLength(), 0);
}

TEST(MessageRoundTrip, FieldsThatPeersReadBackUnchanged) {
  // Fields that neither start with a special character nor hold a backslash
  // right before one come back exactly; every field comes back as one field.
  std::vector<std::string> fields = {"Register", "grp", "us,er", "0123abcd", "3.4.0",
                                     "a;b;c",    "",    "x\\y",  "19800,192.168.1.5,"};
  MessageBuilder b(fields[0].c_str());
  for (size_t i = 1; i < fields.size(); ++i) b.addPara(fields[i]);
  std::vector<char> w = Wire(Text(b.getMsgBuffer()));
  MsgParser p(w.data(), static_cast<int>(w.size()));
  EXPECT_EQ(AllFields(p), fields);
}

}  // namespace
