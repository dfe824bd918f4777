/*
 * Speaks the client side of SMTP over one connection, plain or TLS, one command and one reply at a
 * time. Command refuses control characters, writes the line and has Expect and ReadReply collect
 * and judge the answer; only the message itself bypasses it, encoded by EncodeSmtpData. The steps
 * share the extensions from the last EHLO, a stored greeting failure and the secrets to remove
 * from replies. The usual order is ReadGreeting, Hello, optionally StartTls and AuthPlain, then
 * Mail, Rcpt, Data and Quit.
 */
#include "notify/smtp.h"

#include <cctype>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/https.h"  // RedactSecret
#include "base/utf8.h"

namespace corvid::notify {
namespace {

// A reply longer than this (all its lines) is not an SMTP reply.
constexpr size_t kMaxReplyBytes = 64 * 1024;
constexpr size_t kMaxReplyLine = 8 * 1024;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// bytes above 0x7F can be as plain char.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Error AddressError(std::string_view address) { return Errorf("smtp: invalid address %q", address); }

Error LineError() { return Error("smtp: a line must not contain CR, LF or other control characters"); }

// Appends one line of text and CR LF, wrapped and dot-stuffed.
void AppendDataLine(std::string& out, std::string_view line) {
  // The body runs at least once, so an empty line still yields its CR LF. Each wrapped piece is
  // checked for a leading dot afresh, because a wrap can put a dot from mid-line at the start of a
  // new one.
  do {
    // The stuffed dot counts towards the line limit too.
    size_t limit = kMaxLineOctets - (!line.empty() && line.front() == '.' ? 1 : 0);
    // A line of 1000 ASCII letters becomes pieces of 998 and 2. If it starts with a dot, the first
    // piece takes 997 bytes and the stuffed dot makes 998.
    std::string_view piece = line.size() <= limit ? line : Utf8PrefixBytes(line, limit);
    if (!piece.empty() && piece.front() == '.') out += '.';
    out.append(piece);
    out += "\r\n";
    line.remove_prefix(piece.size());
  } while (!line.empty());
}

}  // namespace

bool IsLocalHostName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

std::string EncodeSmtpData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      // Last line without a line ending; AppendDataLine supplies one, so the final dot starts on a
      // line of its own.
      AppendDataLine(out, message.substr(start));
      break;
    }
    AppendDataLine(out, message.substr(start, end - start));
    // CR LF is skipped as one ending, so "a\r\nb" does not gain an empty line between a and b. A
    // message that ends in a line break leaves the loop here without an extra line.
    start = end + (message[end] == '\r' && end + 1 < message.size() && message[end + 1] == '\n' ? 2 : 1);
  }
  out += ".\r\n";
  return out;
}

// reader_ is built from tcp_.get(), which relies on tcp_ being declared before reader_ in the
// class. The connection lives on the heap, so its address, and with it the reader's pointer,
// survives a move of the client.
SmtpClient::SmtpClient(net::TcpConn conn, std::string server_name)
    : tcp_(std::make_unique<net::TcpConn>(std::move(conn))),
      reader_(std::make_unique<sys::LineReader>(tcp_.get(), kMaxReplyLine)),
      server_name_(std::move(server_name)) {}

SmtpClient::SmtpClient(net::TlsConn conn, std::string server_name)
    : tls_(std::make_unique<net::TlsConn>(std::move(conn))),
      reader_(std::make_unique<sys::LineReader>(tls_.get(), kMaxReplyLine)),
      server_name_(std::move(server_name)) {}

// A moved-from client holds null pointers, so its Close does nothing.
SmtpClient::~SmtpClient() { Close(); }
SmtpClient::SmtpClient(SmtpClient&&) noexcept = default;
SmtpClient& SmtpClient::operator=(SmtpClient&&) noexcept = default;

// Null after a failed TLS handshake, when neither connection is left; callers check for that.
net::Conn* SmtpClient::conn() const {
  if (tls_) return tls_.get();
  return tcp_.get();
}

void SmtpClient::Close() {
  if (tls_) (void)tls_->Close();
  if (tcp_) (void)tcp_->Close();
}

void SmtpClient::SetDeadline(std::optional<Clock::time_point> t) {
  if (net::Conn* c = conn()) c->SetDeadline(t);
}

Error SmtpClient::ReplyError(const Reply& r) const {
  std::string text;
  for (size_t i = 0; i < r.lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += r.lines[i];
  }
  for (const auto& s : secrets_) text = net::RedactSecret(std::move(text), s);
  return Error(Sprintf("%03d %s", r.code, text), std::nullopt, std::make_shared<SmtpReplyDetail>(r.code, text));
}

