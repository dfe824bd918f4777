// The records in which restic's JSON output reaches the rest of the system.
// Keys are restic's own snake_case keys; decoding ignores keys a record does
// not name and leaves missing ones at zero. Snapshot and Node are also the
// system's shared form of one snapshot and one directory entry, and the
// system writes Snapshot itself with the same keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "model/item.h"
#include "base/nullable.h"
#include "base/time.h"

namespace corvid::restic {

struct SnapshotSummary {
  uint64_t TotalFilesProcessed = 0;
  uint64_t TotalBytesProcessed = 0;
  uint64_t DataAdded = 0;

  static constexpr auto JsonFields() {
    using S = SnapshotSummary;
    return std::tuple(json::Field("total_files_processed", &S::TotalFilesProcessed),
                      json::Field("total_bytes_processed", &S::TotalBytesProcessed),
                      json::Field("data_added", &S::DataAdded));
  }
  friend bool operator==(const SnapshotSummary&, const SnapshotSummary&) = default;
};

struct Snapshot {
  std::string ID;
  std::string ShortID;
  corvid::Time Time;          // keeps the offset it was written with
  List<std::string> Paths;    // null when absent
  List<std::string> Tags;     // null when absent (restic leaves out empty tags)
  std::optional<SnapshotSummary> Summary;

  static constexpr auto JsonFields() {
    using S = Snapshot;
    return std::tuple(json::Field("id", &S::ID), json::Field("short_id", &S::ShortID), json::Field("time", &S::Time),
                      json::Field("paths", &S::Paths), json::Field("tags", &S::Tags),
                      json::OmitEmpty("summary", &S::Summary));
  }
};

struct Node {
  std::string Name;
  std::string Type;  // "file", "dir", "symlink", ...
  std::string Path;  // absolute inside the snapshot, "/"-separated
  uint64_t Size = 0;
  corvid::Time Mtime;

  static constexpr auto JsonFields() {
    using S = Node;
    return std::tuple(json::Field("name", &S::Name), json::Field("type", &S::Type), json::Field("path", &S::Path),
                      json::Field("size", &S::Size), json::Field("mtime", &S::Mtime));
  }
};

struct BackupSummary {
  std::string SnapshotID;
  uint64_t FilesNew = 0;
  uint64_t FilesChanged = 0;
  uint64_t FilesUnmodified = 0;
  uint64_t DataAdded = 0;
  uint64_t DataAddedPacked = 0;
  uint64_t TotalFilesProcessed = 0;
  uint64_t TotalBytesProcessed = 0;
  double TotalDuration = 0;  // seconds
  bool DryRun = false;

  static constexpr auto JsonFields() {
    using S = BackupSummary;
    return std::tuple(json::Field("snapshot_id", &S::SnapshotID), json::Field("files_new", &S::FilesNew),
                      json::Field("files_changed", &S::FilesChanged),
                      json::Field("files_unmodified", &S::FilesUnmodified), json::Field("data_added", &S::DataAdded),
                      json::Field("data_added_packed", &S::DataAddedPacked),
                      json::Field("total_files_processed", &S::TotalFilesProcessed),
                      json::Field("total_bytes_processed", &S::TotalBytesProcessed),
                      json::Field("total_duration", &S::TotalDuration), json::Field("dry_run", &S::DryRun));
  }
};

struct RestoreSummary {
  uint64_t TotalFiles = 0;
  uint64_t FilesRestored = 0;
  uint64_t FilesSkipped = 0;
  uint64_t TotalBytes = 0;
  uint64_t BytesRestored = 0;
  uint64_t BytesSkipped = 0;

  static constexpr auto JsonFields() {
    using S = RestoreSummary;
    return std::tuple(json::Field("total_files", &S::TotalFiles), json::Field("files_restored", &S::FilesRestored),
                      json::Field("files_skipped", &S::FilesSkipped), json::Field("total_bytes", &S::TotalBytes),
                      json::Field("bytes_restored", &S::BytesRestored),
                      json::Field("bytes_skipped", &S::BytesSkipped));
  }
};

struct ForgetGroup {
  List<std::string> Tags;
  std::vector<Snapshot> Keep;
  std::vector<Snapshot> Remove;

  static constexpr auto JsonFields() {
    using S = ForgetGroup;
    return std::tuple(json::Field("tags", &S::Tags), json::Field("keep", &S::Keep), json::Field("remove", &S::Remove));
  }
};

struct StatsResult {
  uint64_t TotalSize = 0;
  uint64_t TotalFileCount = 0;  // restic 0.18 leaves it out in raw-data mode: 0
  uint64_t SnapshotsCount = 0;

  static constexpr auto JsonFields() {
    using S = StatsResult;
    return std::tuple(json::Field("total_size", &S::TotalSize), json::Field("total_file_count", &S::TotalFileCount),
                      json::Field("snapshots_count", &S::SnapshotsCount));
  }
};

// restic's "status" message. A restore reports its progress as
// files_restored/bytes_restored; those arrive here as FilesDone/BytesDone.
struct StatusEvent {
  double PercentDone = 0;  // 0 to 1
  uint64_t TotalFiles = 0;
  uint64_t FilesDone = 0;
  uint64_t TotalBytes = 0;
  uint64_t BytesDone = 0;
  uint64_t SecondsElapsed = 0;
  uint64_t SecondsRemaining = 0;
  std::vector<std::string> CurrentFiles;

  static constexpr auto JsonFields() {
    using S = StatusEvent;
    return std::tuple(json::Field("percent_done", &S::PercentDone), json::Field("total_files", &S::TotalFiles),
                      json::Field("files_done", &S::FilesDone), json::Field("total_bytes", &S::TotalBytes),
                      json::Field("bytes_done", &S::BytesDone), json::Field("seconds_elapsed", &S::SecondsElapsed),
                      json::Field("seconds_remaining", &S::SecondsRemaining),
                      json::Field("current_files", &S::CurrentFiles));
  }
};

struct ErrorEventError {
  std::string Message;
  static constexpr auto JsonFields() { return std::tuple(json::Field("message", &ErrorEventError::Message)); }
};

// restic's "error" message: one file or folder that could not be handled.
struct ErrorEvent {
  ErrorEventError Error;
  std::string During;
  std::string Item;

  static constexpr auto JsonFields() {
    using S = ErrorEvent;
    return std::tuple(json::Field("error", &S::Error), json::Field("during", &S::During),
                      json::Field("item", &S::Item));
  }
};

// The one file of a snapshot that holds a single stream (a volume image):
// where it lies, its size as the tree records it and its content blobs in
// order.
struct FileContent {
  std::string Path;  // absolute inside the snapshot, "/"-separated
  int64_t Size = 0;
  std::vector<std::string> BlobIDs;
};

// A retention rule: the six keep counts of an item or a vault; a count of
// 0 or less leaves its rule unused.
using KeepPolicy = model::Retention;
// "--keep-last", "7", "--keep-daily", "14", ... for the counts above 0.
std::vector<std::string> KeepArgs(const KeepPolicy& policy);

}  // namespace corvid::restic
