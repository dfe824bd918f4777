// Session transport of the client: the upgrade dial, session requests,
// the operation context and the chunk codec settings.
#include <zstd.h>

#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "net/tls.h"
#include "pbs/client.h"
#include "pbs/h2.h"
#include "pbs/uploader.h"

namespace corvid::pbs {

namespace {

// Bytes of a session upgrade answer, read through a small buffer: the
// status line, header lines, and whatever the server sent behind them.
class UpgradeReader {
 public:
  explicit UpgradeReader(net::Conn& c) : c_(c) {}

  // One line with its line feed; a line longer than limit is an error.
  Result<std::string> Line(size_t limit) {
    // Looks in the buffer before it reads, so lines that arrived together in one packet are handed
    // out one by one without touching the connection again.
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      // Checked before each read, so a peer that never sends a line feed can make the buffer grow
      // to limit plus one read of 4096 bytes and no further.
      if (buf_.size() > limit) return Unexpected(Error("Zeile zu lang"));
      CORVID_TRY(fill());
    }
  }

  // Up to n more bytes, fewer when the peer closes or fails first.
  std::string UpTo(size_t n) {
    while (buf_.size() < n) {
      // A failed read is not reported: the caller wants text for an error message, and part of it
      // is better than none.
      if (!fill()) break;
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }

  // Works on the buffer alone, so dialSession may call it in the same argument list that moves the
  // connection away.
  std::string Rest() { return std::move(buf_); }

 private:
  Result<void> fill() {
    char tmp[4096];
    CORVID_ASSIGN_OR_RETURN(size_t n, c_.Read(tmp, sizeof tmp));
    // A read of 0 bytes is the end of the stream. It has to become an error, or Line would loop
    // forever on a closed connection.
    if (n == 0) return Unexpected(ErrUnexpectedEof);
    buf_.append(tmp, n);
    return {};
  }
  // Borrowed: the connection must outlive every call that may read.
  net::Conn& c_;
  std::string buf_;
};

// Strips the brackets of an IPv6 literal, since the dialler and the TLS server name take the bare
// address: "[::1]" has 5 characters and gives the 3 from index 1, "::1". Other hosts pass
// unchanged.
std::string dialHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace

// Puts a readable message on the two certificate failures and hands over the original error with
// it; any other error comes back as it was.
Error tlsError(const Error& err) {
  if (const auto* pin = err.As<net::PinMismatchDetail>()) {
    return Error(Sprintf("PBS: Zertifikat-Fingerprint stimmt nicht (erwartet %s, ist %s)", pin->expected, pin->actual),
                 err);
  }
  if (err.Is(net::ErrNoPeerCertificate)) return Error("PBS: Server hat kein Zertifikat vorgelegt", err);
  return err;
}

OpContextGuard::~OpContextGuard() {
  // Puts back the context that was in force before WithOpContext. Nested guards must therefore end
  // in reverse order of their creation, or an older context would be restored over a newer one.
  if (c_ != nullptr) c_->op_ctx_ = std::move(prev_);
}

Client::Client(Config cfg, ClientOptions opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {
  // A constructor cannot return a Result, so the verdict is kept and Connect and OpenReader return
  // it.
  cfg_err_ = validateConfig(cfg_);
  keys_ = deriveKeys(cfg_.EncKey);
  // encrypt_ implies that keys_ holds a value; the encoding methods below dereference keys_ on the
  // strength of this flag alone.
  encrypt_ = keys_.has_value() && cfg_.Encrypt;
  manifest_.BackupType = "host";
}

Client::~Client() { (void)Close(); }

OpContextGuard Client::WithOpContext(const Context& ctx) {
  std::optional<Context> prev = op_ctx_;
  op_ctx_ = ctx;
  return OpContextGuard(this, std::move(prev));
}

Context Client::reqCtx() const { return op_ctx_ ? *op_ctx_ : Context::Background(); }

Query Client::sessionQuery(const std::string& type, const std::string& id, int64_t time) const {
  Query q{{"backup-id", {id}}, {"backup-time", {std::to_string(time)}}, {"backup-type", {type}},
          {"store", {cfg_.Datastore}}};
  if (!cfg_.Namespace.empty()) q["ns"] = {cfg_.Namespace};
  return q;
}

// Records where the next session goes without dialling; the first request does that through
// session(). State that belonged to the earlier session is dropped first.
void Client::installSession(SessionSpec spec) {
  shelf_.reset();
  {
    std::lock_guard<std::mutex> lock(reader_mu_);
    reader_manifest_.reset();
  }
  std::shared_ptr<H2Session> old;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    old = std::move(session_);
    spec_ = std::move(spec);
    // Tells a dial still running for the old spec that its result is no longer wanted.
    ++generation_;
  }
  // Closed outside conn_mu_, so that other threads are not held up by the shutdown of the old
  // connection.
  if (old) old->Close();
}

// Starts a new backup: the manifest, the writers and the previous manifest are reset so that
// nothing of an earlier snapshot gets into this one. Success says nothing about the server, as no
// connection is made here.
Result<void> Client::Connect(const std::string& type, const std::string& id, int64_t time) {
  if (cfg_err_) return Unexpected(*cfg_err_);
  const std::string t = type.empty() ? "host" : type;
  manifest_ = Manifest{};
  manifest_.BackupID = id;
  manifest_.BackupTime = time;
  manifest_.BackupType = t;
  writers_.clear();
  prev_manifest_.reset();
  installSession({"/api2/json/backup?" + encodeQuery(sessionQuery(t, id, time)), std::string(kBackupProtocol)});
  return {};
}

// Unlike Connect it leaves manifest_ and writers_ alone and does not replace an empty type.
Result<void> Client::OpenReader(const std::string& type, const std::string& id, int64_t time) {
  if (cfg_err_) return Unexpected(*cfg_err_);
  installSession({"/api2/json/reader?" + encodeQuery(sessionQuery(type, id, time)), std::string(kReaderProtocol)});
  return {};
}

// May be called repeatedly: the second call finds no session and still succeeds. With spec_ gone,
// later requests fail with ErrNoSession until Connect or OpenReader sets a new one.
Result<void> Client::Close() {
  std::shared_ptr<H2Session> s;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    s = std::move(session_);
    spec_.reset();
    ++generation_;
  }
  if (s) s->Close();
  return {};
}

// Returns the live session or dials one. The spec and its generation are copied under conn_mu_,
// but the dial runs without that lock, so Close need not wait for the network.
Result<std::shared_ptr<H2Session>> Client::session() {
  SessionSpec spec;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    if (!spec_) return Unexpected(ErrNoSession);
    if (session_) return session_;
    spec = *spec_;
    gen = generation_;
  }
  // One dial at a time: parallel first requests share the connection.
  std::lock_guard<std::mutex> dial(dial_mu_);
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    // Close or a new Connect came while this thread waited for dial_mu_, so the copied spec is
    // stale: with gen 3 and generation_ now 4, dialling would open the wrong session.
    if (generation_ != gen) return Unexpected(ErrSessionClosed);
    if (session_) return session_;
  }
  CORVID_ASSIGN_OR_RETURN(std::shared_ptr<H2Session> s, dialSession(spec));
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    // The same check after the dial. Storing s regardless would bring a closed client back to
    // life.
    if (generation_ == gen) {
      session_ = s;
      return s;
    }
  }
  s->Close();  // closed while dialling
  return Unexpected(ErrSessionClosed);
}

