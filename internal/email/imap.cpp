/*
 * Runs IMAP commands over a plain or TLS connection. Each command is a list of Arg pieces that
 * Send writes under a fresh tag; Run then reads responses until the one with that tag.
 * ReadResponse handles a single response and hands untagged data to a callback, which reads its
 * details from the same scanner in p_. FETCH is split in two: FetchBodies sends it and keeps its
 * tag in fetch_tag_, and NextFetched pulls one message per call until that tag comes back. I/O and
 * protocol errors set broken_, after which commands fail at once, while a tagged NO or BAD leaves
 * the connection usable.
 */
#include "email/imap.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "email/scanner.h"
#include "email/utf7.h"
#include "net/https.h"  // RedactSecret
#include "sys/linereader.h"

namespace corvid::email {
namespace {

// Longest response line segment; literals do not count.
constexpr size_t kMaxLine = 256 * 1024;
// Size of the one buffer that uploads and downloads share; it is allocated by the first body and
// then kept.
constexpr size_t kBodyBuffer = 256 * 1024;

// Reads from the connection of the moment with a fresh deadline for every
// wait, so a slow but moving transfer never times out, a silent one does.
class TimedReader : public Reader {
 public:
  TimedReader(net::Conn* conn, Clock::duration timeout) : conn_(conn), timeout_(timeout) {}
  Result<size_t> Read(char* buf, size_t n) override {
    conn_->SetReadDeadline(Clock::now() + timeout_);
    return conn_->Read(buf, n);
  }
  void set_conn(net::Conn* c) { conn_ = c; }
  void set_timeout(Clock::duration t) { timeout_ = t; }

 private:
  // Not owned. It points at what tcp_ or tls_ holds, so StartTls has to call set_conn once the
  // plain connection is gone.
  net::Conn* conn_;
  Clock::duration timeout_;
};

// A quoted string can hold neither line breaks nor 8-bit bytes. The loop variable is unsigned
// because a signed char would be negative for 0x80 and above and never match.
bool NeedsLiteral(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c >= 0x80) return true;
  }
  return false;
}

// Expects text that NeedsLiteral has cleared. Only the quote and the backslash need an escape:
// al"i\ce becomes "al\"i\\ce".
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// ASCII only and independent of the locale; used so that keywords compare equal in any case the
// server sends them.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool IsStatusWord(const std::string& w) {
  return w == "OK" || w == "NO" || w == "BAD" || w == "BYE" || w == "PREAUTH";
}

}  // namespace

// One piece of a command line.
struct ImapClient::Arg {
  enum class Kind { kAtom, kString, kLiteral };
  Kind kind;
  std::string_view text;
  Reader* src = nullptr;
  uint64_t size = 0;

  static Arg Atom(std::string_view t) { return {Kind::kAtom, t}; }
  static Arg String(std::string_view t) { return {Kind::kString, t}; }
  static Arg Literal(Reader& r, uint64_t n) { return {Kind::kLiteral, {}, &r, n}; }
};

// The members are built in the order they are declared, and each takes the address of the one
// before: timed, then lines, then scan. Reordering them would hand out pointers to unbuilt
// objects.
struct ImapClient::Parts {
  Parts(net::Conn* conn, const ImapOptions& opts)
      : timed(conn, opts.io_timeout),
        lines(&timed, kMaxLine),
        scan(&lines, ScannerLimits{opts.max_string, opts.max_literals, opts.max_response}) {}
  TimedReader timed;
  sys::LineReader lines;
  Scanner scan;
  std::vector<char> buf;
};

ImapClient::ImapClient(net::TcpConn conn, ImapOptions opts)
    : tcp_(std::make_unique<net::TcpConn>(std::move(conn))), opts_(opts) {
  // Made in the body and not in the initializer list: p_ is declared before tcp_, so there it
  // would be built while tcp_ is still empty.
  p_ = std::make_unique<Parts>(tcp_.get(), opts_);
}

ImapClient::ImapClient(net::TlsConn conn, ImapOptions opts)
    : tls_(std::make_unique<net::TlsConn>(std::move(conn))), opts_(opts) {
  p_ = std::make_unique<Parts>(tls_.get(), opts_);
}

