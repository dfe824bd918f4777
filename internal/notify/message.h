// German job notification texts: the mail subject and body, and the Telegram
// message, built from a finished job's record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "model/job.h"

namespace corvid::notify {

struct MailText {
  std::string subject;
  std::string body;
};

// itemName: the item's display name (its id when no item matches, empty for
// jobs of a whole vault); vaultName likewise for the vault.
MailText JobMessage(const std::string& itemName, const std::string& vaultName, const model::JobRecord& job);
std::string JobTelegram(const std::string& itemName, const std::string& vaultName, const model::JobRecord& job);

// "1023 B", "1.5 KiB", "1.0 MiB".
std::string HumanBytes(int64_t n);
// finish − start rounded to a whole second, as "1h2m5s".
std::string JobDuration(const Time& start, const Time& finish);
// The mail Date header value: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string MailDate(const Time& t);

// The Bot API refuses texts over 4096 characters, counted as UTF-16 code
// units (a character beyond the Basic Multilingual Plane, such as most
// emoji, counts twice; an invalid UTF-8 byte, sent as U+FFFD, once).
inline constexpr size_t kTelegramTextLimit = 4096;
size_t TelegramLength(std::string_view text);
// Text within the limit: a longer one is cut at a character boundary and
// ends with "…" (counted in). JobTelegram puts the job's error text last, so
// the cut falls there and the head of the message survives.
std::string ShortenTelegramText(std::string text, size_t limit = kTelegramTextLimit);

// Word tables; unknown values are shown as their own text.
std::string StatusWord(const std::string& status);
std::string StatusIcon(const std::string& status);  // "•" when none
std::string TypeWord(const std::string& type);

}  // namespace corvid::notify
