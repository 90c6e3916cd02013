// The two ways the user's identity gets into the user-keys file: "-c", a
// dialogue on the terminal that shows the current group and user and asks for
// group, user, password and a confirmation; and "-w", which writes the file
// from the command line without questions. Both start from a fresh record,
// store the password only in its stored form, and replace the whole file.
//
// Threading: main thread only (standard input and output).
#ifndef MESHWAVE_USERKEYSSETUP_H
#define MESHWAVE_USERKEYSSETUP_H

#include <cstdio>

// Longest password the dialogue takes; a longer answer is refused.
constexpr int kDialoguePasswordCapacity = 31;

// The dialogue on standard input and output, rewriting the file at `path`.
// Returns 0 only when the user confirmed and the file could not be written,
// else 1 (written, not confirmed, input ended, or the password refused).
int ConfigureUserInfo(const char* path);
// The same dialogue on the given streams.
int ConfigureUserInfo(const char* path, FILE* in, FILE* out);

// Writes the user-keys file for group, user and password (in clear; stored
// in its stored form) to `path`. Group and user are cut to their fields; one
// that holds white space is refused with a message on standard error, since
// the file could not give it back. Returns 0 when the file could not be
// written, else 1 (written or refused).
int WriteUserKeysFile(const char* group, const char* user, const char* password, const char* path);

// The refusal of a text longer than `capacity` characters that is never cut:
// a password (its digest would silently fail every login) or the name of the
// file to write (a cut name is another file). `what` names the text.
void ReportTooLong(FILE* out, const char* what, int capacity);

#endif  // MESHWAVE_USERKEYSSETUP_H
