// Records of jobs shared by the history, the engine, the event broker, the
// notifications and the management link, and the event sink interface that
// the engine reports through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "base/time.h"

namespace corvid::model {

// One job of the history; also the payload of "done" events.
struct JobRecord {
  std::string ID;       // UUID text
  std::string ItemID;   // empty for jobs of a whole vault
  std::string VaultID;  // empty where no vault takes part
  std::string Type;     // "backup", "restore", "prune", "check" or "pve"
  std::string Status;   // "queued", "running", "success", "warning", "error" or "cancelled"
  Time StartedAt;
  std::optional<Time> FinishedAt;  // absent while the job runs
  std::string SnapshotID;
  int64_t BytesAdded = 0;
  int64_t FilesNew = 0;
  int64_t FilesChanged = 0;
  int64_t BytesRead = 0;         // image jobs
  bool ReadIncremental = false;  // image jobs: only changed data was read
  std::string Error;             // error or warning text
  std::string LogFile;           // path of the job's summary log

  friend bool operator==(const JobRecord&, const JobRecord&) = default;
  static constexpr auto JsonFields() {
    using S = JobRecord;
    return std::tuple(json::Field("id", &S::ID), json::OmitEmpty("itemId", &S::ItemID),
                      json::Field("vaultId", &S::VaultID), json::Field("type", &S::Type),
                      json::Field("status", &S::Status), json::Field("startedAt", &S::StartedAt),
                      json::OmitEmpty("finishedAt", &S::FinishedAt), json::OmitEmpty("snapshotId", &S::SnapshotID),
                      json::Field("bytesAdded", &S::BytesAdded), json::Field("filesNew", &S::FilesNew),
                      json::Field("filesChanged", &S::FilesChanged), json::OmitEmpty("bytesRead", &S::BytesRead),
                      json::OmitEmpty("readIncremental", &S::ReadIncremental), json::OmitEmpty("error", &S::Error),
                      json::OmitEmpty("logFile", &S::LogFile));
  }
};

// One snapshot of a running job's progress.
struct Progress {
  std::string JobID;
  std::string ItemID;
  std::string Type;
  double PercentDone = 0;  // 0 to 1
  uint64_t BytesDone = 0;
  uint64_t TotalBytes = 0;
  uint64_t FilesDone = 0;
  uint64_t TotalFiles = 0;
  uint64_t SecondsLeft = 0;
  std::vector<std::string> CurrentFiles;  // paths being worked on, or one status line
  uint64_t ReadBytesPerSec = 0;
  uint64_t WriteBytesPerSec = 0;
  Time StartedAt;  // when the job's first progress was recorded

  friend bool operator==(const Progress&, const Progress&) = default;
  static constexpr auto JsonFields() {
    using S = Progress;
    return std::tuple(json::Field("jobId", &S::JobID), json::OmitEmpty("itemId", &S::ItemID),
                      json::Field("type", &S::Type), json::Field("percentDone", &S::PercentDone),
                      json::Field("bytesDone", &S::BytesDone), json::Field("totalBytes", &S::TotalBytes),
                      json::Field("filesDone", &S::FilesDone), json::Field("totalFiles", &S::TotalFiles),
                      json::Field("secondsLeft", &S::SecondsLeft), json::OmitEmpty("currentFiles", &S::CurrentFiles),
                      json::OmitEmpty("readBps", &S::ReadBytesPerSec), json::OmitEmpty("writeBps", &S::WriteBytesPerSec),
                      json::Field("startedAt", &S::StartedAt));
  }
};

// One event of the broker: kind "progress" with Progress, or "done" with Job.
struct Event {
  std::string Kind;
  std::optional<model::Progress> Progress;
  std::optional<JobRecord> Job;

  friend bool operator==(const Event&, const Event&) = default;
  static constexpr auto JsonFields() {
    using S = Event;
    return std::tuple(json::Field("kind", &S::Kind), json::OmitEmpty("progress", &S::Progress),
                      json::OmitEmpty("job", &S::Job));
  }
};

// Where the engine reports job events. Implementations must accept records of
// any status (queued rows are announced too) and must not block the caller.
class Bus {
 public:
  virtual ~Bus() = default;
  // A job record was written to the history.
  virtual void JobDone(const JobRecord& job) = 0;
  // The latest progress of a running job.
  virtual void JobProgress(const model::Progress& progress) = 0;
};

// Drops everything.
class NopBus final : public Bus {
 public:
  void JobDone(const JobRecord&) override {}
  void JobProgress(const model::Progress&) override {}
};

}  // namespace corvid::model
