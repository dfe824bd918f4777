// Mailbox browse sessions and mail restores: a mailbox item's snapshot (a
// tree of .eml files) restored whole into a private session folder, its
// folders and messages listed with sender, subject and date, and chosen
// messages copied into a local folder or uploaded into an IMAP account.
// The engine keeps the open sessions (engine.h) and the restore job rows;
// the work on the folders is here and reaches the engine only through a
// JobKit.
//
// Files: mailbrowse.cpp (session folders, snapshot checks, listing),
// mailrestore.cpp (extraction and upload), kinds_mail.cpp (the engine's
// operations).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "email/email.h"
#include "engine/jobkit.h"
#include "engine/joblog.h"
#include "json/json.h"
#include "model/model.h"
#include "restic/client.h"

namespace corvid::engine {

// One message of a browse session.
struct MailMessage {
  std::string Path;  // relative to the session folder, "/" separated
  std::string From;
  std::string Subject;
  std::string Date;  // RFC 3339, or the Date field as written when it is no date
  int64_t Size = 0;

  friend bool operator==(const MailMessage&, const MailMessage&) = default;
  static constexpr auto JsonFields() {
    using S = MailMessage;
    return std::tuple(json::Field("path", &S::Path), json::Field("from", &S::From),
                      json::Field("subject", &S::Subject), json::Field("date", &S::Date), json::Field("size", &S::Size));
  }
};

struct MailFolder {
  std::string Name;
  std::vector<MailMessage> Messages;

  friend bool operator==(const MailFolder&, const MailFolder&) = default;
  static constexpr auto JsonFields() {
    using S = MailFolder;
    return std::tuple(json::Field("name", &S::Name), json::Field("messages", &S::Messages));
  }
};

// An opened browse session: its id and what the snapshot holds.
struct OpenedMailbox {
  std::string SessionID;
  std::vector<MailFolder> Folders;
  int64_t SkippedLinks = 0;  // links and special files of the snapshot left out
};

}  // namespace corvid::engine

namespace corvid::engine::mailjobs {

inline constexpr std::string_view kBrowsePrefix = "mail-browse-";
inline constexpr std::string_view kStagingPrefix = "corvid-mail-";
inline constexpr std::string_view kSessionExpiredText = "Sitzung abgelaufen — bitte erneut öffnen";

// One open browse session. Its folder (mode 0700) is locked for as long as
// the object lives, so that the start-up sweep of any process sharing the
// work folder tells a live session from a crash leftover; the folder goes
// with everything in it when the object ends.
class MailSession {
 public:
  static Result<std::unique_ptr<MailSession>> Create(const std::string& work_dir, const Uuid& item_id, Time created);
  ~MailSession();
  MailSession(const MailSession&) = delete;
  MailSession& operator=(const MailSession&) = delete;

  const std::string& dir() const { return dir_; }
  const Uuid& itemID() const { return item_; }
  Time created() const { return created_; }
  // The snapshot's entries that were left out (links, special files):
  // asking for one of them skips it.
  const std::set<std::string>& leftOut() const { return left_out_; }
  void setLeftOut(const std::vector<std::string>& paths) { left_out_.insert(paths.begin(), paths.end()); }

 private:
  MailSession(std::string dir, int lock_fd, const Uuid& item, Time created)
      : dir_(std::move(dir)), lock_fd_(lock_fd), item_(item), created_(created) {}
  std::string dir_;
  int lock_fd_ = -1;
  Uuid item_;
  Time created_;
  std::set<std::string> left_out_;
};

// Removes the browse folders in work_dir that no live session holds (left
// behind by a process that ended without closing them); the number removed.
int sweepMailBrowseLeftovers(const std::string& work_dir);

// Fills a session folder with the whole snapshot and checks first that the
// snapshot is one of the item's (restic: its item tag; backup server: its
// backup id); a snapshot of another item is refused before anything is read.
// Afterwards the folder holds folders and regular files only: symbolic links
// and other special files from the snapshot are removed, never followed;
// their paths (relative to dir) are the result.
Result<std::vector<std::string>> fillFromRestic(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                               const model::ProtectedItem& item, const std::string& snapshot_id,
                               const std::string& dir);
Result<std::vector<std::string>> fillFromPBS(JobKit& kit, const Context& ctx, const model::Vault& vault,
                            const model::ProtectedItem& item, const std::string& snapshot_id, const std::string& dir);

// The refusals of the two checks above, on their own.
Result<std::string> resticSnapshotOfItem(const Context& ctx, restic::Client& client, const restic::Repo& repo,
                                         const model::ProtectedItem& item, const std::string& snapshot_id);
Result<void> pbsSnapshotOfItem(const model::ProtectedItem& item, const std::string& snapshot_id);

// Removes every entry below dir that is neither a folder nor a regular
// file, without following links; the paths removed, relative to dir.
Result<std::vector<std::string>> keepRegularFilesOnly(const std::string& dir);

// The folders and messages of a session folder: every regular file whose
// name ends in ".eml" (any case), grouped by mailFolderFromPath, newest
// first within a folder, folders by name.
std::vector<MailFolder> parseMailbox(const std::string& dir);
// The mailbox folder of a message path relative to the session folder: the
// folder levels below the mail staging folder ("INBOX" for a file directly
// in it); without a staging folder in the path, the parent folder's name
// ("INBOX" for a path without folders).
std::string mailFolderFromPath(std::string_view rel);
// A message of a session folder with its header fields.
MailMessage readMessage(const std::string& dir, const std::string& rel, int64_t size);

// The outcome of an extraction or upload: messages done before the first
// failure, and the requested paths that were left out because they are no
// regular files inside the session (symbolic links among them).
struct MailCopyResult {
  int64_t done = 0;
  int64_t skipped = 0;
  std::optional<Error> err;
};

// Copies the messages into target/<mailbox folder>/<file name>: folders
// 0700, files 0600, each written as a temporary file and renamed into
// place, so a link planted at the destination is replaced, never written
// through. Two messages of different folders that would meet at one name
// keep both (the later one gets "-2", "-3" … before ".eml").
MailCopyResult extractMessages(const std::string& session_dir, const std::vector<std::string>& paths,
                               const std::string& target, jobLog& log, const std::set<std::string>& left_out = {});

// Uploads the messages into the account, each into the folder it was saved
// from.
MailCopyResult uploadMessages(const std::string& session_dir, const std::vector<std::string>& paths,
                              const email::Config& account, jobLog& log, const std::set<std::string>& left_out = {});

// The account an upload goes to. A blank target host means the item's own
// account with its stored password (stored_password opens it); a target
// with a host is used as given, with its own password.
Result<email::Config> uploadAccount(const std::optional<model::ProtectedItem>& item, const model::EmailCfg& target,
                                    const std::function<Result<std::string>()>& stored_password);

}  // namespace corvid::engine::mailjobs
