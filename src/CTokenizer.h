// A small splitter that cuts a text into tokens at one delimiter character,
// in place: each delimiter found is overwritten with a NUL and the token before
// it is handed out. Used to cut "host:port" entries of the relay-server list.
//
// The tokenizer works either in the caller's text (which it then modifies and
// which must outlive it) or in a private copy that it owns and frees. The
// tokens it returns point into that text. A value object of one thread; not
// copyable.
#ifndef MESHWAVE_CTOKENIZER_H
#define MESHWAVE_CTOKENIZER_H

#include <cstdint>

class CTokenizer {
 public:
  // A null or empty text gives an empty tokenizer. With `copy` the
  // tokenizer works in a private NUL-ended copy of `text`.
  CTokenizer(char* text, char delimiter, bool copy);
  // Always works in a private copy: a constant text cannot be cut in place.
  CTokenizer(const char* text, char delimiter);
  ~CTokenizer();
  CTokenizer(const CTokenizer&) = delete;
  CTokenizer& operator=(const CTokenizer&) = delete;

  // The next token, NUL-terminated; null once the text is used up. Two
  // delimiters in a row give an empty token; a text that ends in the
  // delimiter gives no empty token after it.
  char* NextToken();

 private:
  void Init(char* text, bool copy);

  char* m_pText = nullptr;
  int32_t m_iLength = 0;
  char m_Delimiter;
  int32_t m_iPosition = 0;
  bool m_bOwnsCopy = false;
};

#endif  // MESHWAVE_CTOKENIZER_H
