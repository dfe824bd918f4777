#include "notify/mail.h"

#include <optional>
#include <string>

#include "base/format.h"
#include "net/net.h"
#include "base/strings.h"
#include "net/tls.h"
#include "base/utf8.h"
#include "notify/message.h"
#include "notify/smtp.h"

namespace corvid::notify {
namespace {

enum class Tls { kImplicit, kStartTls, kNone };

std::optional<Tls> TlsMode(std::string_view security) {
  const std::string s = base::ToLowerAscii(security);
  if (s == "tls" || s == "ssl") return Tls::kImplicit;
  if (s == "starttls") return Tls::kStartTls;
  if (s.empty() || s == "none" || s == "plain") return Tls::kNone;
  return std::nullopt;
}

bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

bool HasControl(std::string_view s) {
  while (!s.empty()) {
    uint32_t cp = 0;
    size_t n = Utf8Decode(s, &cp);
    if (n == 0) {
      cp = static_cast<unsigned char>(s[0]);  // a stray byte counts as itself
      n = 1;
      if (cp < 0x20 || cp == 0x7f) return true;
    } else if (IsControl(cp)) {
      return true;
    }
    s.remove_prefix(n);
  }
  return false;
}

// Control characters (also C1 and line/paragraph separators) become blanks.
std::string HeaderText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    uint32_t cp = 0;
    size_t n = Utf8Decode(s, &cp);
    if (n == 0) {
      unsigned char b = static_cast<unsigned char>(s[0]);
      out += (b < 0x20 || b == 0x7f) ? ' ' : s[0];
      n = 1;
    } else if (IsControl(cp) || cp == 0x2028 || cp == 0x2029) {
      out += ' ';
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// "Name: value" CR LF, folded where a line would pass 998 octets: at the
// last blank that fits (which then starts the continuation line), else at a
// character boundary with a blank put in front of the continuation.
void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  std::string line = std::string(name) + ": " + std::string(value);
  std::string_view rest = line;
  bool first = true;
  while (true) {
    bool lead = !first && rest.front() != ' ';
    if (lead) out += ' ';
    size_t room = kMaxLineOctets - (lead ? 1 : 0);
    if (rest.size() <= room) {
      out.append(rest);
      out += "\r\n";
      return;
    }
    std::string_view head = Utf8PrefixBytes(rest, room);
    size_t blank = head.rfind(' ');
    if (blank != std::string_view::npos && blank > (first ? name.size() + 1 : 0)) head = head.substr(0, blank);
    out.append(head);
    out += "\r\n";
    rest.remove_prefix(head.size());
    first = false;
  }
}

}  // namespace

std::vector<std::string> Mail::Recipients() const {
  std::vector<std::string> out;
  for (const auto& part : base::Split(To, ",")) {
    std::string_view address = base::TrimSpace(part);
    if (!address.empty()) out.emplace_back(address);
  }
  return out;
}

Result<void> Mail::Validate() const {
  if (Host.empty()) return Unexpected(Error("SMTP-Server fehlt"));
  if (Port == 0) return Unexpected(Error("SMTP-Port fehlt"));
  if (From.empty()) return Unexpected(Error("Absender fehlt"));
  auto rcpts = Recipients();
  if (rcpts.empty()) return Unexpected(Error("Empfänger fehlt"));
  // Addresses go into SMTP commands and headers: a line break there would
  // add commands or headers of the sender's choosing.
  if (!ValidEnvelopeAddress(From)) return Unexpected(Errorf("ungültige Adresse %q", From));
  for (const auto& r : rcpts) {
    if (!ValidEnvelopeAddress(r)) return Unexpected(Errorf("ungültige Adresse %q", r));
  }
  if (Port < 0 || Port > 65535) return Unexpected(Errorf("ungültiger SMTP-Port %d", Port));
  if (HasControl(Host)) return Unexpected(Errorf("ungültiger SMTP-Server %q", Host));
  if (!TlsMode(Security)) {
    return Unexpected(
        Errorf("ungültige Verschlüsselung %q: erlaubt sind tls, ssl, starttls, none und plain", Security));
  }
  return {};
}

std::string BuildMailMessage(std::string_view from, const std::vector<std::string>& recipients,
                             std::string_view subject, const Time& date, std::string_view body) {
  std::string to;
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (i > 0) to += ", ";
    to += recipients[i];
  }
  std::string msg;
  AppendHeader(msg, "From", from);
  AppendHeader(msg, "To", to);
  AppendHeader(msg, "Subject", HeaderText(subject));
  AppendHeader(msg, "Date", MailDate(date));
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=UTF-8\r\n";
  msg += "\r\n";
  msg.append(body);
  return msg;
}

Result<void> Mail::Send(const Context& ctx, const std::string& subject, const std::string& body) const {
  CORVID_TRY(Validate());
  const std::vector<std::string> rcpts = Recipients();
  const std::string addr = net::JoinHostPort(Host, Port);
  net::TlsConfig tls;
  tls.server_name = Host;
  tls.ca_file = ca_file;

  const Tls mode = *TlsMode(Security);  // Validate refused the rest
  std::optional<SmtpClient> client;
  if (mode == Tls::kImplicit) {
    auto conn = net::DialTls(ctx, Host, Port, connect_timeout, tls);
    if (!conn) return Unexpected(Errorf("Verbindung zu %s: %w", addr, conn.error()));
    client.emplace(std::move(*conn), Host);
  } else {
    auto conn = net::Dial(ctx, Host, Port, connect_timeout);
    if (!conn) return Unexpected(Errorf("Verbindung zu %s: %w", addr, conn.error()));
    client.emplace(std::move(*conn), Host);
  }
  // One limit for the whole rest of the dialogue; the client closes the
  // connection on every way out.
  client->SetDeadline(Clock::now() + dialogue_timeout);

  if (auto r = client->ReadGreeting(); !r) return Unexpected(Errorf("SMTP-Client: %w", r.error()));
  client->Hello("localhost");

  if (mode == Tls::kStartTls) {
    if (!client->HasExtension("STARTTLS")) return Unexpected(Error("Server bietet kein STARTTLS an"));
    if (auto r = client->StartTls(tls); !r) return Unexpected(Errorf("STARTTLS: %w", r.error()));
  }
  if (!Username.empty()) {
    if (auto r = client->AuthPlain(Username, Password); !r) {
      return Unexpected(Errorf("Anmeldung fehlgeschlagen: %w", r.error()));
    }
  }
  if (auto r = client->Mail(From); !r) return Unexpected(Errorf("MAIL FROM: %w", r.error()));
  for (const auto& rcpt : rcpts) {
    if (auto r = client->Rcpt(rcpt); !r) return Unexpected(Errorf("RCPT %s: %w", rcpt, r.error()));
  }
  CORVID_TRY(client->Data(BuildMailMessage(From, rcpts, subject, Time::Now().Local(), body)));
  return client->Quit();
}

}  // namespace corvid::notify
