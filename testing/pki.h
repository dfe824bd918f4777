// Throwaway certificates for TLS tests: a CA and a server certificate it
// signed, plus a self-signed server certificate, all for "localhost",
// 127.0.0.1 and ::1, written as PEM files into a directory.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvid::testkit {

struct TestPki {
  std::string ca_cert_file;  // the CA certificate (trust this one)
  std::string cert_file;     // server certificate signed by the CA
  std::string key_file;      // its private key
  std::string fingerprint;   // lower-case hex SHA-256 of cert_file's DER

  std::string self_signed_cert_file;  // a server certificate that is its own issuer
  std::string self_signed_key_file;
  std::string self_signed_fingerprint;

  // A CA bundle that trusts nothing, so that the machine's own trust store
  // cannot decide a test.
  std::string empty_trust_file;
};

struct PkiNames {
  std::vector<std::string> dns = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1", "::1"};
};

// EC P-256 keys, valid from an hour ago for ten days.
Result<TestPki> MakeTestPki(const std::string& dir, const PkiNames& names = {});

}  // namespace corvid::testkit
