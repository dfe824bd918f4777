/*
 * Runs a TLS client session over a connected TcpConn, using OpenSSL on a non-blocking socket.
 * TlsClient sets up certificate checking and drives the handshake; DialTls puts a dial in front of
 * it under one shared deadline. Handshake, Read and Write follow the same loop: check the context
 * and deadline, make one OpenSSL call, and wait for the socket if OpenSSL asks for it. The socket
 * callbacks leave errno, end-of-data and unsent records in BioData, where those loops pick them
 * up. After the handshake, ssl_mu guards the SSL calls of Read, Write and Close along with that
 * shared state, and is released while waiting.
 */
#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include "crypto/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "net/net_internal.h"

namespace corvid::net {

namespace {

// The socket under a TLS session. OpenSSL's own socket BIO writes with
// write(2), which raises SIGPIPE when the peer has gone; this one uses
// send(MSG_NOSIGNAL) and remembers the errno for the error text.
//
// OpenSSL hands the BIO one record (at most 16 KiB) at a time. While a
// large Write runs (batching), records are gathered and sent together, so a
// bulk upload costs one send per kBatch bytes instead of one per record;
// Write sends what is left before it returns. Outside a Write every record
// goes out at once, after anything still pending, in order.
struct BioData {
  // A full record is slightly over 16 KiB with its header and tag, so 15 fit. The sixteenth makes
  // BioWrite send the batch and start a new one.
  static constexpr size_t kBatch = 256 * 1024;
  int fd = -1;
  // Kept here because errno may be overwritten before the SSL call returns. The loops set it to 0
  // before each SSL call, so 0 afterwards means no socket error was seen.
  int last_errno = 0;
  bool eof = false;
  bool batching = false;
  // OpenSSL has been told these bytes are written and will not offer them again, so dropping or
  // reordering them would break the record stream for the peer.
  std::string pending;  // records accepted but not yet sent
  size_t sent = 0;      // bytes of pending already sent

  // Sends what is pending: 1 when all of it left, 0 when the socket is
  // full (retry later), -1 on an error (last_errno set).
  int flush() {
    // A partial send just moves the offset. With 100000 bytes pending and 60000 taken before the
    // socket fills, the result is 0 and the next call goes on with the remaining 40000.
    while (sent < pending.size()) {
      const ssize_t r = ::send(fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        last_errno = errno;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
      }
      sent += static_cast<size_t>(r);
    }
    pending.clear();
    sent = 0;
    return 1;
  }
};

// Gathers the record while a batch has room; otherwise sends what is pending and then gathers or
// sends this one. A result of -1 with the retry flag becomes SSL_ERROR_WANT_WRITE, and without it
// a socket error.
int BioWrite(BIO* b, const char* data, int len) {
  auto* d = static_cast<BioData*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const size_t n = static_cast<size_t>(len);
  if (d->batching && d->pending.size() + n <= BioData::kBatch) {
    if (d->pending.capacity() < BioData::kBatch) d->pending.reserve(BioData::kBatch);
    d->pending.append(data, n);
    return len;
  }
  // Full, or not batching: what is pending goes first. A record is taken
  // (and reported written) only once it is sent or gathered.
  const int f = d->flush();
  // The batch is empty again here, so the new record starts the next one.
  if (f == 1 && d->batching) {
    d->pending.append(data, n);
    return len;
  }
  if (f == 1) {
    const ssize_t r = ::send(d->fd, data, n, MSG_NOSIGNAL);
    // May be less than len; OpenSSL then offers the rest of the record again.
    if (r >= 0) return static_cast<int>(r);
    d->last_errno = errno;
  }
  // With f == 0 the older bytes still block the way and nothing of this record was taken, so
  // OpenSSL must hand over the same record again later.
  if (f == 0 || d->last_errno == EAGAIN || d->last_errno == EWOULDBLOCK || d->last_errno == EINTR) {
    BIO_set_retry_write(b);
  }
  return -1;
}

int BioRead(BIO* b, char* buf, int len) {
  auto* d = static_cast<BioData*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t r = ::recv(d->fd, buf, static_cast<size_t>(len), 0);
  if (r > 0) return static_cast<int>(r);
  if (r == 0) {
    // Stays set for the rest of the session. It lets BioCtrl and the callers tell a peer that
    // closed from a failed read.
    d->eof = true;
    return 0;
  }
  d->last_errno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

// OpenSSL flushes during the handshake and needs a positive answer to go on. Nothing is sent here:
// gathered records exist only through Write, which flushes them itself. The end-of-data answer is
// what SSL_OP_IGNORE_UNEXPECTED_EOF relies on.
long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return static_cast<BioData*>(BIO_get_data(b))->eof ? 1 : 0;
    default: return 0;
  }
}

int BioCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised. The BioData pointer
  // is attached later, in TlsClient.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // Built once, on first use, and kept for the life of the process, since each BIO refers to its
  // method table.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvid socket");
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_ctrl(bm, BioCtrl);
    BIO_meth_set_create(bm, BioCreate);
    return bm;
  }();
  return m;
}

