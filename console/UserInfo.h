// The user-keys record and the user-keys file: the identity (group, user and
// the stored form of the password) with two key texts, as "-c" and "-w" write
// it for the client configuration to read.
//
// The file is a plain configuration file: a header comment and the five keys
// of the record, one "key=value" line each, nothing else. Writing replaces the
// whole file at once (a temporary file in the same directory renamed into
// place), so a failed write leaves the old file as it was.
//
// Threading: no shared state; any thread, one record per caller.
#ifndef MESHWAVE_USERINFO_H
#define MESHWAVE_USERINFO_H

// Fixed-size NUL-terminated texts, in this order (177 bytes in all).
struct UserInfo {
  char UserKey1[20];
  char UserKey2[5];
  char groupname[32];
  char username[20];
  char passwd[100];  // the stored password form: 0x01 and 32 hex digits
};
static_assert(sizeof(UserInfo) == 177, "the user-keys record is 177 bytes");

// The header line of the file, without its LF.
extern const char kUserKeysHeader[];
// UserKey2 of a fresh record.
extern const char kDefaultUserKey2[];

// A fresh record: zero-filled, with the built-in UserKey1 and kDefaultUserKey2.
void InitUserInfo(UserInfo* info);

// The built-in UserKey1 text in clear.
const char* DefaultUserKey1();

// Overlays `info` with the values of UserKey1, UserKey2, groupname, username
// and passwd found in the file at `path` (each cut to its field). 0 when the
// file cannot be opened or is not a regular file (record unchanged), else 1.
int ReadUserInfo(const char* path, UserInfo* info);

// Replaces the file at `path` with the user-keys file of `info`. A new file
// gets mode 0600; an existing one keeps its mode and, where allowed, its
// owner. A symbolic link is followed: the file it names is replaced. Returns
// 0 (and leaves any old file unchanged) when the file cannot be written: no
// path, an existing target that is not a regular file, a directory that
// cannot take the temporary file, a failed write, or a field that holds a line
// break; else 1.
int WriteUserInfo(const UserInfo* info, const char* path);

#endif  // MESHWAVE_USERINFO_H
