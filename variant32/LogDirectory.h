// The file logger's log directory, held open by descriptor: the day's file is
// opened, and old files are listed, examined and deleted, through that
// descriptor, never by path again.
//
// The directory is usually one that anybody may have made first
// ("/tmp/vexnet_log/"), so it is taken only when it is a real directory (no
// symbolic link) of the program's own user. Listing and examining use the
// 64-bit interfaces: a 32-bit build could not otherwise list a file system
// with 64-bit directory offsets (ext4 under user-mode emulation) nor examine
// large files. No file offset or time type crosses this interface.
//
// Threading: none of its own; the file logger calls it under its lock.
#ifndef MESHWAVE_LOGDIRECTORY_H
#define MESHWAVE_LOGDIRECTORY_H

#include <functional>
#include <string>

class LogDirectory {
 public:
  enum class OpenResult {
    kOpened,
    kUnusable,  // missing, not a directory, or not to be opened
    kRefused,   // a symbolic link, or another user's directory
  };

  LogDirectory() = default;
  ~LogDirectory();
  LogDirectory(const LogDirectory&) = delete;
  LogDirectory& operator=(const LogDirectory&) = delete;

  // Opens `path` (trailing slashes aside), closing the one open before. When
  // refused, `reason` says why.
  OpenResult Open(const std::string& path, std::string* reason);
  void Close();
  bool IsOpen() const { return m_Fd >= 0; }

  // Opens `name` of the directory for appending, creating it (mode 0666 less
  // the umask) when missing; never through a symbolic link. A descriptor, or
  // -1.
  int OpenForAppend(const std::string& name) const;
  // Whether the directory holds an entry `name` (of any kind).
  bool Holds(const std::string& name) const;
  // Calls `visit` with the name of each regular file. 0 when the whole
  // directory was listed, else the error that ended the listing.
  int ForEachRegularFile(const std::function<void(const char* name)>& visit) const;
  bool Remove(const char* name) const;

 private:
  int m_Fd = -1;
};

#endif  // MESHWAVE_LOGDIRECTORY_H