// Collects lines until one has a space after the code or is the bare code. "250-a" then "250 b"
// gives code 250 and lines {"a", "b"}. Each line must repeat the first code.
Result<SmtpClient::Reply> SmtpClient::ReadReply() {
  Reply reply;
  size_t total = 0;
  for (;;) {
    net::Conn* c = conn();
    // Checked before reader_ is used, since the reader may still point at a connection that
    // StartTls has given up.
    if (c == nullptr) return Unexpected(Error("smtp: connection closed"));
    CORVID_ASSIGN_OR_RETURN(std::string line, reader_->ReadLine());
    total += line.size();
    if (total > kMaxReplyBytes) return Unexpected(Error("smtp: reply too long"));
    // Done before the checks below, because their error texts quote the line.
    for (const auto& s : secrets_) line = net::RedactSecret(std::move(line), s);
    bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                  std::isdigit(static_cast<unsigned char>(line[1])) &&
                  std::isdigit(static_cast<unsigned char>(line[2]));
    if (!digits || line[0] == '0') return Unexpected(Errorf("smtp: invalid response code: %q", line));
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') {
      return Unexpected(Errorf("smtp: short response: %q", line));
    }
    int code = std::stoi(line.substr(0, 3));
    if (reply.lines.empty()) {
      reply.code = code;
    } else if (code != reply.code) {
      return Unexpected(Errorf("smtp: invalid multi-line response: %q", line));
    }
    reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (line.size() <= 3 || line[3] == ' ') return reply;
  }
}

// The size of expect selects the comparison: 250 wants that code, 25 accepts 250 to 259, 2 any
// 2xx, and 0 accepts whatever code arrives and leaves the decision to the caller.
Result<SmtpClient::Reply> SmtpClient::Expect(int expect) {
  CORVID_ASSIGN_OR_RETURN(Reply r, ReadReply());
  bool ok = true;
  if (expect >= 100) {
    ok = r.code == expect;
  } else if (expect >= 10) {
    ok = r.code / 10 == expect;
  } else if (expect > 0) {
    ok = r.code / 100 == expect;
  }
  if (!ok) return Unexpected(ReplyError(r));
  return r;
}

Result<SmtpClient::Reply> SmtpClient::Command(std::string_view line, int expect) {
  // A CR or LF inside the line would end it early and make the server read the rest as another
  // command.
  if (base::HasControl(line)) return Unexpected(LineError());
  net::Conn* c = conn();
  if (c == nullptr) return Unexpected(Error("smtp: connection closed"));
  std::string out(line);
  out += "\r\n";
  CORVID_TRY(c->Write(out));
  return Expect(expect);
}

Result<void> SmtpClient::ReadGreeting() {
  CORVID_TRY(Expect(220));
  return {};
}

Result<void> SmtpClient::Ehlo(std::string_view local_name) {
  // Cleared before sending, so a refused EHLO leaves no extensions from an earlier one.
  ext_.clear();
  CORVID_ASSIGN_OR_RETURN(Reply r, Command(Sprintf("EHLO %s", local_name), 250));
  for (size_t i = 1; i < r.lines.size(); ++i) {
    std::string_view l = r.lines[i];
    size_t sp = l.find(' ');
    std::string key = Upper(l.substr(0, sp));
    ext_[key] = sp == std::string_view::npos ? std::string() : std::string(l.substr(sp + 1));
  }
  return {};
}

Result<void> SmtpClient::Helo(std::string_view local_name) {
  ext_.clear();
  CORVID_TRY(Command(Sprintf("HELO %s", local_name), 250));
  return {};
}

void SmtpClient::Hello(std::string_view local_name) {
  if (did_hello_) return;
  // Set before anything can fail, so a later call does not greet again and the first outcome
  // stands.
  did_hello_ = true;
  local_name_ = std::string(local_name);
  if (base::HasControl(local_name_) || local_name_.empty()) {
    hello_error_ = LineError();
    return;
  }
  // Any EHLO failure leads to HELO, and only the HELO error is kept. After HELO the extension list
  // is empty, so AuthPlain refuses and Mail adds no parameters.
  if (Ehlo(local_name_)) return;
  if (auto h = Helo(local_name_); !h) hello_error_ = h.error();
}

bool SmtpClient::HasExtension(std::string_view name) const { return ext_.count(Upper(name)) > 0; }

std::string SmtpClient::ExtensionParams(std::string_view name) const {
  auto it = ext_.find(Upper(name));
  return it == ext_.end() ? std::string() : it->second;
}

