// The Telegram bot sender: one plain-text message through the Bot API.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"

namespace corvid::notify {

struct Telegram {
  std::string Token;   // bot token, in clear, only in memory
  std::string ChatID;

  // Internal settings that only tests change.
  std::string api_base = "https://api.telegram.org";
  std::string ca_file;  // PEM roots that replace the system's trusted roots
  Clock::duration timeout = std::chrono::seconds(20);  // the whole exchange

  // Checks the settings without sending; the first failure wins. The token
  // must be usable as one plain path segment; errors never show it.
  Result<void> Validate() const;

  // Validates, then posts {"chat_id","text"} to /bot<token>/sendMessage
  // (proxy settings of the environment apply). A text over the API's limit
  // is shortened first (ShortenTelegramText). Errors show "***" for the
  // token.
  Result<void> Send(const Context& ctx, const std::string& text) const;
};

}  // namespace corvid::notify