// Connects with TLS, asks for the protocol switch in HTTP/1.1 and passes the connection to
// H2Session. Each failure after connecting closes the connection before returning.
Result<std::shared_ptr<H2Session>> Client::dialSession(const SessionSpec& spec) {
  const Context ctx = reqCtx();
  const std::string host = dialHost(cfg_.Host);
  const int port = cfg_.Port == 0 ? kDefaultPort : cfg_.Port;
  net::TlsConfig tls;
  tls.server_name = host;
  tls.pin_sha256 = cfg_.Fingerprint;
  tls.ca_file = opts_.ca_file;
  auto dialed = net::DialTls(ctx, host, port, opts_.connect_timeout, tls);
  if (!dialed) return Unexpected(Errorf("PBS TLS-Verbindung: %w", tlsError(dialed.error())));
  auto conn = std::make_unique<net::TlsConn>(std::move(*dialed));
  // The upgrade exchange gets the same limit as connecting.
  conn->SetDeadline(Clock::now() + opts_.connect_timeout);

  const std::string request = "GET " + spec.path + " HTTP/1.1\r\nHost: " + hostForURL(cfg_.Host) +
                              "\r\nAuthorization: " + authHeader() +
                              "\r\nUpgrade: " + spec.protocol + "\r\nConnection: Upgrade\r\n\r\n";
  if (auto w = conn->Write(request); !w) {
    (void)conn->Close();
    return Unexpected(w.error());
  }
  UpgradeReader in(*conn);
  auto status = in.Line(4096);
  if (!status) {
    (void)conn->Close();
    return Unexpected(Errorf("PBS-Upgrade: keine Antwort: %w", status.error()));
  }
  // Header lines up to the empty line; a bounded amount in all.
  size_t content_length = 1024;
  size_t header_bytes = 0;
  for (;;) {
    auto line = in.Line(8192);
    if (!line) {
      (void)conn->Close();
      return Unexpected(line.error());
    }
    // Counts the line feeds too. The 8192 limit bounds single lines, this sum bounds a server that
    // sends short ones without end.
    header_bytes += line->size();
    if (*line == "\r\n" || *line == "\n") break;
    if (header_bytes > 64 * 1024) {
      (void)conn->Close();
      return Unexpected(Error("PBS-Upgrade: Kopfzeilen zu lang"));
    }
    const size_t colon = line->find(':');
    if (colon != std::string::npos && base::EqualFoldAscii(base::TrimSpace(line->substr(0, colon)), "content-length")) {
      const std::string v(base::TrimSpace(line->substr(colon + 1)));
      char* end = nullptr;
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      // Takes a value only if all of it is a number, and at most 1024: "20" gives 20, "5000" gives
      // 1024, "12x" leaves the length as it was.
      if (!v.empty() && end != nullptr && *end == '\0') content_length = std::min<unsigned long long>(n, 1024);
    }
  }
  // Decided only after the headers are consumed, because the refusal's body, which goes into the
  // message, follows them.
  if (status->find(" 101") == std::string::npos) {
    const std::string body = in.UpTo(content_length);
    (void)conn->Close();
    return Unexpected(Errorf("PBS-Upgrade abgelehnt: %s %s", base::TrimSpace(*status), bodyText(body)));
  }
  // Without this the finished session would still run into the deadline of the upgrade exchange.
  conn->SetDeadline(std::nullopt);
  // Requests carry their own contexts; the connection lives until Close.
  conn->SetContext(Context::Background());
  H2Options h2;
  h2.ping_interval = opts_.ping_interval;
  h2.ping_timeout = opts_.ping_timeout;
  h2.stream_idle_timeout = opts_.stream_idle_timeout;
  // The server may send its first HTTP/2 frames right behind the 101 answer. Those bytes already
  // sit in the reader and must go to the session, or its frame stream would start in the middle.
  return std::shared_ptr<H2Session>(H2Session::Start(std::move(conn), in.Rest(), h2));
}