ImapClient::~ImapClient() { Close(); }
// Moves keep the inner pointers valid because the connection and Parts live behind unique_ptr and
// do not change address. A moved-from client has no Parts, so no command may run on it.
ImapClient::ImapClient(ImapClient&&) noexcept = default;
ImapClient& ImapClient::operator=(ImapClient&&) noexcept = default;

// May be called repeatedly and on a moved-from client, hence the null checks. Setting broken_
// makes later commands fail in Usable instead of writing to a closed connection.
void ImapClient::Close() {
  if (tls_) (void)tls_->Close();
  if (tcp_) (void)tcp_->Close();
  broken_ = true;
}

std::string ImapClient::Redact(std::string text) const {
  for (const auto& s : secrets_) text = net::RedactSecret(std::move(text), s);
  return text;
}

// After a BYE, the end of the connection is what the server announced, so it is reported as
// ErrServerBye with the server's words. Other errors, such as a timeout, keep their identity even
// then. A bare end of stream becomes ErrUnexpectedEof, because here it always cuts a session
// short.
Error ImapClient::Broken(Error e) {
  broken_ = true;
  if (bye_ && (e.Is(ErrUnexpectedEof) || e.Is(ErrEof) || e.Is(net::ErrNetClosed))) {
    return Errorf("%w: %s", ErrServerBye, Redact(PrintableText(*bye_)));
  }
  if (e.Is(ErrEof)) return Errorf("imap: connection closed by the server: %w", ErrUnexpectedEof);
  return e;
}

// Does not touch broken_: the server has answered in full and the next command can follow. Status
// NO with text "[OVERQUOTA] mailbox full" reads "NO [OVERQUOTA] mailbox full".
Error ImapClient::Refusal(const Tagged& t) const {
  std::string text = Redact(PrintableText(t.text));
  return Error(Sprintf("%s %s", t.status, text), std::nullopt, std::make_shared<ImapStatusDetail>(t.status, text));
}

Result<void> ImapClient::Usable() const {
  if (broken_) return Unexpected(Error("imap: connection unusable after an earlier error"));
  if (!fetch_tag_.empty()) return Unexpected(Error("imap: a FETCH is still running"));
  return {};
}

// Returns a value only for a tagged response; nullopt covers both untagged data and "+". For "* 5
// EXISTS" the callback gets 5 and "EXISTS", for "* LIST ..." no number and "LIST", with the
// scanner standing at the details.
Result<std::optional<ImapClient::Tagged>> ImapClient::ReadResponse(const Untagged& on_untagged,
                                                                    bool* continuation) {
  Scanner& s = p_->scan;
  CORVID_TRY(s.Begin());
  if (s.Accept('+')) {
    (void)s.Text();
    if (continuation != nullptr) *continuation = true;
    return std::optional<Tagged>();
  }
  if (s.Accept('*')) {
    CORVID_TRY(s.Expect(' '));
    std::optional<uint32_t> number;
    if (s.Peek() >= '0' && s.Peek() <= '9') {
      CORVID_ASSIGN_OR_RETURN(number, s.Number());
      CORVID_TRY(s.Expect(' '));
    }
    CORVID_ASSIGN_OR_RETURN(std::string word, s.Atom());
    word = Upper(word);
    if (!number && IsStatusWord(word)) {
      (void)s.Accept(' ');
      std::string text = s.Text();
      // Kept for Broken and Logout, since the connection usually ends only at a later read.
      if (word == "BYE") bye_ = text;
      if (on_untagged) CORVID_TRY(on_untagged(std::nullopt, word + " " + text));
      return std::optional<Tagged>();
    }
    (void)s.Accept(' ');
    if (on_untagged) CORVID_TRY(on_untagged(number, word));
    // Lets a callback ignore a response or stop halfway: the remainder is consumed here, so the
    // next read starts at a new response.
    CORVID_TRY(s.SkipRest());
    return std::optional<Tagged>();
  }
  CORVID_ASSIGN_OR_RETURN(std::string tag, s.Atom());
  if (tag.empty()) return Unexpected(s.Malformed("no tag"));
  CORVID_TRY(s.Expect(' '));
  CORVID_ASSIGN_OR_RETURN(std::string status, s.Atom());
  (void)s.Accept(' ');
  Tagged t{tag, Upper(status), s.Text()};
  if (t.status != "OK" && t.status != "NO" && t.status != "BAD") return Unexpected(s.Malformed("bad status"));
  return std::optional<Tagged>(std::move(t));
}

