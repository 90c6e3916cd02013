/*
 * Holds one directory descriptor and does every file operation relative to it with openat, fstatat
 * and unlinkat, so a link later swapped in for the path does not redirect them. With no
 * descriptor, OpenForAppend returns -1, Holds and Remove return false, and the listing returns
 * EBADF. Names are limited to single entries of that directory.
 */
#include "LogDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A trailing slash makes the kernel follow a symbolic link even under
// O_NOFOLLOW, so the directory is opened by its name without one.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool IsLink(const std::string& path) {
  struct stat64 st;
  return lstat64(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// One entry of the directory: a name without a slash, and neither "." nor "..".
bool IsEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

LogDirectory::~LogDirectory() { Close(); }

void LogDirectory::Close() {
  if (m_Fd >= 0) close(m_Fd);
  m_Fd = -1;
}

LogDirectory::OpenResult LogDirectory::Open(const std::string& path, std::string* reason) {
  Close();
  const std::string name = WithoutTrailingSlashes(path);
  const int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Any other failure, such as a missing directory, is kUnusable with no reason, and CLogFile
    // prints nothing for it.
    if (!IsLink(name)) return OpenResult::kUnusable;
    if (reason != nullptr) *reason = "it is a symbolic link";
    return OpenResult::kRefused;
  }
  struct stat64 st;
  if (fstat64(fd, &st) != 0) {
    close(fd);
    return OpenResult::kUnusable;
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    if (reason != nullptr)
      *reason = "it belongs to user " + std::to_string(st.st_uid) + ", not to " + std::to_string(geteuid());
    return OpenResult::kRefused;
  }
  m_Fd = fd;
  return OpenResult::kOpened;
}

int LogDirectory::OpenForAppend(const std::string& name) const {
  if (m_Fd < 0 || !IsEntryName(name)) return -1;
  // O_NOFOLLOW makes the open fail when the entry is a symbolic link. Otherwise the file is
  // created with mode 0666 less the umask, and every write goes to its end.
  return openat(m_Fd, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, 0666);
}

bool LogDirectory::Holds(const std::string& name) const {
  struct stat64 st;
  return m_Fd >= 0 && IsEntryName(name) && fstatat64(m_Fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int LogDirectory::ForEachRegularFile(const std::function<void(const char* name)>& visit) const {
  if (m_Fd < 0) return EBADF;
  // A descriptor of the listing's own, starting at the first entry.
  const int fd = openat(m_Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // fdopendir takes over fd, so the closedir below closes it while m_Fd stays open.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    return error;
  }
  int error = 0;
  for (;;) {
    // Clearing errno lets a null from readdir64 be told apart: 0 means the end of the listing, and
    // any other value is the error returned.
    errno = 0;
    const dirent64* entry = readdir64(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    struct stat64 st;
    if (fstatat64(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) visit(entry->d_name);
  }
  closedir(dir);
  return error;
}

bool LogDirectory::Remove(const char* name) const {
  // unlinkat with flag 0 removes only non-directories, and IsEntryName keeps the name to one entry
  // of this directory.
  return m_Fd >= 0 && name != nullptr && IsEntryName(name) && unlinkat(m_Fd, name, 0) == 0;
}
