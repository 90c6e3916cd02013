#include "MessageCodec.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "BuildVariant.h"
#include "VXLOGManager.h"

namespace {
LogCategory s_parserCat("MsgParser");

// Returned by a builder whose buffer could not be allocated. It has no block,
// so a caller that prepends a header or appends a NUL to it changes nothing
// and no state leaks between messages or threads through it.
CBiDirectionString* SharedEmptyBuffer() {
  static CBiDirectionString s_empty(0);
  return &s_empty;
}
}  // namespace

// ---------------------------------------------------------------------------

MessageCodec::MessageCodec(char levelOne, char levelTwo)
    : EscapeChar('\\'), LevelOneSeperator(levelOne), LevelTwoSeperator(levelTwo), MsgEndFlag('\0') {
  std::memset(SpecialChars, 0, sizeof(SpecialChars));
  std::snprintf(SpecialChars, sizeof(SpecialChars), "%c%c%c", EscapeChar, LevelOneSeperator, LevelTwoSeperator);
}

int MessageCodec::EscapedLength(const char* in, int len) const {
  int extra = 0;
  for (int i = 0; i < len; ++i)
    if (IsSpecial(in[i])) ++extra;
  return len + extra;
}

int MessageCodec::Escape(const char* in, int len, char* out) const {
  int o = 0;
  for (int i = 0; i < len; ++i) {
    char c = in[i];
    if (IsSpecial(c)) out[o++] = EscapeChar;
    out[o++] = c;
  }
  out[o] = '\0';
  return o;
}

void MessageCodec::Unescape(char* field) {
  if (field == nullptr || field[0] == '\0') return;
  // Written in place: the write index never passes the read index, and the
  // character before the read index is remembered as it was received.
  char prev = field[0];
  size_t w = 1;
  for (size_t r = 1; field[r] != '\0'; ++r) {
    char c = field[r];
    if (!(c == '\\' && prev != '\\')) field[w++] = c;
    prev = c;
  }
  field[w] = '\0';
}

int MessageCodec::FindSeperator(const char* text, int from) const {
  // One forward pass: the parity of the backslash run in front of each byte
  // is known without looking back, so long runs cost nothing extra.
  bool escaped = false;
  for (int i = from; text[i] != '\0'; ++i) {
    char c = text[i];
    if (c == LevelOneSeperator && !escaped) return i - from;
    escaped = (c == EscapeChar) ? !escaped : false;
  }
  return -1;
}

// ---------------------------------------------------------------------------

MsgParser::MsgParser(char* text, int length, char seperator, char secondSeperator)
    : MessageCodec(seperator, secondSeperator) {
  uint8_t cat = s_parserCat.Get();
  if (text == nullptr || length <= 1) return;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
  if (text[length - 1] != MsgEndFlag) {
    VXLOG(cat, TRACE, "dataBuf[datalen-1]!=MsgEndFlag, dataBuf[datalen-1]=%c\n", text[length - 1]);
    return;
  }
  if (text[length - 2] != LevelOneSeperator) {
    if (length >= 9) {
      VXLOG(cat, TRACE,
            "dataBuf[datalen-2]!=LevelOneSeperator, datalen=%d, %.2X(%c) %.2X(%c) %.2X(%c) %.2X(%c)\n", length,
            u[length - 5], text[length - 5], u[length - 4], text[length - 4], u[length - 3], text[length - 3],
            u[length - 2], text[length - 2]);
    }
    return;
  }
  m_pBuffer = text;
  m_iLength = length;
  m_iPosition = 0;
}

char* MsgParser::TakeField(int from) {
  // The text ends in a NUL, so the search stops inside it.
  int i = FindSeperator(m_pBuffer, from);
  if (i < 0) {
    // Nothing more can be read: an embedded NUL or a missing separator ends it.
    m_iPosition = m_iLength;
    return nullptr;
  }
  char* field = m_pBuffer + from;
  field[i] = '\0';
  m_iPosition = from + i + 1;
  Unescape(field);
  return field;
}

char* MsgParser::getFirstPara() {
  if (m_pBuffer == nullptr) return nullptr;
  return TakeField(0);
}

char* MsgParser::getNextPara() {
  if (m_pBuffer == nullptr) return nullptr;
  if (m_iPosition >= m_iLength - 1) return nullptr;
  return TakeField(m_iPosition);
}

int MsgParser::getRemainLength() const { return m_iLength - m_iPosition; }

char* MsgParser::getRestData(bool consume) {
  if (m_pBuffer == nullptr || m_iPosition >= m_iLength) return nullptr;
  char* rest = m_pBuffer + m_iPosition;
  if (consume) m_iPosition = m_iLength;
  return rest;
}

// ---------------------------------------------------------------------------

MessageBuilder::MessageBuilder(const char* name, int capacity) : MessageCodec(';', ',') {
  m_pOutput = new (std::nothrow) CBiDirectionString(capacity);
  if (m_pOutput == nullptr || !m_pOutput->IsValid()) {
    delete m_pOutput;
    m_pOutput = nullptr;
    VXLOG(kMainCategory, ERROR, buildvariant::kBuilderAllocFailedText);
    return;
  }
  if (name != nullptr && name[0] != '\0') addPara(name);
}

MessageBuilder::~MessageBuilder() {
  delete m_pOutput;
  m_pOutput = nullptr;
}

void MessageBuilder::AppendEscaped(const char* para, int len) {
  // The escaped field goes straight into the output: its length is known
  // first, and the field is dropped whole when it does not fit.
  int before = m_pOutput->getDataLen();
  int escLen = EscapedLength(para, len);
  if (escLen > 0 && m_pOutput->push_end_index(escLen) == 0) {
    char* dst = reinterpret_cast<char*>(m_pOutput->getDataPtr(before));
    int o = 0;
    for (int i = 0; i < len; ++i) {
      char c = para[i];
      if (IsSpecial(c)) dst[o++] = EscapeChar;
      dst[o++] = c;
    }
  }
  m_pOutput->push_end(static_cast<unsigned char>(LevelOneSeperator));
}

void MessageBuilder::addPara(const char* para) {
  if (m_pOutput == nullptr) return;
  size_t n = para == nullptr ? 0 : std::strlen(para);
  // Longer than any capacity once escaped: it cannot fit.
  if (n > static_cast<size_t>(INT_MAX / 2)) {
    m_pOutput->push_end(static_cast<unsigned char>(LevelOneSeperator));
    return;
  }
  AppendEscaped(para, static_cast<int>(n));
}

void MessageBuilder::addPara(const std::string& para) { addPara(para.c_str()); }

void MessageBuilder::addRawPara(const void* bytes, int count) {
  if (m_pOutput == nullptr || bytes == nullptr) return;
  m_pOutput->push_end(bytes, count);
  m_pOutput->push_end(static_cast<unsigned char>(LevelOneSeperator));
}

CBiDirectionString* MessageBuilder::getMsgBuffer() {
  if (m_pOutput != nullptr) return m_pOutput;
  return SharedEmptyBuffer();
}