Result<ImapClient::Tagged> ImapClient::ReadUntilTagged(const std::string& tag, const Untagged& on_untagged) {
  for (;;) {
    auto r = ReadResponse(on_untagged, nullptr);
    if (!r) return Unexpected(Broken(r.error()));
    if (!*r) continue;
    Tagged t = std::move(**r);
    // One command runs at a time, so a foreign tag means that client and server are out of step.
    if (t.tag != tag) return Unexpected(Broken(Errorf("imap: reply for unknown tag %q", PrintableText(t.tag))));
    return t;
  }
}

// Returns the tag without waiting for the final reply. Pieces collect in line and go out together,
// except that a literal forces a flush: "C1 LOGIN "x" {19}" is written, the server's "+" awaited,
// and only then do the 19 bytes follow.
Result<std::string> ImapClient::Send(std::initializer_list<Arg> args, const Untagged& on_untagged) {
  CORVID_TRY(Usable());
  net::Conn* conn = tls_ ? static_cast<net::Conn*>(tls_.get()) : tcp_.get();
  std::string tag = Sprintf("C%d", next_tag_++);
  std::string line = tag;
  auto write = [&](std::string_view data) -> Result<void> {
    conn->SetWriteDeadline(Clock::now() + opts_.io_timeout);
    if (auto w = conn->Write(data); !w) return Unexpected(Broken(w.error()));
    return {};
  };
  // Sends what is pending and waits until the server asks for the literal.
  auto literal_head = [&](uint64_t size) -> Result<void> {
    line += Sprintf(" {%d}\r\n", size);
    CORVID_TRY(write(line));
    line.clear();
    for (;;) {
      bool cont = false;
      auto r = ReadResponse(on_untagged, &cont);
      if (!r) return Unexpected(Broken(r.error()));
      if (cont) return {};
      if (*r) {
        const Tagged& t = **r;
        if (t.tag != tag) return Unexpected(Broken(Errorf("imap: reply for unknown tag %q", PrintableText(t.tag))));
        if (t.status == "OK") return Unexpected(Broken(Error("imap: server did not ask for the literal")));
        // The server refused before a byte of the literal was sent, so both sides still agree on
        // the position and the connection stays usable.
        return Unexpected(Refusal(t));
      }
    }
  };
  for (const Arg& a : args) {
    switch (a.kind) {
      case Arg::Kind::kAtom:
        line += ' ';
        line += a.text;
        break;
      case Arg::Kind::kString:
        if (a.text.find('\0') != std::string_view::npos) {
          return Unexpected(Error("imap: a string must not contain NUL"));
        }
        if (!NeedsLiteral(a.text)) {
          line += ' ';
          line += Quoted(a.text);
          break;
        }
        CORVID_TRY(literal_head(a.text.size()));
        // The bytes join the pending line and leave with whatever comes next, at the latest with
        // the closing CRLF.
        line += a.text;
        break;
      case Arg::Kind::kLiteral: {
        CORVID_TRY(literal_head(a.size));
        if (p_->buf.size() < kBodyBuffer) p_->buf.resize(kBodyBuffer);
        uint64_t left = a.size;
        while (left > 0) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(left, p_->buf.size()));
          auto n = a.src->Read(p_->buf.data(), want);
          // A failing source breaks the connection too: the server has been promised a.size bytes
          // and would take the next command for the rest of the message.
          if (!n) return Unexpected(Broken(n.error()));
          if (*n == 0) return Unexpected(Broken(Errorf("imap: message shorter than announced: %w", ErrUnexpectedEof)));
          CORVID_TRY(write(std::string_view(p_->buf.data(), *n)));
          left -= *n;
        }
        break;
      }
    }
  }
  line += "\r\n";
  CORVID_TRY(write(line));
  return tag;
}

