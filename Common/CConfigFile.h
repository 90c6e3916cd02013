// Reader of configuration files made of "[section]" lines, "key=value" lines
// and "#" comments, with typed lookups that take defaults.
//
// Every value is kept in one map under the section name glued directly to the
// key name ("[KERNEL]" + "b" is stored as "KERNELb"); keys read before the
// first section line are stored under their own names. The file is never
// written back.
#ifndef MESHWAVE_CCONFIGFILE_H
#define MESHWAVE_CCONFIGFILE_H

#include <cstdint>
#include <map>
#include <string>

class CConfigFile {
 public:
  // Size of the line buffer: a longer line is parsed as several lines of at
  // most kLineBufSize - 1 bytes each.
  static constexpr int kLineBufSize = 1024;
  // Size of the buffer the user-visible messages are formatted into.
  static constexpr int kMessageBufSize = 100;

  // A null or empty path sets the error flag; the file is not read here.
  explicit CConfigFile(const char* path);
  virtual ~CConfigFile();
  CConfigFile(const CConfigFile&) = delete;
  CConfigFile& operator=(const CConfigFile&) = delete;

  // Reads the file into the map. A file that cannot be opened sets the error
  // flag and prints "Can not open config file: <path>" on standard output.
  virtual void LoadConfig();

  // The value of `section` + `name`. A missing key with a default stores the
  // default and returns it; a missing key without one (null default) sets the
  // error flag, prints "Lack config item "<key>"!" and returns "".
  std::string GetString(const char* name, const char* defaultValue, const char* section = nullptr);

  // Like GetString, converting the value as atoi does (saturated to the int
  // range). The default -1 means "no default": a missing key then sets the
  // error flag, prints the "Lack config item" message and returns -1.
  int GetInt(const char* name, int defaultValue, const char* section = nullptr);

  // 0 while usable; 1 for ever once a path, open or required-key error occurred.
  int GetErrorFlag() const { return m_iErrorFlag; }
  const std::string& GetPath() const { return m_strPath; }

 protected:
  // Engine values that the client configuration fills in; they live here
  // because the engine base reads them through this class.
  uint16_t m_usLocalPort = 0;
  int lifeValueCheckInterval = 0;  // ms
  int maxLifeValue = 0;            // s

  std::map<std::string, std::string> m_ConfigMap;
  int m_iErrorFlag = 0;
  std::string m_strPath;

 private:
  void ParseLine(const char* line, std::string& section);
  static std::string MapKey(const char* name, const char* section);
  void ReportMissingKey(const std::string& mapKey);
};

#endif
