// What a blob-by-blob reader of a snapshot file needs from the repository:
// the file's content blobs (from the snapshot's trees) and the plain length
// of every data blob (from the index files), all read without the
// repository lock.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "restic/client.h"
#include "sys/process.h"

namespace corvid::restic {

namespace {

// Trees below the root that are walked: depths 0 to kMaxTreeDepth.
constexpr int kMaxTreeDepth = 32;
// Encryption overhead of a blob stored without compression (IV and MAC).
constexpr int64_t kBlobOverhead = 32;

struct TreeNode {
  std::string Name;
  std::string Type;
  uint64_t Size = 0;
  std::vector<std::string> Content;
  std::string Subtree;

  static constexpr auto JsonFields() {
    using S = TreeNode;
    return std::tuple(json::Field("name", &S::Name), json::Field("type", &S::Type), json::Field("size", &S::Size),
                      json::Field("content", &S::Content), json::Field("subtree", &S::Subtree));
  }
};

struct Tree {
  std::vector<TreeNode> Nodes;
  static constexpr auto JsonFields() { return std::tuple(json::Field("nodes", &Tree::Nodes)); }
};

struct IndexBlob {
  std::string ID;
  std::string Type;
  int64_t Length = 0;
  int64_t UncompressedLength = 0;

  static constexpr auto JsonFields() {
    using S = IndexBlob;
    return std::tuple(json::Field("id", &S::ID), json::Field("type", &S::Type), json::Field("length", &S::Length),
                      json::Field("uncompressed_length", &S::UncompressedLength));
  }
};

struct IndexPack {
  std::vector<IndexBlob> Blobs;
  static constexpr auto JsonFields() { return std::tuple(json::Field("blobs", &IndexPack::Blobs)); }
};

struct IndexFile {
  std::vector<IndexPack> Packs;
  static constexpr auto JsonFields() { return std::tuple(json::Field("packs", &IndexFile::Packs)); }
};

// The non-empty lines of out, each trimmed.
std::vector<std::string> bytesLines(std::string_view out) {
  std::vector<std::string> lines;
  for (auto& line : base::Split(out, "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) lines.emplace_back(t);
  }
  return lines;
}

}  // namespace

Result<std::pair<std::string, FileContent>> Client::FindSingleFile(const Context& ctx, const Repo& repo,
                                                                   const std::string& snapshot_id) const {
  return findFileInTree(ctx, repo, snapshot_id + ":/", "", 0);
}

Result<std::pair<std::string, FileContent>> Client::findFileInTree(const Context& ctx, const Repo& repo,
                                                                   const std::string& tree, const std::string& dir,
                                                                   int depth) const {
  if (depth > kMaxTreeDepth) return Unexpected(Error("Snapshot-Baum zu tief verschachtelt"));
  // restic 0.18 names trees for "cat tree" only as SNAPSHOT:PATH; a folder
  // below the root is read by its tree blob's id instead, which needs no
  // path (and so no care about the names on the way).
  CORVID_ASSIGN_OR_RETURN(std::string text,
                          catBytes(ctx, repo, {"cat", depth == 0 ? "tree" : "blob", "--", tree}));
  Tree t;
  if (auto ok = DecodeJson(text, t); !ok) return Unexpected(Errorf("parsing tree: %w", ok.error()));
  for (auto& n : t.Nodes) {
    if (n.Type != "file") continue;
    FileContent fc;
    fc.Path = dir + "/" + n.Name;
    fc.Size = static_cast<int64_t>(std::min<uint64_t>(n.Size, INT64_MAX));
    fc.BlobIDs = std::move(n.Content);
    return std::pair{std::move(n.Name), std::move(fc)};
  }
  for (const auto& n : t.Nodes) {
    if (n.Type != "dir" || n.Subtree.empty()) continue;
    auto found = findFileInTree(ctx, repo, n.Subtree, dir + "/" + n.Name, depth + 1);
    if (found) return found;
    // A folder that cannot be walked is passed over, but a cancelled walk
    // is not "nothing found".
    if (auto e = ctx.Err()) return Unexpected(*e);
  }
  return Unexpected(Error("keine Datei im Snapshot gefunden"));
}

int Client::ParallelReads() const {
  int n = std::min(kMaxParallelReads, sys::UsableCpus());
  if (MaxCPUs > 0) n = static_cast<int>(std::min<int64_t>(n, MaxCPUs));
  return std::max(n, 1);
}

Result<std::unordered_map<std::string, int64_t>> Client::BlobPlaintextLengths(const Context& ctx,
                                                                              const Repo& repo) const {
  CORVID_ASSIGN_OR_RETURN(std::string list, catBytes(ctx, repo, {"list", "index"}));
  const std::vector<std::string> ids = bytesLines(list);

  // The index files are read side by side; the first failure stops the
  // others (their restic runs are killed) and is the result.
  CancellableContext reading = WithCancel(ctx);
  ScopedCancel stop_all(reading.cancel);
  std::vector<IndexFile> files(ids.size());
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<Error> failed;
  auto work = [&] {
    for (size_t i; (i = next++) < ids.size();) {
      auto text = catBytes(reading.ctx, repo, {"cat", "index", "--", ids[i]});
      Result<void> ok = text ? DecodeJson(*text, files[i]) : Result<void>(Unexpected(text.error()));
      if (ok) continue;
      std::lock_guard<std::mutex> lock(mu);
      if (!failed) failed = text ? Errorf("parsing index %s: %w", ids[i], ok.error()) : ok.error();
      reading.cancel();
      return;
    }
  };
  std::vector<std::thread> runs;
  const size_t n = std::min<size_t>(static_cast<size_t>(ParallelReads()), ids.size());
  for (size_t k = 1; k < n; ++k) runs.emplace_back(work);
  work();
  for (auto& t : runs) t.join();
  if (failed) return Unexpected(*failed);

  std::unordered_map<std::string, int64_t> lengths;
  for (auto& idx : files) {
    for (auto& pack : idx.Packs) {
      for (auto& b : pack.Blobs) {
        if (b.Type != "data") continue;
        lengths[std::move(b.ID)] = b.UncompressedLength > 0 ? b.UncompressedLength : b.Length - kBlobOverhead;
      }
    }
  }
  return lengths;
}

}  // namespace corvid::restic
