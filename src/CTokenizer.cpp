/*
 * Splits a text at one delimiter character, either in the caller's text or in a private NUL-ended
 * copy. Init fixes the text, its length and the start position once. Each NextToken call then
 * resumes at the stored position and overwrites the next delimiter with a NUL.
 */
#include "CTokenizer.h"

#include <cstdint>
#include <cstring>
#include <new>

CTokenizer::CTokenizer(char* text, char delimiter, bool copy) : m_Delimiter(delimiter) { Init(text, copy); }

CTokenizer::CTokenizer(const char* text, char delimiter) : m_Delimiter(delimiter) {
  // Only read here: the private copy is what gets cut.
  Init(const_cast<char*>(text), true);
}

void CTokenizer::Init(char* text, bool copy) {
  if (text == nullptr || text[0] == '\0') return;
  const size_t length = std::strlen(text);
  // Positions are 32-bit; a text longer than that is not split at all.
  if (length > static_cast<size_t>(INT32_MAX)) return;
  if (copy) {
    char* own = new (std::nothrow) char[length + 1];
    if (own == nullptr) return;
    std::memcpy(own, text, length + 1);
    m_pText = own;
    m_bOwnsCopy = true;
  } else {
    m_pText = text;
  }
  m_iLength = static_cast<int32_t>(length);
  m_iPosition = 0;
}

CTokenizer::~CTokenizer() {
  if (m_bOwnsCopy) delete[] m_pText;
  m_pText = nullptr;
}

char* CTokenizer::NextToken() {
  // Once the position reaches the length, every later call returns null. For example, "a:b" yields
  // "a" (position 2), then "b" (position 3), then null.
  if (m_pText == nullptr || m_iPosition >= m_iLength) return nullptr;
  char* token = m_pText + m_iPosition;
  for (int32_t i = m_iPosition; i < m_iLength; ++i) {
    if (m_pText[i] == m_Delimiter) {
      m_pText[i] = '\0';
      m_iPosition = i + 1;
      return token;
    }
  }
  m_iPosition = m_iLength;
  return token;
}