Result<void> ImapClient::Run(std::initializer_list<Arg> args, const Untagged& on_untagged) {
  CORVID_ASSIGN_OR_RETURN(std::string tag, Send(args, on_untagged));
  CORVID_ASSIGN_OR_RETURN(Tagged t, ReadUntilTagged(tag, on_untagged));
  if (t.status != "OK") return Unexpected(Refusal(t));
  return {};
}

Result<void> ImapClient::ReadGreeting() {
  std::string greeting;
  bool got = false;
  p_->timed.set_timeout(opts_.greeting_timeout);
  auto r = ReadResponse(
      [&](std::optional<uint32_t> number, const std::string& word) -> Result<void> {
        if (!got && !number) greeting = word;
        got = true;
        return {};
      },
      nullptr);
  // Restored before the result is looked at, so the greeting's own limit never carries over to
  // later reads.
  p_->timed.set_timeout(opts_.io_timeout);
  if (!r) return Unexpected(Broken(r.error()));
  if (*r || !got) return Unexpected(Broken(Error("imap: the server's greeting is missing")));
  if (greeting.rfind("PREAUTH", 0) == 0) {
    preauth_ = true;
  } else if (greeting.rfind("OK", 0) != 0) {
    Close();
    return Unexpected(Errorf("imap: server refused the connection: %s", PrintableText(greeting)));
  }
  return {};
}

Result<void> ImapClient::StartTls(const net::TlsConfig& cfg) {
  if (preauth_) {
    Close();
    return Unexpected(Error("imap: server greeted with PREAUTH, STARTTLS is not possible"));
  }
  if (tls_ || !tcp_) return Unexpected(Error("imap: already using TLS"));
  CORVID_TRY(Run({Arg::Atom("STARTTLS")}, nullptr));
  // Whatever followed the OK came in plaintext; read after the handshake it
  // would pass for the server's protected answers.
  if (p_->lines.Buffered() > 0) {
    Close();
    return Unexpected(Error("imap: server sent data before the TLS handshake"));
  }
  // One fixed deadline for the whole handshake, unlike the per-read deadlines elsewhere. It is
  // lifted again once the TLS connection stands.
  tcp_->SetDeadline(Clock::now() + opts_.io_timeout);
  net::TcpConn plain = std::move(*tcp_);
  tcp_.reset();
  auto upgraded = net::TlsClient(std::move(plain), cfg);
  if (!upgraded) {
    // At this point neither tcp_ nor tls_ is set; broken_ keeps Send from ever reaching for a
    // connection.
    broken_ = true;
    return Unexpected(upgraded.error());
  }
  tls_ = std::make_unique<net::TlsConn>(std::move(*upgraded));
  tls_->SetDeadline(std::nullopt);
  // The reader still holds the address of the destroyed plain connection and must be turned to the
  // new one before anything is read.
  p_->timed.set_conn(tls_.get());
  p_->lines.Reset(&p_->timed);
  return {};
}

Result<void> ImapClient::Login(std::string_view user, std::string_view password) {
  if (preauth_) return {};
  // Recorded before the command is sent, so that a server echoing the password in its refusal is
  // already covered by Redact.
  if (!password.empty()) secrets_.emplace_back(password);
  return Run({Arg::Atom("LOGIN"), Arg::String(user), Arg::String(password)}, nullptr);
}

