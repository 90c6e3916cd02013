#include "UserKeysSetup.h"

#include <cctype>
#include <cstring>

#include "KeyValueLine.h"
#include "Runner.h"
#include "StringUtils.h"
#include "UserInfo.h"

namespace {

// Longest confirmation answer kept; only its first letter counts.
constexpr size_t kConfirmationCapacity = 15;

// White space between answers. A NUL byte counts as such: it cannot be part
// of a text.
bool IsAnswerSeparator(int ch) { return ch == '\0' || isspace(ch) != 0; }

// The next word of `in`, as scanf's "%s" reads it: white space and blank
// lines first are skipped, the word ends at white space. At most size - 1
// bytes are stored (the rest of the word is read and dropped) and the text is
// terminated. Returns the length of the whole word, or -1 (field unchanged)
// when the input ends before a word.
long ReadAnswer(FILE* in, char* field, size_t size) {
  int ch;
  do {
    ch = getc(in);
  } while (ch != EOF && IsAnswerSeparator(ch));
  if (ch == EOF) return -1;

  size_t length = 0;
  size_t stored = 0;
  for (; ch != EOF && !IsAnswerSeparator(ch); ch = getc(in)) {
    if (stored + 1 < size) field[stored++] = static_cast<char>(ch);
    length++;
  }
  if (size > 0) field[stored] = '\0';
  return static_cast<long>(length);
}

void Prompt(FILE* out, const char* format, const char* value) {
  fprintf(out, format, value);
  fflush(out);
}

// One word that the file gives back as it was written: not empty, and
// without the white space that the reader trims or splits lines at.
bool IsOneWord(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

void ReportTooLong(FILE* out, const char* what, int capacity) {
  fprintf(out, "The %s is longer than %d characters: nothing is written.\n", what, capacity);
  fflush(out);
}

int ConfigureUserInfo(const char* path) { return ConfigureUserInfo(path, stdin, stdout); }

int ConfigureUserInfo(const char* path, FILE* in, FILE* out) {
  UserInfo info;
  InitUserInfo(&info);
  // A file that cannot be read leaves the defaults.
  ReadUserInfo(path, &info);

  // Without an answer (input ended) group and user keep what is shown.
  Prompt(out, "Your group name is [%s]:", info.groupname);
  ReadAnswer(in, info.groupname, sizeof(info.groupname));
  Prompt(out, "Your user name is [%s]:", info.username);
  ReadAnswer(in, info.username, sizeof(info.username));

  Prompt(out, "the password for the user %s is :", info.username);
  char password[kDialoguePasswordCapacity + 1] = "";
  if (ReadAnswer(in, password, sizeof(password)) > kDialoguePasswordCapacity) {
    ReportTooLong(out, "password", kDialoguePasswordCapacity);
    return 1;
  }
  HashPassword(password, info.passwd);
  memset(password, 0, sizeof(password));

  Prompt(out, "The program will write the new value to the config file:%s\n", OrEmpty(path));
  Prompt(out, "%s", "Are you sure?[Y/N]:");
  char answer[kConfirmationCapacity + 1] = "";
  ReadAnswer(in, answer, sizeof(answer));
  if (answer[0] != 'Y' && answer[0] != 'y') return 1;
  return WriteUserInfo(&info, path) == 0 ? 0 : 1;
}

int WriteUserKeysFile(const char* group, const char* user, const char* password, const char* path) {
  if (!IsOneWord(group)) {
    fprintf(stderr, "The group name must be one word: nothing is written.\n");
    return 1;
  }
  if (!IsOneWord(user)) {
    fprintf(stderr, "The user name must be one word: nothing is written.\n");
    return 1;
  }
  UserInfo info;
  InitUserInfo(&info);
  SafeStrCpy(info.groupname, group, sizeof(info.groupname));
  SafeStrCpy(info.username, user, sizeof(info.username));
  HashPassword(password, info.passwd);
  return WriteUserInfo(&info, path);
}
