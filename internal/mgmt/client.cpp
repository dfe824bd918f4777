#include "mgmt/client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "mgmt/signing.h"
#include "net/tls.h"

namespace corvid::mgmt {

namespace {

constexpr auto kDefaultInterval = std::chrono::seconds(60);
constexpr std::string_view kGateFailed = "Signaturprüfung fehlgeschlagen: ";

// A heartbeat interval that the server asks for is its own number. It is
// followed down to the loop's own poll after commands (floor), so a tiny one
// cannot make the agent beat in a tight loop, and bounded before it meets the
// clock, so one beyond what the clock's nanoseconds hold (2^63-1 ms, say)
// cannot wrap into a past time. Half the clock's range (146 years) leaves
// room for the wait's deadline, now plus the interval.
constexpr int64_t kMaxServerIntervalMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max() / 2).count();

Clock::duration nextInterval(int64_t asked_ms, Clock::duration configured, Clock::duration floor) {
  if (asked_ms <= 0) return configured;
  return std::max<Clock::duration>(std::chrono::milliseconds(std::min(asked_ms, kMaxServerIntervalMs)), floor);
}

// The texts the operator sees for a certificate that is not the pinned one.
Error linkError(const Error& e, const std::string& pin) {
  if (e.Is(net::ErrPinMismatch)) {
    return Error(Sprintf("TRELLIS: Zertifikat-Fingerprint stimmt nicht (erwartet %s)", pin), e);
  }
  if (e.Is(net::ErrNoPeerCertificate)) return Error("TRELLIS: kein Serverzertifikat", e);
  return e;
}

net::HttpClient linkClient(const Config& cfg, Clock::duration timeout) {
  net::HttpClientOptions o;
  o.timeout = timeout;
  o.connect_timeout = std::chrono::seconds(15);
  o.pin_sha256 = net::NormalizeFingerprint(cfg.Fingerprint);
  // Read no more than a reply may hold; a longer one then fails to decode.
  o.max_body = kMaxReplyBytes;
  o.truncate_body = true;
  o.user_agent = "corvid-agent/" + cfg.Version;
  return net::HttpClient(o);
}

EnrollRequest enrollRequest(const Config& cfg) {
  return EnrollRequest{.Username = cfg.Username,
                       .Password = cfg.Password,
                       .Token = cfg.EnrollToken,
                       .MachineID = cfg.MachineID,
                       .Name = cfg.Name,
                       .Hostname = cfg.Hostname,
                       .OS = cfg.OS,
                       .Arch = cfg.Arch,
                       .AgentVersion = cfg.Version};
}

bool isLoopbackHost(std::string_view host) {
  if (base::ToLowerAscii(host) == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The address as the HTTP client reads it, judged on what that parse
// found, so a check and the request can never see two different hosts.
Result<net::Url> parseServerAddress(std::string_view address) {
  auto url = net::Url::Parse(address);
  if (!url) return Unexpected(Error(Sprintf("TRELLIS: ungültige Server-Adresse %q", address), url.error()));
  if (url->Scheme() != "https" && !isLoopbackHost(url->Host())) {
    return Unexpected(Errorf("TRELLIS: unverschlüsselte Verbindung nur zu diesem Rechner erlaubt (%s)", address));
  }
  return url;
}

// Where a request to path on the server goes (trailing "/" of the address
// ignored).
Result<net::Url> endpoint(std::string_view address, std::string_view path) {
  CORVID_ASSIGN_OR_RETURN(net::Url base, parseServerAddress(address));
  return base.JoinPath(path);
}

}  // namespace

Result<void> CheckServerAddress(std::string_view address) {
  CORVID_TRY(parseServerAddress(address));
  return {};
}

std::unique_ptr<Client> Client::New(Config cfg, Callbacks cb, ClientOptions opts) {
  return std::unique_ptr<Client>(new Client(std::move(cfg), std::move(cb), std::move(opts)));
}

Client::Client(Config cfg, Callbacks cb, ClientOptions opts)
    : cfg_(std::move(cfg)),
      cb_(std::move(cb)),
      opts_(std::move(opts)),
      http_(linkClient(cfg_, opts_.request_timeout)),
      start_(Clock::now()),
      seen_(opts_.seen ? opts_.seen : std::make_shared<MemorySeenStore>()) {
  if (cfg_.Interval <= Clock::duration::zero()) cfg_.Interval = kDefaultInterval;
  next_ = cfg_.Interval;
  if (!cfg_.ServerPubKey.empty()) {
    auto key = parsePubKey(cfg_.ServerPubKey);
    if (key) {
      server_pub_ = std::move(*key);
    } else {
      base::LogWarn("TRELLIS: gespeicherter Signaturschlüssel unlesbar — wird bei nächster Verbindung neu übernommen",
                    {{"err", key.error()}});
      cfg_.ServerPubKey.clear();
    }
  }
}

int64_t Client::now() const { return opts_.now ? opts_.now() : Time::Now().Unix(); }

std::string Client::PinnedKeyText() const {
  std::lock_guard lock(mu_);
  return server_pub_ ? cfg_.ServerPubKey : std::string();
}

Result<std::string> Client::post(const Context& ctx, std::string_view path, std::string body, bool with_key) {
  CORVID_ASSIGN_OR_RETURN(net::Url url, endpoint(cfg_.ServerURL, path));
  net::HttpHeaders headers;
  if (with_key && !cfg_.DeviceKey.empty()) headers.emplace_back("Authorization", "Bearer " + cfg_.DeviceKey);
  auto resp = http_.Post(ctx, url, "application/json", std::move(body), std::move(headers));
  if (!resp) return Unexpected(linkError(resp.error(), http_.options().pin_sha256));
  if (resp->status == 401) {
    // The device is gone: its identity is no longer worth keeping. The
    // signing key its enrolment pinned stays pinned, so is still to be kept.
    cfg_.DeviceKey.clear();
    if (unsaved_enrolment_ && !unsaved_enrolment_->enrolment.server_key.empty()) {
      unsaved_key_ = UnsavedKey{.text = std::move(unsaved_enrolment_->enrolment.server_key)};
    }
    unsaved_enrolment_.reset();
    return Unexpected(Error(std::string(kUnauthorizedText)));
  }
  if (resp->status < 200 || resp->status > 299) return Unexpected(PostStatusError(resp->status, resp->body));
  return std::move(resp->body);
}

Result<void> Client::EnrollOnce(const Context& ctx) {
  if (cfg_.Username.empty() && cfg_.EnrollToken.empty()) {
    return Unexpected(Error("kein Kunden-Login oder Enrollment-Token konfiguriert"));
  }
  CORVID_ASSIGN_OR_RETURN(std::string body, post(ctx, kEnrollPath, EncodeJson(enrollRequest(cfg_)), false));
  EnrollResponse resp;
  CORVID_TRY(DecodeJson(body, resp));
  constexpr std::string_view kBadEnrolment = "ungültige Enrollment-Antwort";
  if (resp.DeviceID.empty() || resp.DeviceKey.empty()) return Unexpected(Error(std::string(kBadEnrolment)));
  if (auto key = CheckDeviceKey(resp.DeviceKey); !key) return Unexpected(Errorf("%s: %w", kBadEnrolment, key.error()));
  // The server made this device once, and a token may be good for one
  // enrolment only: the client works with the identity (and the signing
  // key, which an enrolment always replaces) whether or not it can be kept
  // yet, and saves it until it is.
  std::optional<std::string> key = keyToPin(resp.ServerPubKey, true);
  cfg_.DeviceID = resp.DeviceID;
  cfg_.DeviceKey = resp.DeviceKey;
  if (key) {
    pin(std::move(*key), resp.ServerPubKey, true);
    unsaved_key_.reset();  // the enrolment keeps the key that replaced it
  }
  unsaved_enrolment_ = UnsavedEnrolment{.enrolment = Enrolment{.device_id = resp.DeviceID,
                                                               .device_key = resp.DeviceKey,
                                                               .server_key = key ? resp.ServerPubKey : std::string()},
                                        .tenant = resp.Tenant};
  saveUnsaved();
  return {};
}

bool Client::kept(const Result<void>& saved, bool& reported, std::string_view what) const {
  if (saved) return true;
  // An error once; the tries before each heartbeat after it are quieter.
  if (reported) {
    base::LogDebug(std::string(what) + " weiterhin nicht gespeichert", {{"err", saved.error()}});
    return false;
  }
  base::LogError(std::string(what) + " nicht gespeichert — Speichern wird wiederholt",
                 {{"deviceId", cfg_.DeviceID}, {"err", saved.error()}});
  reported = true;
  return false;
}

void Client::saveUnsaved() {
  if (unsaved_enrolment_) {
    UnsavedEnrolment& u = *unsaved_enrolment_;
    if (kept(cb_.on_enrolled ? cb_.on_enrolled(u.enrolment) : Result<void>{}, u.reported, "TRELLIS-Enrollment")) {
      base::LogInfo("TRELLIS-Enrollment erfolgreich", {{"deviceId", u.enrolment.device_id}, {"tenant", u.tenant}});
      unsaved_enrolment_.reset();
    }
  }
  if (unsaved_key_) {
    UnsavedKey& u = *unsaved_key_;
    if (kept(cb_.on_server_key ? cb_.on_server_key(u.text) : Result<void>{}, u.reported, "TRELLIS-Signaturschlüssel")) {
      if (u.reported) base::LogInfo("TRELLIS-Signaturschlüssel gespeichert");
      unsaved_key_.reset();
    }
  }
}

Result<bool> Client::Heartbeat(const Context& ctx) {
  saveUnsaved();
  HeartbeatRequest req = cb_.snapshot ? cb_.snapshot() : HeartbeatRequest{};
  req.AgentVersion = cfg_.Version;
  req.UptimeSec = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
  req.CommandResults = drainResults();
  const std::string body = EncodeJson(req);
  auto reply = post(ctx, kHeartbeatPath, body, true);
  Result<HeartbeatResponse> resp = reply ? DecodeHeartbeatResponse(*reply) : Unexpected(reply.error());
  if (reply && !resp) {
    // The server answered, but nothing of the reply can be used: its
    // commands never run. The operator must see why.
    base::LogWarn("TRELLIS-Antwort unlesbar — Befehle verworfen", {{"err", resp.error()}});
  }
  if (!resp) {
    // Sent again with the next heartbeat that gets through.
    addResults(std::move(req.CommandResults));
    return Unexpected(resp.error());
  }
  next_ = nextInterval(resp->NextIntervalMs, cfg_.Interval, opts_.soon);
  // A first key only. It is pinned for this client before the reply's
  // commands are checked, whether or not it can be kept for later starts
  // yet; while it is held no later reply can swap it.
  if (std::optional<std::string> key = keyToPin(resp->ServerPubKey, false)) {
    pin(std::move(*key), resp->ServerPubKey, false);
    unsaved_key_ = UnsavedKey{.text = resp->ServerPubKey};
    saveUnsaved();
  }
  const bool had_commands = !resp->Commands.empty();
  if (had_commands) {
    std::vector<Command> accepted;
    addResults(gateCommands(resp->Commands, accepted));
    if (!accepted.empty() && cb_.execute) addResults(cb_.execute(accepted));
  }
  if (!resp->GlobalVaults.is_null() && cb_.on_global_vaults) cb_.on_global_vaults(resp->GlobalVaults);
  return had_commands;
}

std::vector<CommandResult> Client::gateCommands(std::vector<Command>& cmds, std::vector<Command>& accepted) {
  std::vector<CommandResult> refused;
  std::optional<std::string> key;
  {
    std::lock_guard lock(mu_);
    key = server_pub_;
  }
  auto refuse = [&](const Command& c, const std::string& text) {
    refused.push_back(CommandResult{.ID = c.ID, .OK = false, .Error = text, .Result = {}});
  };
  if (!key) {
    for (const Command& c : cmds) {
      base::LogWarn("TRELLIS-Befehl abgelehnt",
                    {{"id", c.ID}, {"kind", c.Kind}, {"err", "kein Signaturschlüssel des Servers hinterlegt"}});
      refuse(c, std::string(kGateFailed) + "kein Signaturschlüssel des Servers hinterlegt");
    }
    return refused;
  }
  const int64_t t = now();
  auto made = crypto::Ed25519PublicKey::FromRaw(*key);
  const crypto::Ed25519PublicKey verifier = made ? *made : crypto::Ed25519PublicKey();
  if (auto forgot = seen_->ForgetBefore(t); !forgot) {
    // Only ids of expired commands stay longer; the checks refuse those anyway.
    base::LogWarn("TRELLIS: abgelaufene Befehls-IDs nicht entfernt", {{"err", forgot.error()}});
  }
  std::vector<Result<void>> checks;
  std::vector<SeenClaim> claims;
  for (const Command& c : cmds) {
    const SignedCommand sc{.id = c.ID,
                           .kind = c.Kind,
                           .payload = c.Payload.text,
                           .issued_at = c.IssuedAt,
                           .expiry = c.Expiry,
                           .sig = c.Sig};
    checks.push_back(VerifyCommand(verifier, cfg_.DeviceID, t, sc));
    // Kept until the last moment at which the check still accepts it.
    if (checks.back()) claims.push_back(SeenClaim{.id = c.ID, .forget_at = ForgetTime(c.Expiry)});
  }
  // The authentic commands' ids are recorded in one step before any runs:
  // only what a restart will still know as carried out is run.
  Result<std::vector<bool>> fresh = claims.empty() ? std::vector<bool>{} : seen_->ClaimNew(claims);
  if (fresh && fresh->size() != claims.size()) fresh = Unexpected(Error("Antwort des Speichers unvollständig"));
  size_t claimed = 0;
  for (size_t i = 0; i < cmds.size(); ++i) {
    Command& c = cmds[i];
    if (!checks[i]) {
      base::LogWarn("TRELLIS-Befehl abgelehnt", {{"id", c.ID}, {"kind", c.Kind}, {"err", checks[i].error()}});
      refuse(c, std::string(kGateFailed) + checks[i].error().message());
      continue;
    }
    const size_t at = claimed++;
    if (!fresh) {
      base::LogWarn("TRELLIS-Befehl abgelehnt", {{"id", c.ID}, {"kind", c.Kind}, {"err", fresh.error()}});
      refuse(c, "Befehl nicht ausgeführt: Wiederholungsschutz nicht speicherbar: " + fresh.error().message());
      continue;
    }
    if (!(*fresh)[at]) {
      base::LogWarn("TRELLIS-Befehl abgelehnt (Wiederholung)", {{"id", c.ID}, {"kind", c.Kind}});
      refuse(c, "Befehl bereits ausgeführt (Wiederholung abgewiesen)");
      continue;
    }
    accepted.push_back(std::move(c));
  }
  return refused;
}

std::optional<std::string> Client::keyToPin(const std::string& text, bool authoritative) const {
  if (text.empty()) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (server_pub_ && (text == cfg_.ServerPubKey || !authoritative)) return std::nullopt;
  }
  auto key = parsePubKey(text);
  if (!key) {
    base::LogWarn("TRELLIS: Signaturschlüssel unlesbar", {{"err", key.error()}});
    return std::nullopt;
  }
  return std::move(*key);
}

void Client::pin(std::string key, const std::string& text, bool authoritative) {
  {
    std::lock_guard lock(mu_);
    server_pub_ = std::move(key);
    cfg_.ServerPubKey = text;
  }
  base::LogInfo("TRELLIS-Signaturschlüssel übernommen", {{"authoritative", authoritative}});
}

void Client::addResults(std::vector<CommandResult> r) {
  if (r.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& x : r) results_.push_back(std::move(x));
}

bool Client::wait(const Context& ctx, Clock::duration d) {
  if (opts_.wait) return opts_.wait(ctx, d);
  // The lock is taken and dropped before notifying, so a cancellation that
  // lands between the check and the wait is not lost.
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    wake_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, d, [&] { return ctx.Done(); });
  }
  reg.Release();
  return !ctx.Done();
}

