/*
 * Runs an HTTP or HTTPS server on loopback that hands out numbered device keys, answers heartbeats
 * and serves stored files, and builds the signed commands and artifact signatures that tests pass
 * on. The handlers run on the server's threads and share the recorded requests, scripted replies
 * and issued keys with the test's own calls, under one mutex. Enrolments and heartbeats are
 * recorded before they are judged, so the waits also count those answered 400 or 401. A scripted
 * reply is used up only by a request with good credentials.
 */
#include "testing/mgmtserver/mgmt_server.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace corvid::testkit {

namespace {

// The size goes first as four big-endian bytes, so neighbouring fields can't run together:
// "ab","c" and "a","bc" give different bytes. "ok" becomes 00 00 00 02 6f 6b.
void field(std::string& out, const std::string& s) {
  const uint32_t n = static_cast<uint32_t>(s.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out += s;
}

// Eight big-endian bytes with no length in front, as the width is fixed; 258 ends in 01 02.
void int64be(std::string& out, int64_t v) {
  const uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(u >> (8 * i)));
}

}  // namespace

// Null when the key material, the signer or the listener can't be set up. routes() needs http_, so
// it comes after the start; the caller learns the port only from the returned object, when the
// handlers are in place.
std::unique_ptr<FakeMgmtServer> FakeMgmtServer::Start(Options opts) {
  std::unique_ptr<FakeMgmtServer> s(new FakeMgmtServer());
  s->opts_ = std::move(opts);
  auto pki = MakeTestPki(s->dir_.path());
  if (!pki || !s->signer_.ok()) return nullptr;
  s->pki_ = *pki;
  std::unique_ptr<httplib::Server> server;
  if (s->opts_.tls) {
    server = std::make_unique<httplib::SSLServer>(s->pki_.cert_file.c_str(), s->pki_.key_file.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  auto started = HttpTestServer::Start(std::move(server));
  if (!started) return nullptr;
  s->http_ = std::move(*started);
  s->routes();
  return s;
}

std::string FakeMgmtServer::URL() const {
  return std::string(opts_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(http_->port());
}

void FakeMgmtServer::routes() {
  httplib::Server& srv = http_->server();
  srv.Post("/api/v1/enroll", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    enrolments_.push_back({req.body, req.get_header_value("Authorization"), std::chrono::steady_clock::now()});
    arrived_.notify_all();
    // The wait gives up mu_, so heartbeats and the test's calls go on while this answer is held.
    released_.wait(lock, [this] { return !hold_enrolments_; });
    // With exceptions off, bad JSON gives a discarded value, which is no object and so ends in the
    // 400 below.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || req.get_header_value("Content-Type") != "application/json") {
      res.status = 400;
      res.set_content(R"({"error":"kaputte Anfrage"})", "application/json");
      return;
    }
    // An empty opts_.token turns enrolment by token off; without the first check, a body lacking
    // the key would match it as "".
    const bool by_token = !opts_.token.empty() && body.value("token", "") == opts_.token;
    const bool by_login = body.value("username", "") == opts_.username && body.value("password", "") == opts_.password;
    if (!by_token && !by_login) {
      res.status = 401;
      return;
    }
    // A scripted reply issues no key, so it uses up no device number.
    if (!enrol_replies_.empty()) {
      auto [status, scripted] = std::move(enrol_replies_.front());
      enrol_replies_.pop_front();
      res.status = status;
      res.set_content(scripted, "application/json");
      return;
    }
    // Revoked keys stay in the map, so after key-1 is revoked the next device still gets key-2.
    const int n = static_cast<int>(keys_.size()) + 1;
    keys_[DeviceKey(n)] = false;
    nlohmann::json out = {{"deviceId", DeviceID(n)}, {"deviceKey", DeviceKey(n)}, {"tenant", "Musterfirma"}};
    if (opts_.key_on_enroll) out["serverPubKey"] = signer_.PublicKeyBase64();
    res.set_content(out.dump(), "application/json");
  });
  srv.Post("/api/v1/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const std::string auth = req.get_header_value("Authorization");
    heartbeats_.push_back({req.body, auth, std::chrono::steady_clock::now()});
    arrived_.notify_all();
    // A header without the prefix gives "", which ends in the 401 below.
    const std::string key = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
    auto it = keys_.find(key);
    if (it == keys_.end() || it->second) {
      res.status = 401;
      return;
    }
    if (replies_.empty()) {
      res.set_content(R"({"ok":true})", "application/json");
      return;
    }
    auto [status, body] = std::move(replies_.front());
    replies_.pop_front();
    res.status = status;
    res.set_content(body, "application/json");
  });
  srv.Get(R"(/dl/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // The match is all that follows /dl/, slashes included: /dl/a/b.bin looks up "a/b.bin", the
    // path given to ServeFile.
    auto it = files_.find(req.matches[1]);
    if (it == files_.end()) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain");
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
}

FakeMgmtServer::~FakeMgmtServer() {
  // Held enrolments are answered, so the server's threads can end; they
  // end before the state they use goes.
  ReleaseEnrolments();
  // Members are destroyed in reverse order of declaration, so without this reset mu_, the queues
  // and the maps would go before the server.
  http_.reset();
}

// The hold is one flag, not a count: with two holds alive, releasing either lets the enrolments
// through.
FakeMgmtServer::EnrolmentHold FakeMgmtServer::HoldEnrolments() {
  std::lock_guard lock(mu_);
  hold_enrolments_ = true;
  return EnrolmentHold(this);
}

void FakeMgmtServer::ReleaseEnrolments() {
  {
    std::lock_guard lock(mu_);
    hold_enrolments_ = false;
  }
  // Several enrolments may be waiting, each on its own thread, so all are woken.
  released_.notify_all();
}

void FakeMgmtServer::QueueReply(std::string body, int status) {
  std::lock_guard lock(mu_);
  replies_.emplace_back(status, std::move(body));
}

void FakeMgmtServer::QueueEnrolReply(std::string body, int status) {
  std::lock_guard lock(mu_);
  enrol_replies_.emplace_back(status, std::move(body));
}

// The signature covers device, id, kind, payload and both times, in that order. The device is
// signed but not written into the JSON, so a checker must supply its own id. The payload must
// itself be JSON text, such as {"a":1}.
std::string FakeMgmtServer::Command(const std::string& id, const std::string& kind, const std::string& payload,
                                    int64_t issued, int64_t expiry, const std::string& device,
                                    const OpensslEd25519Signer* by) const {
  std::string msg = "corvid-command-v01\n";
  field(msg, device);
  field(msg, id);
  field(msg, kind);
  field(msg, payload);
  // 0 and kAbsent sign alike; only 0 also puts the key into the JSON.
  int64be(msg, issued == kAbsent ? 0 : issued);
  int64be(msg, expiry == kAbsent ? 0 : expiry);
  const std::string sig = (by ? *by : signer_).SignBase64(msg);
  std::string out = "{\"id\":" + nlohmann::json(id).dump() + ",\"kind\":" + nlohmann::json(kind).dump();
  // Pasted in as text so that the bytes stay those signed; a pass through the JSON library could
  // reorder keys or drop spaces.
  if (!payload.empty()) out += ",\"payload\":" + payload;
  if (issued != kAbsent) out += ",\"issuedAt\":" + std::to_string(issued);
  if (expiry != kAbsent) out += ",\"expiry\":" + std::to_string(expiry);
  out += ",\"sig\":\"" + sig + "\"}";
  return out;
}

// Signs the name and the raw 32-byte SHA-256 of the content, not its hex form. The first line
// differs from that of commands, so neither signature can stand in for the other.
std::string FakeMgmtServer::ArtifactSignature(const std::string& name, const std::string& content,
                                              const OpensslEd25519Signer* by) const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  std::string msg = "corvid-release-artifact\n";
  field(msg, name);
  field(msg, std::string(reinterpret_cast<const char*>(digest), sizeof digest));
  return (by ? *by : signer_).SignBase64(msg);
}

void FakeMgmtServer::Revoke(const std::string& device_key) {
  std::lock_guard lock(mu_);
  keys_[device_key] = true;
}

void FakeMgmtServer::ServeFile(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(bytes);
}

std::vector<FakeMgmtServer::Received> FakeMgmtServer::Heartbeats() const {
  std::lock_guard lock(mu_);
  return heartbeats_;
}

std::vector<FakeMgmtServer::Received> FakeMgmtServer::Enrolments() const {
  std::lock_guard lock(mu_);
  return enrolments_;
}

// Counts from the server's start, not from this call, so it returns at once when n have already
// come. Both kinds of request signal arrived_; the predicate sorts them out.
bool FakeMgmtServer::WaitHeartbeats(size_t n, std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, limit, [&] { return heartbeats_.size() >= n; });
}

bool FakeMgmtServer::WaitEnrolments(size_t n, std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, limit, [&] { return enrolments_.size() >= n; });
}

}  // namespace corvid::testkit