// The reason of the oldest queued OpenSSL error; empties the queue.
std::string OpenSslErrorText() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    // Goes on popping after the text is found. The queue belongs to the thread, and leftovers
    // would mislead a later SSL_get_error.
    if (!text.empty()) continue;
    const char* reason = ERR_reason_error_string(e);
    text = reason != nullptr ? reason : Sprintf("error %d", static_cast<int64_t>(ERR_GET_REASON(e)));
  }
  return text.empty() ? "unknown error" : text;
}

// Gives an empty string for a missing certificate or a failed encoding, which PinVerify treats as
// a mismatch. i2d_X509 allocates the buffer because der starts out null, so it is freed here.
std::string LeafFingerprint(X509* cert) {
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return "";
  std::string fp = CertificateFingerprint(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return fp;
}

// Takes the place of OpenSSL's whole chain check, so issuer, dates and host name play no part. The
// callback can only answer yes or no; the reason is left in PinState for PinError to turn into a
// useful message.
int PinVerify(X509_STORE_CTX* sctx, void* arg) {
  auto* st = static_cast<tlsdetail::PinState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (leaf == nullptr) {
    st->no_certificate = true;
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  st->actual = LeafFingerprint(leaf);
  if (st->actual.empty() || st->actual != st->expected) {
    st->mismatch = true;
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

// Host names lose a final dot for SNI and the name check; IP literals lose
// brackets and a zone.
std::string CleanServerName(std::string_view name) {
  // The brackets go first, then the zone: "[fe80::1%eth0]" becomes "fe80::1". Without a '%', find
  // gives npos and substr keeps the whole address.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (IsIpLiteral(name)) return std::string(name.substr(0, name.find('%')));
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

// Brings the usual ways of writing a fingerprint to one form, so that "AB:CD ef" becomes "abcdef".
// Other characters pass through unchecked.
std::string NormalizeFingerprint(std::string_view fingerprint) {
  std::string out;
  out.reserve(fingerprint.size());
  for (char c : fingerprint) {
    if (c == ':' || std::isspace(static_cast<unsigned char>(c))) continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string CertificateFingerprint(std::string_view der) { return base::HexEncode(crypto::Sha256(der)); }

namespace tlsdetail {

// The context keeps the bare state pointer, so state has to live as long as handshakes run on it.
// SSL_VERIFY_PEER is needed as well: without it a client carries on after the callback says no.
void InstallPinCheck(ssl_ctx_st* ctx, PinState* state) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, PinVerify, state);
}

// An empty result means the pin check did not cause the failure, or that no pin was in use, and
// the caller must look elsewhere.
std::optional<Error> PinError(const PinState& state) {
  if (state.no_certificate) return ErrNoPeerCertificate;
  if (state.mismatch) {
    return Error(Sprintf("%s (expected %s, got %s)", ErrPinMismatch.message(), state.expected, state.actual),
                 ErrPinMismatch, std::make_shared<PinMismatchDetail>(state.expected, state.actual));
  }
  return std::nullopt;
}

}  // namespace tlsdetail

// Lives on the heap at a fixed address, because the BIO points at bio and the SSL context at pin.
// Moving a TlsConn moves just the owning pointer.
struct TlsConn::Impl {
  TcpConn tcp;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::mutex ssl_mu;  // OpenSSL allows one call on an SSL at a time
  BioData bio;
  tlsdetail::PinState pin;
  // True when the chain and server name are checked; false with a pin or with
  // insecure_skip_verify.
  bool verifying = false;
  std::string server_name;

  ~Impl() {
    // Frees the BIO too. Its data pointer leads to bio, which still exists at this point because
    // members are destroyed after this body.
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
  TcpConn::Impl* t() const { return tcp.impl_.get(); }

  // The error of a failed SSL call (e is SSL_get_error's value).
  Error CallError(int e, std::string_view op, int saved_errno, bool eof) {
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
      // End of data outranks a recorded errno, so a peer that hangs up is reported as
      // ErrUnexpectedEof.
      if (saved_errno != 0 && !eof) return t()->OpErrno(op, saved_errno);
      return ErrUnexpectedEof;
    }
    return Error(OpenSslErrorText());
  }
};

TlsConn::TlsConn() = default;
TlsConn::TlsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
TlsConn::~TlsConn() = default;
TlsConn::TlsConn(TlsConn&& other) noexcept = default;
TlsConn& TlsConn::operator=(TlsConn&& other) noexcept = default;

// Takes over the connection: once past the first check, a failure closes it. A pin outranks
// insecure_skip_verify, which outranks ca_file, so setting a pin together with
// insecure_skip_verify still checks the pin.
Result<TlsConn> TlsClient(TcpConn conn, const TlsConfig& cfg) {
  if (!conn.impl_) return Unexpected(Errorf("tls handshake: %w", ErrNetClosed));
  auto impl = std::make_unique<TlsConn::Impl>();
  impl->tcp = std::move(conn);
  TlsConn::Impl& im = *impl;
  // The error is fully built by the time this runs, so clearing the OpenSSL queue loses none of
  // its text.
  auto fail = [&im](Error e) -> Result<TlsConn> {
    ERR_clear_error();
    (void)im.tcp.Close();
    return Unexpected(std::move(e));
  };

  const std::string pin = NormalizeFingerprint(cfg.pin_sha256);
  im.server_name = CleanServerName(cfg.server_name);
  const bool name_is_ip = IsIpLiteral(im.server_name);
  im.verifying = pin.empty() && !cfg.insecure_skip_verify;
  if (im.verifying && im.server_name.empty()) {
    return fail(Error("tls: either server_name or insecure_skip_verify must be set"));
  }

  ERR_clear_error();
  im.ctx = SSL_CTX_new(TLS_client_method());
  if (im.ctx == nullptr) return fail(Errorf("tls: %s", OpenSslErrorText()));
  SSL_CTX_set_min_proto_version(im.ctx, TLS1_2_VERSION);
  // Servers that drop the connection without close_notify are common; the
  // end of data is then taken as the end of the stream.
  SSL_CTX_set_options(im.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Otherwise OpenSSL rejects a retried write whose buffer has a different address from the first
  // attempt.
  SSL_CTX_set_mode(im.ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  if (!pin.empty()) {
    im.pin.expected = pin;
    tlsdetail::InstallPinCheck(im.ctx, &im.pin);
  } else if (cfg.insecure_skip_verify) {
    SSL_CTX_set_verify(im.ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    int ok = cfg.ca_file.empty() ? SSL_CTX_set_default_verify_paths(im.ctx)
                                 : SSL_CTX_load_verify_locations(im.ctx, cfg.ca_file.c_str(), nullptr);
    if (ok != 1) {
      return fail(Errorf("tls: loading trusted certificates %q: %s", cfg.ca_file, OpenSslErrorText()));
    }
    SSL_CTX_set_verify(im.ctx, SSL_VERIFY_PEER, nullptr);
  }

  if (!cfg.alpn.empty()) {
    std::string wire;
    for (const auto& p : cfg.alpn) {
      // ALPN puts a single length byte before each name, hence the limit of 255. "h2" and
      // "http/1.1" become 2, "h2", 8, "http/1.1", which is 12 bytes.
      if (p.empty() || p.size() > 255) return fail(Errorf("tls: invalid ALPN protocol %q", p));
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    // Unlike most OpenSSL calls, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(im.ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return fail(Errorf("tls: %s", OpenSslErrorText()));
    }
  }

  im.ssl = SSL_new(im.ctx);
  if (im.ssl == nullptr) return fail(Errorf("tls: %s", OpenSslErrorText()));
  // SNI carries host names, not IP addresses.
  if (!im.server_name.empty() && !name_is_ip) {
    SSL_set_tlsext_host_name(im.ssl, im.server_name.c_str());
  }
  if (im.verifying) {
    X509_VERIFY_PARAM* param = SSL_get0_param(im.ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Addresses are matched against the certificate's IP entries and names against its DNS names.
    // Either check runs inside the handshake as part of chain verification.
    int ok = name_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, im.server_name.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, im.server_name.c_str(), 0);
    if (ok != 1) return fail(Errorf("tls: invalid server name %q", im.server_name));
  }

  auto entered = im.t()->Enter("tls handshake");
  if (!entered) return fail(entered.error());
  {
    // Holds the descriptor open for the whole handshake. If fail closes the connection meanwhile,
    // the descriptor itself goes when this operation leaves.
    ConnOp op(im.t());
    im.bio.fd = *entered;
    BIO* bio = BIO_new(SocketBioMethod());
    if (bio == nullptr) return fail(Errorf("tls: %s", OpenSslErrorText()));
    BIO_set_data(bio, &im.bio);
    // The SSL now owns the BIO; passing the same one for both directions uses up a single
    // reference.
    SSL_set_bio(im.ssl, bio, bio);

    for (;;) {
      if (auto c = im.t()->Check(false, "read"); !c) return fail(Errorf("tls handshake: %w", c.error()));
      ERR_clear_error();
      im.bio.last_errno = 0;
      int r = SSL_connect(im.ssl);
      if (r == 1) break;
      int e = SSL_get_error(im.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // Picks the poll event, and also whether the read or the write deadline applies.
        bool write = e == SSL_ERROR_WANT_WRITE;
        auto w = im.t()->Wait(*entered, write ? POLLOUT : POLLIN, write, write ? "write" : "read");
        if (!w) return fail(Errorf("tls handshake: %w", w.error()));
        continue;
      }
      // The pin and verification results are looked at before the general cause, since OpenSSL's
      // own text would say little more than that verification failed.
      if (auto pe = tlsdetail::PinError(im.pin)) return fail(*pe);
      if (im.verifying) {
        long vr = SSL_get_verify_result(im.ssl);
        if (vr != X509_V_OK) {
          return fail(Errorf("tls: failed to verify certificate for %s: %s", im.server_name,
                             X509_verify_cert_error_string(vr)));
        }
      }
      Error cause = im.CallError(e, "read", im.bio.last_errno, im.bio.eof);
      return fail(Errorf("tls handshake: %w", cause));
    }
  }
  return TlsConn(std::move(impl));
}

Result<TlsConn> DialTls(const Context& ctx, std::string_view host, int port, Clock::duration timeout,
                        TlsConfig cfg) {
  std::optional<Clock::time_point> deadline;
  // Fixed before dialling, so one timeout covers both steps: with 10s and a dial that takes 3s,
  // the handshake has 7s left. Zero or less sets no deadline for the handshake.
  if (timeout > Clock::duration::zero()) deadline = Clock::now() + timeout;
  CORVID_ASSIGN_OR_RETURN(TcpConn conn, Dial(ctx, host, port, timeout));
  if (cfg.server_name.empty()) cfg.server_name = std::string(host);
  conn.SetDeadline(deadline);
  CORVID_ASSIGN_OR_RETURN(TlsConn tls, TlsClient(std::move(conn), cfg));
  // The deadline was meant for connecting; left in place it would fail later reads and writes.
  tls.SetDeadline(std::nullopt);
  return tls;
}

// Returns decrypted bytes, or 0 at the end of the stream. The socket is non-blocking, so the call
// repeats until OpenSSL yields data or an error, with the context and deadline checked on each
// round.
Result<size_t> TlsConn::Read(char* buf, size_t n) {
  if (!impl_ || !impl_->tcp.impl_) return Unexpected(Errorf("read tls: %w", ErrNetClosed));
  auto* t = impl_->t();
  CORVID_ASSIGN_OR_RETURN(int fd, t->Enter("read"));
  ConnOp op(t);
  for (;;) {
    CORVID_TRY(t->Check(false, "read"));
    // Comes after the checks, so an empty read still reports a closed connection or a passed
    // deadline.
    if (n == 0) return size_t{0};
    size_t got = 0;
    int r;
    int e = SSL_ERROR_NONE;
    int saved_errno = 0;
    bool eof = false;
    {
      // Held for the SSL call but not for the wait below, so a reader waiting for data does not
      // hold up a writer on another thread.
      std::lock_guard<std::mutex> lock(impl_->ssl_mu);
      ERR_clear_error();
      impl_->bio.last_errno = 0;
      r = SSL_read_ex(impl_->ssl, buf, n, &got);
      if (r != 1) {
        e = SSL_get_error(impl_->ssl, r);
        // Copied under the lock, because a concurrent Write may change it as soon as the lock is
        // released.
        saved_errno = impl_->bio.last_errno;
        eof = impl_->bio.eof;
        if (e == SSL_ERROR_SSL) return Unexpected(Errorf("tls: %s", OpenSslErrorText()));
      }
    }
    // A Close from another thread wins over whatever the call returned, even data.
    if (t->closed.load()) return Unexpected(t->ClosedError("read"));
    if (r == 1) return got;
    switch (e) {
      case SSL_ERROR_WANT_READ: CORVID_TRY(t->Wait(fd, POLLIN, false, "read")); continue;
      // Reading can require sending, for example to answer a TLS 1.3 key update. The read deadline
      // still applies, as this is the caller's read.
      case SSL_ERROR_WANT_WRITE: CORVID_TRY(t->Wait(fd, POLLOUT, false, "read")); continue;
      case SSL_ERROR_ZERO_RETURN: return size_t{0};
      case SSL_ERROR_SYSCALL:
        if (eof || saved_errno == 0) return size_t{0};
        return Unexpected(t->OpErrno("read", saved_errno));
      default: return Unexpected(Errorf("tls: read: SSL error %d", e));
    }
  }
}

// Encrypts all of data into gathered records, then flushes the remainder; success means the kernel
// has taken the bytes, not that the peer has.
Result<void> TlsConn::Write(std::string_view data) {
  if (!impl_ || !impl_->tcp.impl_) return Unexpected(Errorf("write tls: %w", ErrNetClosed));
  auto* t = impl_->t();
  CORVID_ASSIGN_OR_RETURN(int fd, t->Enter("write"));
  ConnOp op(t);
  if (data.empty()) return {};
  // Records are gathered while this write runs (see BioData); whatever way
  // it ends, later records go out one by one again.
  struct Batching {
    // Locks ssl_mu at both ends, so it must not be created or destroyed with that lock held. Being
    // declared after op, it ends before the operation is left.
    Impl& im;
    explicit Batching(Impl& i) : im(i) {
      std::lock_guard<std::mutex> lock(im.ssl_mu);
      im.bio.batching = true;
    }
    ~Batching() {
      std::lock_guard<std::mutex> lock(im.ssl_mu);
      im.bio.batching = false;
    }
  } batching(*impl_);
  size_t off = 0;
  for (;;) {
    CORVID_TRY(t->Check(true, "write"));
    if (off == data.size()) {
      // Everything is encrypted: send what is still gathered.
      int f;
      int saved_errno;
      {
        std::lock_guard<std::mutex> lock(impl_->ssl_mu);
        f = impl_->bio.flush();
        saved_errno = impl_->bio.last_errno;
      }
      if (t->closed.load()) return Unexpected(t->ClosedError("write"));
      if (f == 1) return {};
      if (f < 0) return Unexpected(t->OpErrno("write", saved_errno));
      // The socket is full. The next round resumes the flush at the offset kept in BioData.
      CORVID_TRY(t->Wait(fd, POLLOUT, true, "write"));
      continue;
    }
    size_t wrote = 0;
    int r;
    int e = SSL_ERROR_NONE;
    int saved_errno = 0;
    {
      std::lock_guard<std::mutex> lock(impl_->ssl_mu);
      ERR_clear_error();
      impl_->bio.last_errno = 0;
      // After a wait off is unchanged, so the retry passes the same data, as OpenSSL requires for
      // a write it has begun.
      r = SSL_write_ex(impl_->ssl, data.data() + off, data.size() - off, &wrote);
      if (r != 1) {
        e = SSL_get_error(impl_->ssl, r);
        saved_errno = impl_->bio.last_errno;
        if (e == SSL_ERROR_SSL) return Unexpected(Errorf("tls: %s", OpenSslErrorText()));
      }
    }
    if (t->closed.load()) return Unexpected(t->ClosedError("write"));
    if (r == 1) {
      // Partial-write mode is not enabled, so success covers the whole buffer and this reaches
      // data.size() in one step.
      off += wrote;
      continue;
    }
    switch (e) {
      case SSL_ERROR_WANT_WRITE: CORVID_TRY(t->Wait(fd, POLLOUT, true, "write")); continue;
      case SSL_ERROR_WANT_READ: CORVID_TRY(t->Wait(fd, POLLIN, true, "write")); continue;
      case SSL_ERROR_SYSCALL:
        // With no errno recorded, EPIPE stands in, so the caller still gets a write error that
        // carries an errno.
        return Unexpected(t->OpErrno("write", saved_errno != 0 ? saved_errno : EPIPE));
      case SSL_ERROR_ZERO_RETURN: return Unexpected(t->OpErrno("write", EPIPE));
      default: return Unexpected(Errorf("tls: write: SSL error %d", e));
    }
  }
}

// Deadlines and context live in the TcpConn, where Check and Wait read them. On an empty TlsConn
// these setters do nothing.
void TlsConn::SetDeadline(std::optional<Clock::time_point> t) {
  if (impl_) impl_->tcp.SetDeadline(t);
}
void TlsConn::SetReadDeadline(std::optional<Clock::time_point> t) {
  if (impl_) impl_->tcp.SetReadDeadline(t);
}
void TlsConn::SetWriteDeadline(std::optional<Clock::time_point> t) {
  if (impl_) impl_->tcp.SetWriteDeadline(t);
}
void TlsConn::SetContext(const Context& ctx) {
  if (impl_) impl_->tcp.SetContext(ctx);
}

// Tries to send close_notify, then closes the socket. On a second call Enter fails, so the TLS
// part is skipped.
Result<void> TlsConn::Close() {
  if (!impl_) return {};
  if (auto t = impl_->t(); t != nullptr) {
    if (t->Enter("close")) {
      ConnOp op(t);
      std::lock_guard<std::mutex> lock(impl_->ssl_mu);
      // OpenSSL treats a shutdown during an unfinished handshake as an error, and a close_notify
      // already sent is not repeated.
      if (impl_->ssl != nullptr && SSL_is_init_finished(impl_->ssl) &&
          (SSL_get_shutdown(impl_->ssl) & SSL_SENT_SHUTDOWN) == 0) {
        (void)SSL_shutdown(impl_->ssl);  // one try; the socket is non-blocking
      }
      ERR_clear_error();
    }
  }
  // The operation entered above has ended by now, so it does not delay closing the descriptor. A
  // failed close_notify is not reported.
  return impl_->tcp.Close();
}

std::string TlsConn::LocalAddr() const { return impl_ ? impl_->tcp.LocalAddr() : ""; }
std::string TlsConn::RemoteAddr() const { return impl_ ? impl_->tcp.RemoteAddr() : ""; }
// Counts bytes on the wire, so the handshake and record overhead are included and the figure does
// not match the plaintext passed to Write.
std::optional<uint64_t> TlsConn::BytesAcked() const {
  return impl_ ? impl_->tcp.BytesAcked() : std::nullopt;
}

std::string TlsConn::PeerCertificateDer() const {
  if (!impl_ || impl_->ssl == nullptr) return "";
  // The certificate stays owned by the SSL and must not be freed here; the encoded buffer must.
  X509* cert = SSL_get0_peer_certificate(impl_->ssl);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Has the same form as the value PinVerify compares, so it can be used as a later pin_sha256.
std::string TlsConn::PeerFingerprint() const {
  if (!impl_ || impl_->ssl == nullptr) return "";
  return LeafFingerprint(SSL_get0_peer_certificate(impl_->ssl));
}

std::string TlsConn::Version() const {
  if (!impl_ || impl_->ssl == nullptr) return "";
  return SSL_get_version(impl_->ssl);
}

std::string TlsConn::AlpnProtocol() const {
  if (!impl_ || impl_->ssl == nullptr) return "";
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(impl_->ssl, &p, &len);
  // The name is not null-terminated, so the length is needed. A null pointer means no protocol was
  // agreed.
  return p == nullptr ? "" : std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace corvid::net
