// TLS client connections over OpenSSL 3.
//
// Three ways to trust a server:
//   - ordinary verification (default): the chain must lead to a trusted root
//     (the system's roots, where OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR
//     apply, or ca_file) and the certificate must name server_name (a host
//     name, or an IP literal checked against the IP addresses);
//   - pinning (pin_sha256 set): no chain or name check; the SHA-256 of the
//     server's leaf certificate (DER) must equal the pin. A mismatch fails
//     with an error that carries PinMismatchDetail (expected and actual);
//   - insecure_skip_verify: nothing is checked (explicit opt-in only).
//
// TLS 1.2 is the minimum. SNI is sent for host names only, never for IP
// literals.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/net.h"

struct ssl_ctx_st;

namespace corvid::net {

struct TlsConfig {
  // The name the certificate must carry and the SNI sent; DialTls fills it
  // with the dialled host when empty. Brackets around IPv6 are allowed.
  std::string server_name;
  // Expected SHA-256 of the leaf certificate in hex; ':' separators, white
  // space at either end and any letter case are accepted.
  std::string pin_sha256;
  bool insecure_skip_verify = false;
  // PEM file whose certificates replace the system roots.
  std::string ca_file;
  // Application protocols offered (ALPN), e.g. {"h2"}; none by default.
  std::vector<std::string> alpn;
};

inline const Error ErrPinMismatch = Error("tls: certificate fingerprint mismatch");
inline const Error ErrNoPeerCertificate = Error("tls: server presented no certificate");

// Detail of a pin mismatch error: both fingerprints in lower-case hex
// without separators, so callers can word their own message.
struct PinMismatchDetail : ErrorDetail {
  PinMismatchDetail(std::string e, std::string a) : expected(std::move(e)), actual(std::move(a)) {}
  std::string expected;
  std::string actual;
};

// Removes ':' and surrounding white space and lower-cases the rest.
std::string NormalizeFingerprint(std::string_view fingerprint);
// Lower-case hex SHA-256 of a DER certificate (64 characters).
std::string CertificateFingerprint(std::string_view der);

// A TLS session over a TcpConn. Move-only; Reads and Writes honour the
// deadline and context of the connection underneath (set them through this
// object). One reader and one writer may run at the same time.
class TlsConn final : public Conn {
 public:
  TlsConn();
  ~TlsConn() override;
  TlsConn(TlsConn&& other) noexcept;
  TlsConn& operator=(TlsConn&& other) noexcept;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Result<void> Write(std::string_view data) override;
  void SetDeadline(std::optional<Clock::time_point> t) override;
  void SetReadDeadline(std::optional<Clock::time_point> t) override;
  void SetWriteDeadline(std::optional<Clock::time_point> t) override;
  void SetContext(const Context& ctx) override;
  // Sends close_notify when it can do so without waiting, then closes.
  Result<void> Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  std::optional<uint64_t> BytesAcked() const override;

  // The server's leaf certificate: DER bytes and lower-case hex SHA-256.
  std::string PeerCertificateDer() const;
  std::string PeerFingerprint() const;
  std::string Version() const;       // "TLSv1.3"
  std::string AlpnProtocol() const;  // empty when none was agreed

 private:
  friend Result<TlsConn> TlsClient(TcpConn conn, const TlsConfig& cfg);
  struct Impl;
  explicit TlsConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the client handshake over conn, under its context and deadline. conn
// may be fresh or already used for a plain exchange (STARTTLS): nothing is
// buffered below this layer, so no byte is lost. The deadline stays set
// afterwards. On failure conn is closed.
Result<TlsConn> TlsClient(TcpConn conn, const TlsConfig& cfg);

// Dial and handshake, both within timeout (0: only ctx bounds them); the
// connection keeps ctx and has no deadline afterwards.
Result<TlsConn> DialTls(const Context& ctx, std::string_view host, int port, Clock::duration timeout,
                        TlsConfig cfg);

namespace tlsdetail {

// Pin check for TLS stacks that hand out their SSL_CTX (libcurl): replaces
// the chain verification of ctx by a comparison of the leaf's SHA-256 with
// state->expected and records the outcome in *state, which must outlive
// every handshake made with ctx.
struct PinState {
  std::string expected;  // normalised
  std::string actual;    // filled during the handshake
  bool no_certificate = false;
  bool mismatch = false;
};
void InstallPinCheck(ssl_ctx_st* ctx, PinState* state);
// The error for a failed pin check recorded in state, or nullopt.
std::optional<Error> PinError(const PinState& state);

}  // namespace tlsdetail

}  // namespace corvid::net
