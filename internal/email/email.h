// IMAP mailboxes as files: test a login, list folders with their message
// counts, export folders as a tree of .eml files (layout in email/layout.h),
// and upload stored .eml files into server folders.
//
// Every operation is one session of its own: connect (implicit TLS, or
// plain with or without STARTTLS), log in, work, log out on every path.
// Nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"
#include "model/item.h"
#include "model/listing.h"

namespace corvid::email {

struct Config {
  std::string Host;  // used as given; blank is refused
  int64_t Port = 0;  // 0 or less: 993 for implicit TLS, else 143
  std::string Username;
  std::string Password;  // in clear, only in memory
  // In any letter case: "", "ssl" or "tls": implicit TLS; "starttls":
  // upgrade before the login; "none" or "plain": no TLS. Any other value is
  // refused before connecting, so a mistyped setting never sends the
  // password in clear.
  std::string Security;
  bool SkipVerify = false;           // accept any server certificate
  std::vector<std::string> Folders;  // to export; empty: every selectable one

  // Internal settings that only tests change.
  std::string ca_file;  // PEM roots that replace the system's trusted roots
  Clock::duration connect_timeout = std::chrono::seconds(30);  // TCP, TLS and greeting
  Clock::duration io_timeout = std::chrono::minutes(2);        // any single wait afterwards

  // The mode Security names: "ssl", "starttls" or "none"; a value that
  // names none of them as given.
  std::string security() const;
  // Port when above 0, else 993 for "ssl", else 143.
  int64_t port() const;
  // Host, ":" and port.
  std::string addr() const;
};

// One stored message to upload.
struct AppendItem {
  // The message's folder relative to the export root, levels separated by
  // "/"; "INBOX" for a file directly in the root.
  std::string Folder;
  std::string Path;  // the .eml file on the local disk
};

struct AppendResult {
  int64_t Appended = 0;       // messages uploaded (they stay after a failure)
  std::optional<Error> Err;  // the first failure
  // Paths of items that were not uploaded because they are not regular
  // files (symbolic links included); the upload went on without them.
  std::vector<std::string> Skipped;
};

struct BackupResult {
  int64_t Messages = 0;  // messages written
  int64_t Folders = 0;   // folders exported
  // Folders left out because their names do not decode, as the server
  // sent them; the export went on without them.
  std::vector<std::string> SkippedFolders;
  // The export is incomplete: the job should end with a warning.
  bool Warning() const { return !SkippedFolders.empty(); }
};

// The settings of a mail item with its opened password.
Config FromModel(const model::EmailCfg& cfg, std::string password);

// Connects, logs in and logs out; the result is that of the log-out.
Result<void> Test(const Context& ctx, const Config& cfg);

// The selectable folders (those without \Noselect) in the server's order
// with their message counts (0 where STATUS fails); Bytes is always 0. A
// folder whose name does not decode is left out with a logged warning.
Result<std::vector<model::FolderInfo>> ListFolders(const Context& ctx, const Config& cfg);

// Exports cfg.Folders (every selectable folder when empty) into root, one
// file per message, and logs a line per folder and a total to log (may be
// null). A listed folder whose name does not decode is skipped with a
// warning line and named in the result. Cancelling ctx stops the export
// before the next message; files already written stay.
Result<BackupResult> Backup(const Context& ctx, std::string_view root, Writer* log, const Config& cfg);

// Uploads the items in order into the folders they resolve to, creating
// missing folder levels, and logs a line per message to log (may be null).
// An item that is not a regular file is skipped with a warning line and
// named in Skipped; symbolic links are not followed.
// An upload runs to the end of the list or its first failure; ctx is not
// consulted between messages.
[[nodiscard]] AppendResult AppendFiles(const Context& ctx, const std::vector<AppendItem>& items, Writer* log,
                                       const Config& cfg);

}  // namespace corvid::email
