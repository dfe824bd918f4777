// A management server for tests, over TLS on loopback (or plain HTTP): it
// enrols devices by login or token, answers heartbeats with scripted
// replies, signs commands with a key of the openssl program and serves
// update files. It is written apart from the agent's own code (its JSON and
// signing bytes included), so a mistake the two shared would show.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/ed25519_signer.h"
#include "testing/http_server.h"
#include "testing/pki.h"
#include "testing/tempdir.h"

namespace corvid::testkit {

class FakeMgmtServer {
 public:
  struct Options {
    bool tls = true;
    std::string username = "kunde";
    std::string password = "kunden-geheim";
    std::string token = "enroll-token-1";
    bool key_on_enroll = true;  // the enrolment reply names the signing key
  };
  struct Received {
    std::string body;
    std::string authorization;
    std::chrono::steady_clock::time_point at{};  // when the request came in whole
  };

  static std::unique_ptr<FakeMgmtServer> Start(Options opts);
  static std::unique_ptr<FakeMgmtServer> Start() { return Start(Options{}); }
  ~FakeMgmtServer();

  std::string URL() const;
  std::string Fingerprint() const { return pki_.fingerprint; }
  // The CA that signed the server's certificate, and a bundle trusting
  // nothing, for tests that use ordinary certificate checks.
  const TestPki& Pki() const { return pki_; }
  const OpensslEd25519Signer& Signer() const { return signer_; }

  // Heartbeat replies in order; with none queued the reply is {"ok":true}.
  void QueueReply(std::string body, int status = 200);
  // Enrolment replies in order, each given to one enrolment with a good
  // login or token; with none queued the server makes a new device.
  void QueueEnrolReply(std::string body, int status = 200);
  // As issue time or expiry: the key is left out of the command (and
  // signed as 0, as an absent time is).
  static constexpr int64_t kAbsent = std::numeric_limits<int64_t>::min();
  // One command object; payload "" leaves the key out. Signed for device by
  // the server's key, or by `by`.
  std::string Command(const std::string& id, const std::string& kind, const std::string& payload, int64_t issued,
                      int64_t expiry, const std::string& device, const OpensslEd25519Signer* by = nullptr) const;
  // The release signature (Base64) of an artifact, made with signer or the
  // server's key.
  std::string ArtifactSignature(const std::string& name, const std::string& content,
                                const OpensslEd25519Signer* by = nullptr) const;
  // While a hold lasts, an enrolment is recorded when it arrives (so
  // WaitEnrolments sees it) and answered only once the hold is released
  // or ends: a test decides when the server answers.
  class EnrolmentHold {
   public:
    explicit EnrolmentHold(FakeMgmtServer* server) : server_(server) {}
    EnrolmentHold(EnrolmentHold&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
    EnrolmentHold& operator=(EnrolmentHold&&) = delete;
    ~EnrolmentHold() { Release(); }
    void Release() {
      if (server_ != nullptr) std::exchange(server_, nullptr)->ReleaseEnrolments();
    }

   private:
    FakeMgmtServer* server_;
  };
  [[nodiscard]] EnrolmentHold HoldEnrolments();
  // Heartbeats with this key are answered 401 from now on.
  void Revoke(const std::string& device_key);
  void ServeFile(const std::string& path, std::string bytes);

  std::vector<Received> Heartbeats() const;
  std::vector<Received> Enrolments() const;
  // Wait until at least n heartbeats (enrolments) arrived; false after limit.
  bool WaitHeartbeats(size_t n, std::chrono::steady_clock::duration limit) const;
  bool WaitEnrolments(size_t n, std::chrono::steady_clock::duration limit) const;
  // Device id and key of the n-th enrolment (1-based): "device-n", "key-n".
  static std::string DeviceID(int n) { return "device-" + std::to_string(n); }
  static std::string DeviceKey(int n) { return "key-" + std::to_string(n); }

 private:
  FakeMgmtServer() = default;
  void routes();
  void ReleaseEnrolments();

  Options opts_;
  TempDir dir_{"mgmt-"};
  TestPki pki_;
  OpensslEd25519Signer signer_;
  std::unique_ptr<HttpTestServer> http_;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;  // with mu_: a heartbeat or enrolment came in
  std::condition_variable released_;          // with mu_: held enrolments may be answered
  bool hold_enrolments_ = false;
  std::deque<std::pair<int, std::string>> replies_;
  std::deque<std::pair<int, std::string>> enrol_replies_;
  std::vector<Received> heartbeats_;
  std::vector<Received> enrolments_;
  std::map<std::string, bool> keys_;  // issued key -> revoked
  std::map<std::string, std::string> files_;
};

}  // namespace corvid::testkit