Result<std::vector<MailboxInfo>> ImapClient::List(std::string_view reference, std::string_view pattern) {
  std::vector<MailboxInfo> out;
  Scanner& s = p_->scan;
  std::string ref = EncodeMailboxName(reference);
  std::string pat = EncodeMailboxName(pattern);
  auto on = [&](std::optional<uint32_t> number, const std::string& word) -> Result<void> {
    if (number || word != "LIST") return {};
    MailboxInfo info;
    CORVID_TRY(s.Expect('('));
    while (!s.Accept(')')) {
      (void)s.Accept(' ');
      CORVID_ASSIGN_OR_RETURN(std::string attr, s.Atom());
      if (attr.empty()) return Unexpected(s.Malformed("bad mailbox attribute"));
      info.attributes.push_back(std::move(attr));
    }
    CORVID_TRY(s.Expect(' '));
    CORVID_ASSIGN_OR_RETURN(auto delim, s.NString());
    if (delim) info.delimiter = *delim;
    CORVID_TRY(s.Expect(' '));
    CORVID_ASSIGN_OR_RETURN(info.wire, s.AString());
    // INBOX is the one mailbox name that IMAP compares without regard to case; wire still keeps
    // the server's spelling.
    if (base::EqualFoldAscii(info.wire, "INBOX")) {
      info.name = "INBOX";
    } else if (auto name = DecodeMailboxName(info.wire)) {
      info.name = std::move(*name);
    } else {
      info.bad_name = name.error();
    }
    out.push_back(std::move(info));
    return {};
  };
  CORVID_TRY(Run({Arg::Atom("LIST"), Arg::String(ref), Arg::String(pat)}, on));
  return out;
}

Result<uint32_t> ImapClient::StatusMessages(std::string_view mailbox) {
  std::optional<uint32_t> messages;
  Scanner& s = p_->scan;
  auto on = [&](std::optional<uint32_t> number, const std::string& word) -> Result<void> {
    if (number || word != "STATUS") return {};
    CORVID_ASSIGN_OR_RETURN(std::string name, s.AString());
    (void)name;
    (void)s.Accept(' ');
    CORVID_TRY(s.Expect('('));
    // Reads name and number pairs: "(MESSAGES 42 UNSEEN 3)" sets 42, then reads and drops the 3.
    while (!s.Accept(')')) {
      (void)s.Accept(' ');
      CORVID_ASSIGN_OR_RETURN(std::string item, s.Atom());
      CORVID_TRY(s.Expect(' '));
      CORVID_ASSIGN_OR_RETURN(uint32_t value, s.Number());
      if (Upper(item) == "MESSAGES") messages = value;
    }
    return {};
  };
  CORVID_TRY(Run({Arg::Atom("STATUS"), Arg::String(EncodeMailboxName(mailbox)), Arg::Atom("(MESSAGES)")}, on));
  // An OK without the count is an error, so that a missing answer is not taken for an empty
  // mailbox.
  if (!messages) return Unexpected(Error("imap: STATUS reply without MESSAGES"));
  return *messages;
}

Result<uint32_t> ImapClient::Examine(std::string_view mailbox) {
  uint32_t exists = 0;
  auto on = [&](std::optional<uint32_t> number, const std::string& word) -> Result<void> {
    if (number && word == "EXISTS") exists = *number;
    return {};
  };
  CORVID_TRY(Run({Arg::Atom("EXAMINE"), Arg::String(EncodeMailboxName(mailbox))}, on));
  return exists;
}

Result<void> ImapClient::Create(std::string_view mailbox) {
  return Run({Arg::Atom("CREATE"), Arg::String(EncodeMailboxName(mailbox))}, nullptr);
}

Result<void> ImapClient::Append(std::string_view mailbox, Reader& message, uint64_t size) {
  return Run({Arg::Atom("APPEND"), Arg::String(EncodeMailboxName(mailbox)), Arg::Literal(message, size)}, nullptr);
}

Result<void> ImapClient::FetchBodies(uint32_t first, uint32_t last) {
  std::string range = Sprintf("%d:%d", first, last);
  CORVID_ASSIGN_OR_RETURN(fetch_tag_, Send({Arg::Atom("FETCH"), Arg::Atom(range), Arg::Atom("(UID BODY.PEEK[])")},
                                           nullptr));
  return {};
}

