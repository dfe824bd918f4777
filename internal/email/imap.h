// A small IMAP4rev1 client (RFC 3501): the commands that mailbox export and
// import need, over a plain or TLS connection of the net module.
//
// Safety rules that hold for every command:
//   - every string argument goes out quoted or as a literal, never raw, so
//     CR/LF in a folder name or password can never start a command of its
//     own; mailbox names are sent in modified UTF-7 (printable ASCII only);
//   - after STARTTLS, bytes the server sent before the handshake are refused
//     instead of being read as protected data;
//   - message bodies are streamed to the caller's writer as they arrive,
//     never held whole in memory, and strings held in memory are capped.
//
// Server refusals (tagged NO or BAD) become errors whose text is the status
// and the server's text ("NO [AUTHENTICATIONFAILED] Authentication
// failed.") and which carry ImapStatusDetail. After an I/O or protocol error
// the connection is out of step: every later command fails at once and
// Logout only closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"
#include "net/net.h"
#include "net/tls.h"

namespace corvid::email {

struct ImapStatusDetail : ErrorDetail {
  ImapStatusDetail(std::string s, std::string t) : status(std::move(s)), text(std::move(t)) {}
  std::string status;  // "NO" or "BAD"
  std::string text;
};

// The server ended the session (untagged BYE, then closed the connection).
inline const Error ErrServerBye = Error("imap: server ended the session");

struct MailboxInfo {
  std::string name;  // UTF-8; the inbox always as "INBOX"; empty when bad_name
  std::vector<std::string> attributes;  // as sent ("\Noselect", "\HasChildren")
  std::string delimiter;                // empty when the server has none
  std::string wire;                     // the name as the server sent it
  // Set when the wire name is not valid modified UTF-7: such a mailbox can
  // be neither named to the user nor addressed again.
  std::optional<Error> bad_name;
};

struct FetchedMessage {
  uint32_t seq = 0;
  uint32_t uid = 0;  // 0 when the server named none
  bool has_body = false;
};

// Gives the writer for a message body as it starts to arrive; uid is 0 when
// the server has not named it before the body. nullptr discards the body.
using BodyOpener = std::function<Result<Writer*>(uint32_t seq, uint32_t uid)>;

struct ImapOptions {
  // Longest wait for the server's greeting.
  Clock::duration greeting_timeout = std::chrono::seconds(30);
  // Longest wait for the server on any single read or write.
  Clock::duration io_timeout = std::chrono::minutes(2);
  // Longest string the client keeps in memory (names, texts); bodies
  // stream and have no limit.
  size_t max_string = 64 * 1024;
  // Most literals in one response, and most bytes of one response apart
  // from the message bodies that stream to the caller.
  size_t max_literals = 1000;
  uint64_t max_response = 16 * 1024 * 1024;
};

class ImapClient {
 public:
  ImapClient(net::TcpConn conn, ImapOptions opts = {});
  ImapClient(net::TlsConn conn, ImapOptions opts = {});
  ~ImapClient();
  ImapClient(ImapClient&&) noexcept;
  ImapClient& operator=(ImapClient&&) noexcept;

  // The server's first response: OK or PREAUTH; BYE is a refusal.
  Result<void> ReadGreeting();
  // The server greeted with PREAUTH: already logged in.
  bool preauthenticated() const { return preauth_; }

  // STARTTLS, then the handshake with cfg. Refused after a PREAUTH greeting
  // (the session could no longer be protected) or when the server sent
  // anything after its OK.
  Result<void> StartTls(const net::TlsConfig& cfg);
  // LOGIN; nothing to do after PREAUTH. The password never shows in errors.
  Result<void> Login(std::string_view user, std::string_view password);

  // LIST reference pattern. A name that does not decode does not fail the
  // listing: its entry carries bad_name.
  Result<std::vector<MailboxInfo>> List(std::string_view reference, std::string_view pattern);
  // STATUS mailbox (MESSAGES).
  Result<uint32_t> StatusMessages(std::string_view mailbox);
  // EXAMINE (read-only SELECT); the number of messages.
  Result<uint32_t> Examine(std::string_view mailbox);
  Result<void> Create(std::string_view mailbox);
  // APPEND of size bytes read from message, without flags or date.
  Result<void> Append(std::string_view mailbox, Reader& message, uint64_t size);

  // FETCH first:last (UID BODY.PEEK[]) by sequence number: starts the
  // command; NextFetched then yields the messages one at a time as they
  // arrive (their bodies go to what open gives), and nullopt once the
  // command has ended well.
  Result<void> FetchBodies(uint32_t first, uint32_t last);
  Result<std::optional<FetchedMessage>> NextFetched(const BodyOpener& open);

  // LOGOUT and close. A connection that is out of step, or in the middle of
  // a FETCH, is closed at once instead of being drained.
  Result<void> Logout();
  void Close();

  bool tls() const { return tls_ != nullptr; }

 private:
  struct Arg;
  struct Parts;
  using Untagged = std::function<Result<void>(std::optional<uint32_t> number, const std::string& keyword)>;
  struct Tagged {
    std::string tag;
    std::string status;
    std::string text;
  };

  Result<void> Usable() const;
  Result<std::string> Send(std::initializer_list<Arg> args, const Untagged& on_untagged);
  Result<Tagged> ReadUntilTagged(const std::string& tag, const Untagged& on_untagged);
  // Reads one response. Untagged data goes to on_untagged; a continuation
  // sets *continuation; a tagged response is returned.
  Result<std::optional<Tagged>> ReadResponse(const Untagged& on_untagged, bool* continuation);
  Result<void> Run(std::initializer_list<Arg> args, const Untagged& on_untagged);
  Result<void> StreamBody(Writer* w);
  Error Refusal(const Tagged& t) const;
  Error Broken(Error e);
  std::string Redact(std::string text) const;

  std::unique_ptr<Parts> p_;
  std::unique_ptr<net::TcpConn> tcp_;
  std::unique_ptr<net::TlsConn> tls_;
  ImapOptions opts_;
  int next_tag_ = 1;
  bool preauth_ = false;
  bool broken_ = false;
  std::optional<std::string> bye_;
  std::string fetch_tag_;  // the FETCH whose replies are still coming
  std::vector<std::string> secrets_;
};

}  // namespace corvid::email
