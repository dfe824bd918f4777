/*
 * Saves and loads the pair of files that describes a volume's last image. Item id and volume form
 * a checked key, from which both paths derive. The JSON file marks the pair as complete: saving
 * removes it first and writes it last, and loading starts with it. Both directions apply the same
 * geometry rules, and loading reports an unusable pair through discarded instead of failing.
 */
#include "imgcbt/state.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/format.h"
#include "imgstore/store.h"
#include "sys/files.h"

namespace corvid::imgcbt {

namespace {

constexpr int64_t kMinClusterSize = 256;
constexpr int64_t kMaxClusterSize = int64_t{2} << 20;
// A state file holds a snapshot name (one file name) and a few numbers.
constexpr uint64_t kMaxStateFile = 64 << 10;

std::string stateDir(std::string_view root) { return sys::JoinPath(root, "state"); }

}  // namespace

Result<std::string> stateKey(std::string_view item_id, std::string_view volume) {
  CORVID_TRY(imgstore::ValidName("Element-ID", item_id));
  CORVID_TRY(imgstore::ValidName("Laufwerksname", volume));
  return "st-" + std::string(item_id) + "-" + std::string(volume);
}

std::string statePath(std::string_view root, std::string_view key) {
  return stateDir(root) + "/" + std::string(key) + ".json";
}

std::string bitmapPath(std::string_view root, std::string_view key) {
  return stateDir(root) + "/" + std::string(key) + ".bitmap";
}

namespace {

// The bitmap size that the state's geometry calls for, or why there is none.
Result<int64_t> bitmapBytes(const State& state) {
  const int64_t bpc = state.BytesPerCluster;
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 3000 & 2999 is
  // 2992. This test also keeps zero away from the division below.
  if (bpc < kMinClusterSize || bpc > kMaxClusterSize || (bpc & (bpc - 1)) != 0) {
    return Unexpected(Errorf("ungültige Clustergröße %d", bpc));
  }
  // Dividing the limit avoids the overflow that multiplying count by size could itself cause.
  if (state.ClusterCount < 0 || state.ClusterCount > std::numeric_limits<int64_t>::max() / bpc) {
    return Unexpected(Errorf("ungültige Clusterzahl %d", state.ClusterCount));
  }
  // Rounds up to whole bytes: 20 clusters give 2 full bytes plus 1 for the remaining 4.
  return state.ClusterCount / 8 + (state.ClusterCount % 8 != 0 ? 1 : 0);
}

}  // namespace

std::optional<Error> checkGeometry(const State& state, std::string_view bitmap) {
  auto want = bitmapBytes(state);
  if (!want) return want.error();
  if (static_cast<int64_t>(bitmap.size()) != *want) {
    return Errorf("Bitmap hat %d Bytes, %d Cluster brauchen %d", bitmap.size(), state.ClusterCount, *want);
  }
  return std::nullopt;
}

Result<LoadedState> LoadState(std::string_view root, std::string_view item_id, std::string_view volume) {
  CORVID_ASSIGN_OR_RETURN(std::string key, stateKey(item_id, volume));
  LoadedState out;
  // Both files are read only as regular files of the size they can have,
  // so a FIFO or device put in their place is a reason, not a hang.
  auto text = sys::ReadFileNoFollow(statePath(root, key), kMaxStateFile);
  if (!text) {
    // A missing state file is the normal first run and gives no reason, even if a bitmap lies
    // beside it.
    if (!text.error().Is(ErrNotExist)) out.discarded = text.error();
    return out;
  }
  State state;
  if (auto decoded = DecodeJson(*text, state); !decoded) {
    out.discarded = Errorf("Zustand %s unlesbar: %w", key, decoded.error());
    return out;
  }
  auto want = bitmapBytes(state);
  if (!want) {
    out.discarded = Errorf("Zustand %s passt nicht zu seiner Bitmap: %w", key, want.error());
    return out;
  }
  // The expected size is also the read limit, so the geometry has to be checked before this. A
  // longer file ends as ErrTooLarge; a shorter one is read and then refused by checkGeometry.
  auto bitmap = sys::ReadFileNoFollow(bitmapPath(root, key), static_cast<uint64_t>(*want));
  if (!bitmap) {
    out.discarded = bitmap.error().Is(sys::ErrTooLarge)
                        ? Errorf("Zustand %s passt nicht zu seiner Bitmap: %w", key, bitmap.error())
                        : Errorf("Zustand %s ohne Bitmap: %w", key, bitmap.error());
    return out;
  }
  if (auto bad = checkGeometry(state, *bitmap)) {
    out.discarded = Errorf("Zustand %s passt nicht zu seiner Bitmap: %w", key, *bad);
    return out;
  }
  out.found = true;
  out.state = std::move(state);
  out.bitmap = std::move(*bitmap);
  return out;
}

Result<void> SaveState(std::string_view root, std::string_view item_id, std::string_view volume,
                       std::string_view bitmap, const State& state) {
  CORVID_ASSIGN_OR_RETURN(std::string key, stateKey(item_id, volume));
  // Checked before anything is touched, so a refused save leaves the old pair usable.
  if (auto bad = checkGeometry(state, bitmap)) return Unexpected(*bad);
  CORVID_TRY(sys::MkdirAll(stateDir(root), 0755));
  const std::string json_path = statePath(root, key);
  // ENOENT is normal on a first save. Any other failure stops here, before the bitmap is replaced,
  // so the old state never sits beside a new bitmap.
  if (::unlink(json_path.c_str()) != 0 && errno != ENOENT) return Unexpected(SysError("remove", json_path, errno));
  CORVID_TRY(sys::WriteFileAtomic(bitmapPath(root, key), bitmap, 0644));
  return sys::WriteFileAtomic(json_path, EncodeJsonIndent(state), 0644);
}

}  // namespace corvid::imgcbt
