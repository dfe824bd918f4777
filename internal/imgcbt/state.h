// The changed-block state of one item's volume: what its last image backup
// saw (the image it wrote, the cluster geometry, the change-journal position,
// the time of the last full read) and the volume's allocation bitmap then.
// The next backup compares against it and reads only what may have changed.
//
// Two files per item and volume under root/state/, key "st-ITEM-VOLUME":
// key.json (the State, indented JSON) and key.bitmap (the bitmap as the
// allocation map holds it). A state that cannot be used is no state: the
// next backup reads the whole volume, it never stops the volume's backups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "json/json.h"

namespace corvid::imgcbt {

struct State {
  std::string Snapshot;  // the image index this state describes
  int64_t BytesPerCluster = 0;
  int64_t ClusterCount = 0;
  uint64_t USNJournalID = 0;  // identity of the change journal then
  int64_t USNNextUSN = 0;     // the journal's next record number then
  std::string LastFull;       // RFC 3339 time of the last full read; may be empty

  friend bool operator==(const State&, const State&) = default;
  static constexpr auto JsonFields() {
    using S = State;
    return std::tuple(json::Field("snapshot", &S::Snapshot), json::Field("bytesPerCluster", &S::BytesPerCluster),
                      json::Field("clusterCount", &S::ClusterCount), json::Field("usnJournalId", &S::USNJournalID),
                      json::Field("usnNextUsn", &S::USNNextUSN), json::OmitEmpty("lastFull", &S::LastFull));
  }
};

// What LoadState found.
struct LoadedState {
  bool found = false;
  State state;
  std::string bitmap;
  // Set when files were there but could not be used (unreadable, not valid
  // JSON, bitmap missing or not matching the geometry): the reason, for a
  // log line. found is false then.
  std::optional<Error> discarded;
};

// Fails only when item id or volume name cannot form a file name ("", ".",
// "..", "/" or NUL).
Result<LoadedState> LoadState(std::string_view root, std::string_view item_id, std::string_view volume);

// Writes both files, each through a temporary file and a rename. The old
// state file goes first, so a crash in between leaves no state (a full read
// next time), never a state beside a bitmap of another backup. Refuses a
// geometry that LoadState would not accept.
Result<void> SaveState(std::string_view root, std::string_view item_id, std::string_view volume,
                       std::string_view bitmap, const State& state);

// Why a state and bitmap do not belong together, or nullopt: the cluster
// size must be a power of two from 256 bytes to 2 MiB, the volume size
// (clusters × cluster size) must fit, and the bitmap must hold exactly one
// bit per cluster, rounded up to whole bytes.
std::optional<Error> checkGeometry(const State& state, std::string_view bitmap);

// "st-" + item id + "-" + volume, after checking both parts.
Result<std::string> stateKey(std::string_view item_id, std::string_view volume);
std::string statePath(std::string_view root, std::string_view key);
std::string bitmapPath(std::string_view root, std::string_view key);

}  // namespace corvid::imgcbt
