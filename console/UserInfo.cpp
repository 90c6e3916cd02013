#include "UserInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KeyValueLine.h"
#include "StringUtils.h"

const char kUserKeysHeader[] = "#NOTICE:THE FILE IS GENERATED AUTOMATICALLY ,PLEASE DON'T CHANGE BY YOURSELF";
const char kDefaultUserKey2[] = "1800";

namespace {

// The built-in UserKey1, kept with every byte moved up by kUserKey1Shift so
// that it does not show up in the binary as plain text.
const char kUserKey1Scrambled[] = "PhvkzdyhNh|034";
constexpr int kUserKey1Shift = 3;

// Values are read into an area of this size (values up to 255 characters),
// then cut to their field.
constexpr size_t kReadValueSize = 256;

// The text of a field, never past its end even when it lacks its NUL.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N - 1));
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The six lines of the file; false when a value would break its line.
bool FormatUserKeys(const UserInfo& info, std::string* out) {
  const std::pair<const char*, std::string> lines[] = {
      {"UserKey1", FieldText(info.UserKey1)}, {"UserKey2", FieldText(info.UserKey2)},
      {"groupname", FieldText(info.groupname)}, {"username", FieldText(info.username)},
      {"passwd", FieldText(info.passwd)},
  };
  *out = std::string(kUserKeysHeader) + "\n";
  for (const auto& line : lines) {
    if (HasLineBreak(line.second)) return false;
    *out += std::string(line.first) + "=" + line.second + "\n";
  }
  return true;
}

// The file a write replaces: the one a symbolic link names, so that the link
// stays; the path as given when nothing exists there yet.
std::string ResolveTarget(const char* path) {
  char* real = realpath(path, nullptr);
  if (real == nullptr) return path;
  std::string resolved = real;
  free(real);
  return resolved;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes the rename itself durable; a directory that cannot be synced still
// holds the new file, so a failure here is not reported.
void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Gives the new file the owner of the old one. Only root may give a file
// away; anyone else keeps the new file as their own, with the old mode, which
// is not worth failing the write for.
void TryKeepOwner(int fd, const struct stat& old) {
  const int rc = fchown(fd, old.st_uid, old.st_gid);
  (void)rc;
}

// Writes `content` to a new file in `dir` with the mode (and, when allowed,
// the owner) of `old`, or 0600 without one, and renames it to `target`.
bool ReplaceFile(const std::string& target, const std::string& dir, const std::string& content,
                 const struct stat* old) {
  std::string temp = dir + "/.userkeys.XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return false;

  bool ok = WriteAll(fd, content);
  if (ok && old != nullptr) {
    TryKeepOwner(fd, *old);
    ok = fchmod(fd, old->st_mode & 0777) == 0;
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  SyncDirectory(dir);
  return true;
}

}  // namespace

const char* DefaultUserKey1() {
  static const std::string clear = [] {
    std::string text = kUserKey1Scrambled;
    ShiftStringBytes(text, -kUserKey1Shift);
    return text;
  }();
  return clear.c_str();
}

void InitUserInfo(UserInfo* info) {
  if (info == nullptr) return;
  memset(info, 0, sizeof(*info));
  SafeStrCpy(info->UserKey1, DefaultUserKey1(), sizeof(info->UserKey1));
  SafeStrCpy(info->UserKey2, kDefaultUserKey2, sizeof(info->UserKey2));
}

int ReadUserInfo(const char* path, UserInfo* info) {
  if (path == nullptr || info == nullptr) return 0;
  // Non-blocking, so that a FIFO given as the file does not wait for a
  // writer; only a regular file is read.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 0;
  }

  const struct {
    const char* key;
    char* field;
    size_t size;
  } fields[] = {
      {"UserKey1", info->UserKey1, sizeof(info->UserKey1)},
      {"UserKey2", info->UserKey2, sizeof(info->UserKey2)},
      {"groupname", info->groupname, sizeof(info->groupname)},
      {"username", info->username, sizeof(info->username)},
      {"passwd", info->passwd, sizeof(info->passwd)},
  };
  char value[kReadValueSize];
  for (const auto& f : fields)
    if (GetValueByKey(fd, f.key, value, sizeof(value)) == 0) SafeStrCpy(f.field, value, f.size);
  close(fd);
  return 1;
}

int WriteUserInfo(const UserInfo* info, const char* path) {
  if (info == nullptr || path == nullptr || path[0] == '\0') return 0;
  std::string content;
  if (!FormatUserKeys(*info, &content)) return 0;

  const std::string target = ResolveTarget(path);

  struct stat old;
  const bool exists = stat(target.c_str(), &old) == 0;
  // Never put a regular file in the place of a directory, device or FIFO,
  // nor replace a file that the caller may not write to.
  if (exists && (!S_ISREG(old.st_mode) || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)) return 0;
  return ReplaceFile(target, DirectoryOf(target), content, exists ? &old : nullptr) ? 1 : 0;
}
