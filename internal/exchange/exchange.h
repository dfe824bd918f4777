// On-premises Exchange mailboxes: the listing record, the check of mailbox
// identities that reach Exchange's management shell, and the operations
// that export and import mailboxes as PST files.
//
// This build runs on Linux, which has no Exchange management shell: the
// mailbox operations end at once with errNotWindows() and look at none of
// their arguments. The identity check works everywhere.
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

// Every mailbox of the server.
Result<std::vector<Mailbox>> ListMailboxes(const Context& ctx);
// Writes one mailbox into a new PST file.
Result<void> ExportMailbox(const Context& ctx, std::string_view mailbox, std::string_view pst_path);
// Uploads one PST file into a mailbox.
Result<void> ImportMailbox(const Context& ctx, std::string_view mailbox, std::string_view pst_path);

// Checks a mailbox identity before it reaches the shell (see validPSArg).
Result<void> ValidIdentity(std::string_view name);

// Refuses text that could end a quoted shell argument or start a new line:
// the typographic single quotes U+2018..U+201B, the fullwidth apostrophe
// U+FF07 (the shell treats all of them as quotes) and control characters
// other than tab. The plain apostrophe passes (names such as O'Brien are
// common; a quoting layer doubles it). Undecodable bytes pass.
Result<void> validPSArg(std::string_view s);

}  // namespace corvid::exchange
