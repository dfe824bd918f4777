// The notification mailer: one plain-text UTF-8 mail over SMTP.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/timer.h"

namespace corvid::notify {

struct Mail {
  std::string Host;
  int Port = 0;
  // In any letter case: "tls" or "ssl" (TLS from the first byte),
  // "starttls", or "", "none" or "plain" (no TLS). Validate refuses any
  // other value, so a mistyped setting never sends the mail in clear.
  std::string Security;
  std::string Username;  // empty: no login
  std::string Password;  // in clear, only in memory
  std::string From;
  std::string To;  // recipients separated by commas

  // Internal settings that only tests change.
  std::string ca_file;  // PEM roots that replace the system's trusted roots
  Clock::duration connect_timeout = std::chrono::seconds(20);  // TCP and implicit TLS
  Clock::duration dialogue_timeout = std::chrono::seconds(60);  // everything after connecting

  // The recipients of To: split at commas, trimmed, empty parts dropped.
  std::vector<std::string> Recipients() const;

  // Checks the settings without connecting; the first failure wins.
  Result<void> Validate() const;

  // Validates, then delivers the message. Errors never contain the password.
  Result<void> Send(const Context& ctx, const std::string& subject, const std::string& body) const;
};

// The message as it follows DATA (before dot-stuffing): the headers From,
// To, Subject, Date, MIME-Version and Content-Type, an empty line and the
// body, every line ending CR LF. Control characters of the subject become
// blanks, so no item name can end the header or add one; header lines longer
// than 998 octets are folded.
std::string BuildMailMessage(std::string_view from, const std::vector<std::string>& recipients,
                             std::string_view subject, const Time& date, std::string_view body);

}  // namespace corvid::notify