// Reads the literal to its end even when w is null, since the rest of the response can only be
// parsed from behind it.
Result<void> ImapClient::StreamBody(Writer* w) {
  Scanner& s = p_->scan;
  if (p_->buf.size() < kBodyBuffer) p_->buf.resize(kBodyBuffer);
  for (;;) {
    CORVID_ASSIGN_OR_RETURN(size_t n, s.ReadLiteral(p_->buf.data(), p_->buf.size()));
    if (n == 0) break;
    if (w != nullptr) CORVID_TRY(w->Write(std::string_view(p_->buf.data(), n)));
  }
  return s.EndLiteral();
}

// Returns after each FETCH response and leaves the following ones unread, so the caller sets the
// pace. nullopt means that the command ended with OK or that none is running.
Result<std::optional<FetchedMessage>> ImapClient::NextFetched(const BodyOpener& open) {
  if (broken_) return Unexpected(Error("imap: connection unusable after an earlier error"));
  if (fetch_tag_.empty()) return std::optional<FetchedMessage>();
  Scanner& s = p_->scan;
  std::optional<FetchedMessage> msg;
  auto on = [&](std::optional<uint32_t> number, const std::string& word) -> Result<void> {
    if (!number || word != "FETCH") return {};
    if (*number == 0) return Unexpected(s.Malformed("message number 0"));
    FetchedMessage m;
    m.seq = *number;
    CORVID_TRY(s.Expect('('));
    for (;;) {
      (void)s.Accept(' ');
      if (s.Accept(')')) break;
      CORVID_ASSIGN_OR_RETURN(std::string name, s.Atom(true));
      if (name.empty()) return Unexpected(s.Malformed("bad FETCH item"));
      CORVID_TRY(s.Expect(' '));
      name = Upper(name);
      if (name == "UID") {
        CORVID_ASSIGN_OR_RETURN(m.uid, s.Number());
      } else if (name == "BODY[]" || name.rfind("BODY[]<", 0) == 0) {
        CORVID_ASSIGN_OR_RETURN(auto size, s.BeginLiteral());
        Writer* w = nullptr;
        // Only the first body of a response reaches the writer; a repeated one is drained. For NIL
        // no writer is opened and has_body stays false.
        bool first = !m.has_body;
        if (size || s.Peek() == '"') {
          if (first && open) {
            CORVID_ASSIGN_OR_RETURN(w, open(m.seq, m.uid));
          }
          m.has_body = true;
        }
        if (size) {
          CORVID_TRY(StreamBody(first ? w : nullptr));
        } else {
          CORVID_ASSIGN_OR_RETURN(auto body, s.NString());
          if (body && w != nullptr) CORVID_TRY(w->Write(*body));
        }
      } else {
        CORVID_TRY(s.SkipValue());
      }
    }
    // Set only after the closing parenthesis, so a response that breaks off never yields a
    // message, though part of its body may have been written.
    msg = m;
    return {};
  };
  for (;;) {
    auto r = ReadResponse(on, nullptr);
    if (!r) return Unexpected(Broken(r.error()));
    if (msg) return msg;
    if (!*r) continue;
    const Tagged& t = **r;
    if (t.tag != fetch_tag_) return Unexpected(Broken(Errorf("imap: reply for unknown tag %q", PrintableText(t.tag))));
    // Cleared before the status is checked, so that other commands can run after a refused FETCH.
    fetch_tag_.clear();
    if (t.status != "OK") return Unexpected(Refusal(t));
    return std::optional<FetchedMessage>();
  }
}

Result<void> ImapClient::Logout() {
  // Waiting for a running FETCH to finish could mean reading many whole messages, so the
  // connection is dropped instead.
  if (broken_ || !fetch_tag_.empty()) {
    Close();
    return Unexpected(Error("imap: connection closed without LOGOUT"));
  }
  auto tag = Send({Arg::Atom("LOGOUT")}, nullptr);
  if (!tag) {
    Close();
    return Unexpected(tag.error());
  }
  auto t = ReadUntilTagged(*tag, nullptr);
  Close();
  if (!t) {
    // Servers may hang up right after their BYE.
    if (bye_ && t.error().Is(ErrServerBye)) return {};
    return Unexpected(t.error());
  }
  if (t->status != "OK") return Unexpected(Refusal(*t));
  return {};
}

}  // namespace corvid::email
