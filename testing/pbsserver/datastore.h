// The test server's datastore: snapshots in folders, chunks by digest, and
// the handlers of the backup, reader and administration requests. The
// network side (testing/pbsserver/server.cpp) only moves requests here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvid::testkit::pbsimpl {

using Params = std::map<std::string, std::string>;
// Form-decoded query parameters ("+" is a blank); a key given twice keeps
// the last value.
Params ParseQuery(std::string_view query);

struct Request {
  std::string method;
  std::string path;  // without query
  std::string query;
  std::string content_type;
  std::string body;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct BackupSession;
struct ReaderSession;

class Datastore {
 public:
  Datastore(std::string root, std::string name);
  ~Datastore();

  const std::string& name() const { return name_; }

  // A backup session for the snapshot named by params, or the refusal.
  std::shared_ptr<BackupSession> OpenBackup(const Params& p, Answer* refusal);
  Answer HandleBackup(BackupSession& s, const Request& req);
  // The connection ended: an unfinished snapshot is removed.
  void EndBackup(BackupSession& s);

  std::shared_ptr<ReaderSession> OpenReader(const Params& p, Answer* refusal);
  Answer HandleReader(ReaderSession& s, const Request& req);

  // suffix: the part after the datastore name ("/status").
  Answer HandleAdmin(const Request& req, std::string_view suffix);

  Result<void> Verify(const std::string& type, const std::string& id, int64_t time, const std::string& ns);
  std::string SnapshotDir(const std::string& type, const std::string& id, int64_t time, const std::string& ns) const;
  std::string ChunkPath(const std::string& hex) const;
  size_t ChunkCount() const;
  void Reset();
  int ActiveSessions() const;

 private:
  Answer fixedChunk(BackupSession& s, const Request& req, bool fixed);
  Answer createIndex(BackupSession& s, const Request& req, bool fixed);
  Answer appendIndex(BackupSession& s, const Request& req, bool fixed);
  Answer closeIndex(BackupSession& s, const Request& req, bool fixed);
  Answer uploadBlob(BackupSession& s, const Request& req);
  Answer finish(BackupSession& s);
  Answer previous(BackupSession& s, const Request& req);
  Answer previousTime(BackupSession& s, const Request& req);
  // The group's last finished snapshot before the session's, unless it
  // failed verification; -1 when there is none.
  int64_t lastValidBackup(const BackupSession& s) const;
  std::string groupDir(const std::string& type, const std::string& id, const std::string& ns) const;
  // Finished snapshot times of a group, ascending.
  std::vector<int64_t> finishedTimes(const std::string& group_dir) const;

  std::string root_;
  std::string name_;
  mutable std::mutex mu_;
  std::set<std::string> active_groups_;
  int active_sessions_ = 0;
};

}  // namespace corvid::testkit::pbsimpl