Result<void> SmtpClient::StartTls(const net::TlsConfig& cfg) {
  if (hello_error_) return Unexpected(*hello_error_);
  if (tls_ || !tcp_) return Unexpected(Error("smtp: already using TLS"));
  CORVID_TRY(Command("STARTTLS", 220));
  // Anything after the 220 line came in plaintext; taken after the handshake
  // it would pass for the server's protected answers.
  if (reader_->Buffered() > 0) {
    Close();
    return Unexpected(Error("smtp: server sent data before the TLS handshake"));
  }
  net::TcpConn plain = std::move(*tcp_);
  // From here until tls_ is set there is no connection, so if the handshake fails later commands
  // report a closed connection instead of going on in plaintext.
  tcp_.reset();
  auto upgraded = net::TlsClient(std::move(plain), cfg);
  if (!upgraded) return Unexpected(upgraded.error());
  tls_ = std::make_unique<net::TlsConn>(std::move(*upgraded));
  reader_->Reset(tls_.get());
  // What the server announced before TLS no longer counts.
  return Ehlo(local_name_);
}

bool ValidEnvelopeAddress(std::string_view address) {
  // The callbacks see ASCII bytes, invalid bytes and multi-byte characters in turn, and one bad
  // one settles the result. c > 0x20 rules out the space and the control characters below it, 0x80
  // to 0x9f are the C1 controls. An empty address passes, which gives MAIL FROM:<>.
  bool ok = true;
  Utf8Walk(
      address, [&](unsigned char c) { ok = ok && c > 0x20 && c != 0x7f && c != '<' && c != '>'; },
      [&](unsigned char) { ok = false; },
      [&](uint32_t cp, std::string_view) { ok = ok && !(cp >= 0x80 && cp <= 0x9f) && !base::IsSpaceRune(cp); });
  return ok;
}

Result<void> SmtpClient::AuthPlain(const std::string& username, const std::string& password) {
  if (hello_error_) return Unexpected(*hello_error_);
  if (username.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    return Unexpected(Error("smtp: user name and password must not contain NUL"));
  }
  if (!tls() && !IsLocalHostName(server_name_)) return Unexpected(Error("unencrypted connection"));
  if (!HasExtension("AUTH")) return Unexpected(Error("smtp: server doesn't support AUTH"));
  // PLAIN wants three fields split by NUL; the first, the authorisation identity, stays empty,
  // hence the leading NUL.
  std::string credentials;
  credentials += '\0';
  credentials += username;
  credentials += '\0';
  credentials += password;
  std::string encoded = base::Base64Encode(credentials);
  // Recorded before the command goes out, so a reply that echoes either form is already redacted
  // when it is read.
  if (!password.empty()) secrets_.push_back(password);
  secrets_.push_back(encoded);
  // Expecting 0 lets any code through, as 235 and 334 are told apart below.
  CORVID_ASSIGN_OR_RETURN(Reply r, Command("AUTH PLAIN " + encoded, 0));
  if (r.code == 235) return {};
  if (r.code == 334) {
    // PLAIN has sent everything; a challenge means the exchange went wrong.
    // "*" cancels it (RFC 4954).
    (void)Command("*", 0);
    return Unexpected(Error("smtp: unexpected server challenge"));
  }
  return Unexpected(ReplyError(r));
}

Result<void> SmtpClient::Mail(std::string_view from) {
  if (base::HasControl(from)) return Unexpected(LineError());
  if (!ValidEnvelopeAddress(from)) return Unexpected(AddressError(from));
  if (hello_error_) return Unexpected(*hello_error_);
  std::string cmd = Sprintf("MAIL FROM:<%s>", from);
  // Both parameters depend on the last EHLO, so Hello, and StartTls if used, must come first.
  if (HasExtension("8BITMIME")) cmd += " BODY=8BITMIME";
  if (HasExtension("SMTPUTF8")) cmd += " SMTPUTF8";
  CORVID_TRY(Command(cmd, 250));
  return {};
}

Result<void> SmtpClient::Rcpt(std::string_view to) {
  if (base::HasControl(to)) return Unexpected(LineError());
  if (!ValidEnvelopeAddress(to)) return Unexpected(AddressError(to));
  if (hello_error_) return Unexpected(*hello_error_);
  // 25 instead of 250 because a server may also accept a recipient with 251 or 252.
  CORVID_TRY(Command(Sprintf("RCPT TO:<%s>", to), 25));
  return {};
}

Result<void> SmtpClient::Data(std::string_view message) {
  if (hello_error_) return Unexpected(*hello_error_);
  CORVID_TRY(Command("DATA", 354));
  // Written directly, since Command would refuse the line breaks. conn() is not null here because
  // the DATA command has just succeeded on it.
  CORVID_TRY(conn()->Write(EncodeSmtpData(message)));
  CORVID_TRY(Expect(250));
  return {};
}

// Only ends the session; the connection stays open until Close or the destructor.
Result<void> SmtpClient::Quit() {
  if (hello_error_) return Unexpected(*hello_error_);
  CORVID_TRY(Command("QUIT", 221));
  return {};
}

}  // namespace corvid::notify
