// The path-test state of one peer: the probes sent on each of its three
// paths, the averages they gave and the path chosen from them.
//
// A peer can be reached over three paths, each named by a path id text:
// "0" directly to its public address, "1" through the own server, "2"
// through the peer's server. A test series sends 30 probes (PathTest), ten
// per path; each answer (PathTestAck) measures one round-trip time. The
// evaluation turns each path's answers into an average (EvaluateAverage) and
// picks the path with the lowest one (ChooseBestPath).
//
// PathTestRecord is one probe; PathInfo the probes of one path (it owns its
// records); IPLinkPath the three PathInfo objects of one peer (it owns them).
// The client keeps one IPLinkPath per peer in UsrsPathMap, which owns them;
// the server record and the round-trip tests to servers use PathInfo too.
//
// Threading: none of these has a lock. They are used on the loop thread with
// the client mutex held.
#ifndef MESHWAVE_IPLINKPATH_H
#define MESHWAVE_IPLINKPATH_H

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <string>

// A round-trip time that is not (or not yet) usable.
constexpr uint16_t kUnusableRTT = 0xFFFF;

// The round-trip time from `from` to `to` in milliseconds: seconds × 1000 +
// microseconds / 1000 of the difference, truncated to 16 bits.
uint16_t RTTMs(const timeval& from, const timeval& to);

// One probe.
struct PathTestRecord {
  // Sent now: answered never, RTT unusable.
  PathTestRecord(const std::string& msgId, const timeval& sendTime);

  timeval m_SendTime;
  timeval m_AckTime;  // equal to m_SendTime until an answer arrives
  uint16_t m_RTT = kUnusableRTT;
  std::string m_MsgId;
  bool m_bAcked = false;
};

// The probes of the current series on one path.
class PathInfo {
 public:
  typedef std::map<std::string, PathTestRecord*> RecordMap;

  PathInfo() = default;
  ~PathInfo();
  PathInfo(const PathInfo&) = delete;
  PathInfo& operator=(const PathInfo&) = delete;

  // Stores the record under its message id and takes it over. A record
  // already stored under that id is freed first.
  void AddRecord(PathTestRecord* record);
  // The record of that message id, or null.
  PathTestRecord* FindRecord(const std::string& msgId) const;
  // Frees and removes every record.
  void ClearRecords();

  // Sets m_AvgRTT from the answered records and frees every record. With ten
  // answers (or more) the average; with nine the average less 1 (in 16 bits,
  // so nine answers of 0 ms give 0xFFFF); with fewer, unusable. `direct`
  // halves a value from nine or more answers: the direct path is preferred.
  uint16_t EvaluateAverage(bool direct);

  RecordMap m_TestRecords;  // owned
  uint16_t m_AvgRTT = 0;
};

// The path state of one peer.
class IPLinkPath {
 public:
  // Probes per series, and per path within it.
  static constexpr uint8_t kSeriesLength = 30;
  static constexpr int kPathCount = 3;
  // A new entry waits this long before its first series.
  static constexpr int kFirstSeriesDelaySec = 15;
  // After an evaluation the next series waits this long (60 hours).
  static constexpr int kSeriesPauseSec = 216000;

  // Paths "0" and "1" always get a PathInfo; "2" only with `thirdPath`.
  explicit IPLinkPath(bool thirdPath);
  ~IPLinkPath();
  IPLinkPath(const IPLinkPath&) = delete;
  IPLinkPath& operator=(const IPLinkPath&) = delete;

  // The PathInfo of a path id, or null (null or empty id, unknown id, or a
  // path without a PathInfo).
  PathInfo* FindPathInfo(const char* pathId) const;

  // Evaluates every path that has a PathInfo, in path id order, and returns
  // the id with the lowest average; ties keep the lower id, an unusable path
  // is never chosen, and "1" is the answer when none is usable.
  std::string ChooseBestPath();

  std::string m_PathId = "0";
  timeval m_LastTestTime = {0, 0};
  timeval m_NextTestTime;
  uint8_t m_PathTestCounter = 0;
  std::map<std::string, PathInfo*> m_PathInfos;  // keys "0", "1", "2"; owned; "2" may be null
};

// The path id texts in evaluation order.
extern const char* const kPathIds[IPLinkPath::kPathCount];

#endif  // MESHWAVE_IPLINKPATH_H
