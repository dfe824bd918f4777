// An Ed25519 signer for tests that is not this system's code: the openssl
// program makes the key and signs, so a mistake shared by our signing bytes
// and our verifier cannot pass unnoticed.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/tempdir.h"

namespace corvid::testkit {

class OpensslEd25519Signer {
 public:
  OpensslEd25519Signer() : dir_("ed25519-") {
    ok_ = run({"genpkey", "-algorithm", "ed25519", "-out", dir_ / "key.pem"}) &&
          run({"pkey", "-in", dir_ / "key.pem", "-pubout", "-outform", "DER", "-out", dir_ / "pub.der"});
    if (ok_) {
      auto der = sys::ReadFile(dir_ / "pub.der");
      // The DER form of an Ed25519 public key ends in the 32 raw bytes.
      ok_ = der && der->size() >= 32;
      if (ok_) raw_public_ = der->substr(der->size() - 32);
    }
  }
  bool ok() const { return ok_; }
  // The 32 raw bytes of the public key, and their standard Base64.
  const std::string& RawPublicKey() const { return raw_public_; }
  std::string PublicKeyBase64() const { return base::Base64Encode(raw_public_); }
  // The 64-byte signature over message; empty when openssl failed.
  std::string Sign(std::string_view message) const {
    if (!sys::WriteFile(dir_ / "msg", message)) return {};
    if (!run({"pkeyutl", "-sign", "-rawin", "-inkey", dir_ / "key.pem", "-in", dir_ / "msg", "-out", dir_ / "sig"})) {
      return {};
    }
    return sys::ReadFile(dir_ / "sig").value_or("");
  }
  std::string SignBase64(std::string_view message) const { return base::Base64Encode(Sign(message)); }

 private:
  bool run(std::vector<std::string> args) const {
    auto lp = sys::LookPath("openssl");
    if (!lp) return false;
    auto out = sys::RunCapture(Context::Background(), sys::Command{.path = *lp, .args = std::move(args)});
    return out && out->status.ok();
  }

  TempDir dir_;
  bool ok_ = false;
  std::string raw_public_;
};

}  // namespace corvid::testkit