std::string Client::authHeader() const { return Sprintf("PBSAPIToken=%s:%s", cfg_.AuthID, cfg_.Secret); }

// Makes a server's answer fit for an error message: at most 2048 bytes, trimmed, with the token
// secret replaced by stars.
std::string Client::bodyText(std::string_view body) const {
  std::string text(base::TrimSpace(body.substr(0, 2048)));
  // An empty secret would match at every position and the loop would keep inserting stars without
  // end.
  if (!cfg_.Secret.empty()) {
    // Resumes behind the 3 stars just written, so a secret that itself consists of stars is not
    // found again in its own replacement.
    for (size_t p = text.find(cfg_.Secret); p != std::string::npos; p = text.find(cfg_.Secret, p + 3)) {
      text.replace(p, cfg_.Secret.size(), "***");
    }
  }
  return text;
}

// Sends one request over the shared session, dialling if needed, and turns any status outside 200
// to 299 into an error that carries the server's text.
Result<std::string> Client::doRequest(std::string_view method, std::string_view path, const Query& query,
                                      std::string_view body, std::string_view content_type, size_t max_response,
                                      std::string_view body_tail, std::string reuse_body) {
  CORVID_ASSIGN_OR_RETURN(std::shared_ptr<H2Session> s, session());
  H2Request req;
  req.method = std::string(method);
  req.path = std::string(path);
  if (!query.empty()) req.path += "?" + encodeQuery(query);
  req.authority = net::JoinHostPort(dialHost(cfg_.Host), cfg_.Port == 0 ? kDefaultPort : cfg_.Port);
  req.headers.emplace_back("authorization", authHeader());
  if (!content_type.empty()) req.headers.emplace_back("content-type", std::string(content_type));
  req.body = body;
  req.body_tail = body_tail;
  req.max_response = max_response;
  CORVID_ASSIGN_OR_RETURN(H2Response resp, s->Do(reqCtx(), req, std::move(reuse_body)));
  if (resp.status < 200 || resp.status > 299) {
    return Unexpected(Errorf("PBS %s %s: HTTP %d – %s", method, path, resp.status, bodyText(resp.body)));
  }
  return std::move(resp.body);
}

