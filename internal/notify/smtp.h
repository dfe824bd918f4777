// A small SMTP client: just what the notification mailer needs (greeting,
// EHLO/HELO, STARTTLS, AUTH PLAIN, MAIL, RCPT, DATA, QUIT).
//
// Its own client rather than libcurl's because the mailer must send the
// BODY=8BITMIME and SMTPUTF8 parameters of MAIL FROM when the server
// announces them, and must control exactly when credentials go out.
//
// Refused replies become errors whose text is "<code> <text>" (several reply
// lines joined by "\n") and which carry SmtpReplyDetail.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/linereader.h"
#include "net/net.h"
#include "net/tls.h"

namespace corvid::notify {

// Longest line of text that SMTP guarantees to carry (1000 with CR LF).
inline constexpr size_t kMaxLineOctets = 998;

struct SmtpReplyDetail : ErrorDetail {
  SmtpReplyDetail(int c, std::string m) : code(c), message(std::move(m)) {}
  int code;
  std::string message;
};

// True for the names under which credentials may travel without TLS: the
// literal texts "localhost", "127.0.0.1" and "::1" (also in brackets). The
// text decides; nothing is resolved, so no DNS answer can widen the set.
bool IsLocalHostName(std::string_view host);

// The payload of DATA for a message: every line ending (CR LF, a lone CR or
// a lone LF) becomes CR LF, lines longer than 998 octets are wrapped at a
// character boundary, lines starting with "." get a second one, and the
// terminating "." line follows. A lone CR or LF can therefore never end the
// data early or smuggle commands after it.
std::string EncodeSmtpData(std::string_view message);

// Whether an address may stand between "<" and ">" of MAIL FROM or RCPT TO:
// valid UTF-8 without blanks (Unicode ones included), "<", ">" or control
// characters. Anything else could end the address and add parameters of the
// writer's choosing ("a@x> SIZE=1 AUTH=<e@y>").
bool ValidEnvelopeAddress(std::string_view address);

class SmtpClient {
 public:
  // Takes over an established connection; server_name is the host the
  // mailer dialled (for TLS and the local-host rule of AUTH).
  SmtpClient(net::TcpConn conn, std::string server_name);
  SmtpClient(net::TlsConn conn, std::string server_name);
  ~SmtpClient();
  SmtpClient(SmtpClient&&) noexcept;
  SmtpClient& operator=(SmtpClient&&) noexcept;

  void SetDeadline(std::optional<Clock::time_point> t);

  // Reads the server's greeting; it must be 220.
  Result<void> ReadGreeting();

  // EHLO, and HELO when EHLO is refused. A failure is kept and returned by
  // every later step (the greeting's own result is not looked at).
  void Hello(std::string_view local_name);

  // Whether the last EHLO announced the extension (case-insensitive), and
  // its parameters.
  bool HasExtension(std::string_view name) const;
  std::string ExtensionParams(std::string_view name) const;
  bool tls() const { return tls_ != nullptr; }

  // STARTTLS: refuses to start the handshake when the server sent anything
  // after its 220 reply, then upgrades and greets again.
  Result<void> StartTls(const net::TlsConfig& cfg);

  // AUTH PLAIN with an empty authorisation identity. Credentials are sent
  // only over TLS or to IsLocalHostName(server name); otherwise the step
  // fails before anything is written.
  // Refuses a user name or password holding NUL (PLAIN separates with NUL).
  Result<void> AuthPlain(const std::string& username, const std::string& password);

  // MAIL FROM:<from>, with BODY=8BITMIME and SMTPUTF8 when announced.
  // Both refuse an address that ValidEnvelopeAddress refuses.
  Result<void> Mail(std::string_view from);
  Result<void> Rcpt(std::string_view to);
  // DATA, the encoded message, the final dot.
  Result<void> Data(std::string_view message);
  Result<void> Quit();
  void Close();

 private:
  struct Reply {
    int code = 0;
    std::vector<std::string> lines;
  };
  net::Conn* conn() const;
  Result<Reply> ReadReply();
  // Sends one command line and reads the reply; expect is a full code
  // (250), or one or two leading digits (2 for any 2xx, 25 for 25x).
  Result<Reply> Command(std::string_view line, int expect);
  Result<Reply> Expect(int expect);
  Result<void> Ehlo(std::string_view local_name);
  Result<void> Helo(std::string_view local_name);
  Error ReplyError(const Reply& r) const;

  std::unique_ptr<net::TcpConn> tcp_;
  std::unique_ptr<net::TlsConn> tls_;
  std::unique_ptr<sys::LineReader> reader_;
  std::string server_name_;
  std::string local_name_ = "localhost";
  std::optional<Error> hello_error_;
  bool did_hello_ = false;
  std::map<std::string, std::string> ext_;  // upper-case keyword -> parameters
  std::vector<std::string> secrets_;        // never shown in error texts
};

}  // namespace corvid::notify
