// Message texts: fields each ended by a separator, with a backslash escape for
// the characters that would otherwise end a field. MessageBuilder writes such
// a text into a CBiDirectionString; MsgParser reads a received one in place.
#ifndef MESHWAVE_MESSAGECODEC_H
#define MESHWAVE_MESSAGECODEC_H

#include <cstdint>
#include <string>

#include "CBiDirectionString.h"

// The part shared by the reader and the writer: escape character, separators
// and the escaping and unescaping rules.
class MessageCodec {
 public:
  MessageCodec(char levelOne, char levelTwo);
  ~MessageCodec() = default;
  MessageCodec(const MessageCodec&) = delete;
  MessageCodec& operator=(const MessageCodec&) = delete;

  // True when c is the escape character or one of the two separators.
  bool IsSpecial(char c) const {
    return c == EscapeChar || c == LevelOneSeperator || c == LevelTwoSeperator;
  }
  // Number of bytes `len` bytes of `in` take once escaped (without a NUL).
  int EscapedLength(const char* in, int len) const;
  // Writes `len` bytes of `in` escaped to `out` (room for 2*len + 1 bytes)
  // and NUL-terminates it; returns the escaped length.
  int Escape(const char* in, int len, char* out) const;
  // Unescapes a NUL-terminated field in place. A backslash is dropped unless
  // it is the field's first character or follows a backslash (as received).
  // Deliberately not the exact inverse of Escape: peers read fields this way.
  static void Unescape(char* field);
  // Offset, relative to `from`, of the first separator at or after `from`
  // and before the first NUL that is preceded by an even number of
  // backslashes counted back no further than `from`; -1 when there is none.
  int FindSeperator(const char* text, int from) const;

 protected:
  char EscapeChar;
  char LevelOneSeperator;
  char LevelTwoSeperator;
  char MsgEndFlag;
  char* m_pBuffer = nullptr;  // parser: the text being read (not owned)
  int32_t m_iLength = 0;      // parser: its length, final NUL included
  char SpecialChars[255];
  int32_t m_iPosition = 0;                 // parser: offset of the next unread byte
  CBiDirectionString* m_pOutput = nullptr;  // builder: the text being written (owned)
};

class MsgParser : public MessageCodec {
 public:
  // `text` is read and modified in place and must outlive the parser and the
  // fields it returns; `length` counts the final NUL. A text that does not end
  // in a separator and a NUL is refused: every read then returns null.
  MsgParser(char* text, int length, char seperator = ';', char secondSeperator = ',');
  ~MsgParser() = default;

  // The first field, unescaped and NUL-terminated in place; null when absent.
  char* getFirstPara();
  // The next field likewise; null at the end of the text.
  char* getNextPara();
  // Bytes not yet consumed, the final NUL included.
  int getRemainLength() const;
  // The first unconsumed byte, not unescaped; null when nothing is left.
  // With `consume` the position moves to the end.
  char* getRestData(bool consume);

 private:
  char* TakeField(int from);
};

class MessageBuilder : public MessageCodec {
 public:
  static constexpr int kDefaultCapacity = 2000;

  // Adds the name (escaped, followed by ';') as the first field unless it is
  // null or empty.
  explicit MessageBuilder(const char* name, int capacity = kDefaultCapacity);
  ~MessageBuilder();

  // Adds the field escaped and followed by ';'; null or empty adds ';' alone.
  // A field that does not fit is dropped; its ';' still goes in when it fits.
  void addPara(const char* para);
  // A standard string is taken up to its first NUL, like a C text.
  void addPara(const std::string& para);
  // Adds the bytes as they are (not escaped), then ';'; null adds nothing.
  void addRawPara(const void* bytes, int count);

  bool hasBuffer() const { return m_pOutput != nullptr; }
  // The text written so far, still owned by the builder. Without a buffer, a
  // shared empty buffer that no push can change.
  CBiDirectionString* getMsgBuffer();

 private:
  void AppendEscaped(const char* para, int len);
};

#endif  // MESHWAVE_MESSAGECODEC_H