Result<std::string> Client::doJSON(std::string_view method, std::string_view path,
                                   const std::optional<std::string>& body) {
  return doRequest(method, path, {}, body ? std::string_view(*body) : std::string_view(),
                   "application/json; charset=UTF-8");
}

// Follows the same flag as the sealing in encodeChunkParts, so digest and stored form belong to
// the same mode.
std::string Client::chunkDigest(std::string_view data) const {
  if (encrypt_) return chunkDigestNative(data, *keys_);
  return crypto::Sha256(data);
}

// Without this call zenc_ stays null and chunks go out uncompressed. It sets the member without a
// lock, so it has to run before threads encode.
void Client::ensureEncoder() {
  if (zenc_ || !compressionEnabled()) return;
  zenc_ = std::make_unique<ZstdCompressor>();
}

std::shared_ptr<BufferShelf> Client::chunkShelf(size_t limit) {
  // A changed limit gets a new shelf; the old one lives on for as long as somebody holds its
  // pointer.
  if (!shelf_ || shelf_->limit() != limit) shelf_ = std::make_shared<BufferShelf>(kMaxChunkSize, limit);
  return shelf_;
}

// Returns a chunk as head and payload so that large data need not be copied behind its header. The
// payload points into data or into this thread's scratch buffer: it ends with data, or with the
// next call on the same thread.
Result<Client::EncodedChunk> Client::encodeChunkParts(std::string_view data) {
  if (encrypt_) {
    CORVID_ASSIGN_OR_RETURN(std::string blob, sealChunkNative(data, *keys_));
    return EncodedChunk{std::move(blob), {}};
  }
  if (zenc_ && !zenc_->LooksIncompressible(data)) {
    // One frame buffer per uploader thread, reused for every chunk.
    thread_local std::unique_ptr<char[]> scratch;
    thread_local size_t scratch_size = 0;
    const size_t bound = ZSTD_compressBound(data.size());
    if (scratch_size < bound) {
      scratch.reset(new char[bound]);
      scratch_size = bound;
      AdviseHugePages(scratch.get(), scratch_size);
    }
    auto n = zenc_->CompressInto(data, scratch.get(), scratch_size);
    // A frame that is not strictly smaller is dropped, as is a failed compression; both fall
    // through to the uncompressed form.
    if (n && *n < data.size()) {
      const std::string_view frame(scratch.get(), *n);
      return EncodedChunk{blobHeader(kCompressedMagic, frame), frame};
    }
  }
  return EncodedChunk{blobHeader(kUncompressedMagic, data), data};
}

// Same choice as encodeChunkParts, but in one owned string and without encryption, which
// encodeChunkOut adds.
std::string Client::encodeChunk(std::string_view data) {
  if (zenc_ && !zenc_->LooksIncompressible(data)) {
    auto frame = zenc_->Compress(data);
    if (frame && frame->size() < data.size()) return encodeCompressedBlob(*frame);
  }
  return encodeBlob(data);
}

Result<std::string> Client::encodeChunkOut(std::string_view data) {
  if (encrypt_) return sealChunkNative(data, *keys_);
  return encodeChunk(data);
}

}  // namespace corvid::pbs