std::vector<CommandResult> Client::drainResults() {
  std::lock_guard lock(mu_);
  return std::exchange(results_, {});
}

void Client::Run(const Context& ctx) {
  if (!Enrolled()) {
    if (auto r = EnrollOnce(ctx); !r) {
      base::LogWarn("TRELLIS-Enrollment fehlgeschlagen — versuche es weiter", {{"err", r.error()}});
    }
  }
  Clock::duration delay = Clock::duration::zero();
  for (;;) {
    if (!wait(ctx, delay)) return;
    if (cb_.should_run && !cb_.should_run()) {
      base::LogInfo("TRELLIS-Verbindung beendet (abgemeldet)");
      return;
    }
    if (!Enrolled()) {
      if (auto r = EnrollOnce(ctx); !r) {
        base::LogDebug("TRELLIS-Enrollment noch offen", {{"err", r.error()}});
        delay = opts_.enroll_retry;
        continue;
      }
    }
    const Clock::time_point began = Clock::now();
    auto beat = Heartbeat(ctx);
    if (!beat) {
      base::LogDebug("TRELLIS-Heartbeat fehlgeschlagen", {{"err", beat.error()}});
      delay = opts_.heartbeat_retry;
      continue;
    }
    delay = (*beat || Clock::now() - began > opts_.slow_cycle) ? opts_.soon : next_;
  }
}

Result<EnrollResult> Enroll(const Context& ctx, const Config& cfg) {
  if (cfg.Username.empty() && cfg.EnrollToken.empty()) return Unexpected(Error("kein Kunden-Login angegeben"));
  CORVID_ASSIGN_OR_RETURN(net::Url url, endpoint(cfg.ServerURL, kEnrollPath));
  const net::HttpClient http = linkClient(cfg, std::chrono::seconds(30));
  auto resp = http.Post(ctx, url, "application/json", EncodeJson(enrollRequest(cfg)));
  if (!resp) {
    return Unexpected(Errorf("Server nicht erreichbar: %w", linkError(resp.error(), http.options().pin_sha256)));
  }
  if (resp->status < 200 || resp->status > 299) return Unexpected(EnrollStatusError(resp->status, resp->body));
  CORVID_ASSIGN_OR_RETURN(EnrollResponse r, DecodeEnrollResponse(resp->body));
  return EnrollResult{.DeviceID = r.DeviceID, .DeviceKey = r.DeviceKey, .Tenant = r.Tenant,
                      .ServerPubKey = r.ServerPubKey};
}

}  // namespace corvid::mgmt
