#include "notify/telegram.h"

#include <tuple>

#include "base/format.h"
#include "net/https.h"
#include "json/json.h"
#include "base/strings.h"
#include "notify/message.h"

namespace corvid::notify {
namespace {

constexpr size_t kMaxErrorBody = 1024;

// The token becomes a path segment of the request: only printable ASCII
// without the characters that would end the segment, start a query or a
// fragment, or be decoded by the server.
bool TokenUsable(std::string_view token) {
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == '/' || c == '?' || c == '#' || c == '%' || c == '\\') return false;
  }
  return true;
}

struct ApiError {
  std::string Description;
  static constexpr auto JsonFields() { return std::tuple(json::Field("description", &ApiError::Description)); }
};

}  // namespace

Result<void> Telegram::Validate() const {
  const std::string_view token = base::TrimSpace(Token);
  if (token.empty()) return Unexpected(Error("Bot-Token fehlt"));
  if (!TokenUsable(token)) return Unexpected(Error("Bot-Token enthält unzulässige Zeichen"));
  if (base::TrimSpace(ChatID).empty()) return Unexpected(Error("Chat-ID fehlt"));
  return {};
}

Result<void> Telegram::Send(const Context& ctx, const std::string& text) const {
  CORVID_TRY(Validate());
  const std::string token(base::TrimSpace(Token));

  json::Writer w;
  w.BeginObject();
  w.Key("chat_id");
  w.String(base::TrimSpace(ChatID));
  w.Key("text");
  w.String(ShortenTelegramText(text));
  w.EndObject();

  net::HttpClientOptions opts;
  opts.timeout = timeout;
  opts.ca_file = ca_file;
  opts.max_body = kMaxErrorBody;  // only an error's description is read
  opts.truncate_body = true;
  opts.redact = {token};
  net::HttpClient client(opts);

  std::string url = api_base + "/bot" + token + "/sendMessage";
  auto resp = client.Post(ctx, url, "application/json", w.Take());
  if (!resp) {
    // The cause stays in the chain (a time-out or a cancellation can be told
    // apart); the client already shows "***" for the token in its texts.
    return Unexpected(Error(Sprintf("Telegram-Verbindung: %s", net::RedactSecret(resp.error().message(), token)),
                            resp.error()));
  }
  if (resp->status == 200) return {};

  ApiError api;
  if (!DecodeJson(resp->body, api) || api.Description.empty()) {
    return Unexpected(Errorf("Telegram-API antwortete mit HTTP %d", resp->status));
  }
  return Unexpected(Errorf("Telegram: %s", net::RedactSecret(api.Description, token)));
}

}  // namespace corvid::notify
