/*
 * Generates three P-256 keys and makes from them a CA certificate, a server certificate signed by
 * that CA and a self-signed one, then writes them out as PEM. MakeCert builds each certificate;
 * the CA comes first because the leaf takes its issuer name, key identifier and signature from it.
 * MakeTestPki stops at the first error and does not remove files already written.
 */
#include "testing/pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "sys/files.h"
#include "base/format.h"
#include "net/tls.h"

namespace corvid::testkit {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Reports the oldest entry in the thread's OpenSSL error queue, then empties the queue so that
// leftovers cannot be blamed for a later failure. An empty queue gives "unknown error".
Error SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return Errorf("%s: %s", what, buf);
}

// Parses value in OpenSSL's config syntax. The context carries both certificates because "hash" is
// computed from the subject's key and "keyid" is read from the issuer. X509_add_ext stores a copy,
// so ext is freed here either way.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// A certificate for subject_key signed by issuer_key (issuer null: self-signed).
Result<CertPtr> MakeCert(const std::string& cn, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                         const std::string& san) {
  CertPtr cert(X509_new());
  if (!cert) return Unexpected(SslError("X509_new"));
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial's DER integer fits in 16 bytes; a first byte of 0x80 or
  // more would need a zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvid Test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied here.
  X509* iss = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));

  bool ok = AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  if (ca) {
    ok = ok && AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) ok = ok && AddExt(cert.get(), iss, NID_subject_alt_name, san);
  }
  // keyid:always fails unless the issuer has a subject key identifier, which is why the CA gets
  // one above too.
  if (issuer != nullptr) ok = ok && AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (!ok) return Unexpected(SslError("certificate extensions"));
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, so success is any positive value.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : subject_key, EVP_sha256()) <= 0) {
    return Unexpected(SslError("X509_sign"));
  }
  return cert;
}

// Writes the certificate if cert is set, otherwise the key, unencrypted because no cipher is
// passed.
Result<void> WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr) return Unexpected(SslError(Sprintf("open %s", path)));
  int ok = cert != nullptr ? PEM_write_bio_X509(bio, cert)
                           : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(bio);
  if (ok != 1) return Unexpected(SslError(Sprintf("write %s", path)));
  return {};
}

std::string Fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  int len = i2d_X509(cert, &der);
  std::string fp = net::CertificateFingerprint(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  return fp;
}

}  // namespace

Result<TestPki> MakeTestPki(const std::string& dir, const PkiNames& names) {
  std::string san;
  for (const auto& d : names.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : names.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;

  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr leaf_key(EVP_EC_gen("P-256"));
  KeyPtr self_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key || !self_key) return Unexpected(SslError("EVP_EC_gen"));

  CORVID_ASSIGN_OR_RETURN(CertPtr ca, MakeCert("Corvid Test CA", ca_key.get(), nullptr, nullptr, true, ""));
  CORVID_ASSIGN_OR_RETURN(CertPtr leaf, MakeCert("localhost", leaf_key.get(), ca.get(), ca_key.get(), false, san));
  CORVID_ASSIGN_OR_RETURN(CertPtr self, MakeCert("localhost", self_key.get(), nullptr, nullptr, false, san));

  TestPki pki;
  pki.ca_cert_file = dir + "/ca.pem";
  pki.cert_file = dir + "/server.pem";
  pki.key_file = dir + "/server-key.pem";
  pki.self_signed_cert_file = dir + "/self.pem";
  pki.self_signed_key_file = dir + "/self-key.pem";
  pki.empty_trust_file = dir + "/empty.pem";
  CORVID_TRY(WritePem(pki.ca_cert_file, ca.get(), nullptr));
  CORVID_TRY(WritePem(pki.cert_file, leaf.get(), nullptr));
  CORVID_TRY(WritePem(pki.key_file, nullptr, leaf_key.get()));
  CORVID_TRY(WritePem(pki.self_signed_cert_file, self.get(), nullptr));
  CORVID_TRY(WritePem(pki.self_signed_key_file, nullptr, self_key.get()));
  // A lone newline makes a file that can be opened but holds no certificate.
  CORVID_TRY(sys::WriteFile(pki.empty_trust_file, "\n"));
  pki.fingerprint = Fingerprint(leaf.get());
  pki.self_signed_fingerprint = Fingerprint(self.get());
  return pki;
}

}  // namespace corvid::testkit
