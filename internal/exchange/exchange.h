// On-premises Exchange mailboxes: the listing record, the check of mailbox
// identities that reach Exchange's management shell, and the operations
// that export and import mailboxes as PST files.
//
// The operations sit behind Platform, so that jobs can be driven through a
// scripted server. This build runs on Linux, which has no Exchange
// management shell: its platform ends every mailbox operation at once with
// errNotWindows() and looks at none of the arguments. The identity check works everywhere.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"

namespace corvid::exchange {

// The cause of every error errNotWindows() makes, for tests with Is().
inline const Error ErrNotWindows = Error("Exchange on-premises ist nur unter Windows verfügbar");

// A new error with the platform's fixed text (callers wrap it into their
// own messages).
Error errNotWindows();

// One mailbox of a listing.
struct Mailbox {
  std::string DisplayName{};
  std::string PrimarySmtp{};  // primary SMTP address
  std::string Database{};     // mailbox database

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
  static constexpr auto JsonFields() {
    using S = Mailbox;
    return std::tuple(json::Field("displayName", &S::DisplayName), json::Field("primarySmtp", &S::PrimarySmtp),
                      json::Field("database", &S::Database));
  }
};

// The folder inside a mailbox that restores import into.
inline constexpr std::string_view kRestoreFolder = "Corvid-Restore";

// The server's mailbox management, as the jobs reach it. The engine holds
// one (this build's by default); tests hand it a scripted one. Callers
// check every identity with ValidIdentity before they hand it over.
class Platform {
 public:
  virtual ~Platform() = default;
  // Whether the operations can run at all on this host; jobs ask before
  // work that is only worth doing when they can.
  virtual Result<void> Available(const Context& ctx) = 0;
  // Every mailbox of the server.
  virtual Result<std::vector<Mailbox>> ListMailboxes(const Context& ctx) = 0;
  // Writes one mailbox into a new PST file.
  virtual Result<void> ExportMailbox(const Context& ctx, std::string_view mailbox, std::string_view pst_path) = 0;
  // Uploads one PST file into the folder of a mailbox.
  virtual Result<void> ImportMailbox(const Context& ctx, std::string_view mailbox, std::string_view pst_path,
                                     std::string_view folder) = 0;
};

// This build's platform: every operation ends with errNotWindows().
Platform& LinuxPlatform();

// The same operations on LinuxPlatform().
Result<std::vector<Mailbox>> ListMailboxes(const Context& ctx);
Result<void> ExportMailbox(const Context& ctx, std::string_view mailbox, std::string_view pst_path);
Result<void> ImportMailbox(const Context& ctx, std::string_view mailbox, std::string_view pst_path,
                           std::string_view folder = kRestoreFolder);

// Checks a mailbox identity before it reaches the shell (see validPSArg).
Result<void> ValidIdentity(std::string_view name);

// Refuses text that could end a quoted shell argument or start a new line:
// the typographic single quotes U+2018..U+201B, the fullwidth apostrophe
// U+FF07 (the shell treats all of them as quotes) and control characters
// other than tab. The plain apostrophe passes (names such as O'Brien are
// common; a quoting layer doubles it). Undecodable bytes pass.
Result<void> validPSArg(std::string_view s);

}  // namespace corvid::exchange
