#include "mgmtagent/selfupdate.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "mgmt/client.h"
#include "mgmt/signing.h"
#include "mgmt/wire.h"
#include "sys/files.h"

extern char** environ;

namespace corvid::mgmtagent {

namespace {

// Writes the download into the new file and hashes it on the way, so the
// bytes checked are the bytes written.
class HashingFile final : public Writer {
 public:
  explicit HashingFile(sys::File& f) : f_(f) {}
  Result<void> Write(std::string_view data) override {
    hasher_.Update(data);
    written_ += data.size();
    return f_.Write(data);
  }
  std::string Digest() { return hasher_.Finish(); }
  uint64_t written() const { return written_; }

 private:
  sys::File& f_;
  crypto::Sha256Hasher hasher_;
  uint64_t written_ = 0;
};

Result<std::string> runningProgram() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Unexpected(SysError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string_view BuiltInReleaseKey() { return CORVID_RELEASE_KEY; }

Result<void> verifyDownloadedArtifact(const Context& ctx, const net::HttpClient& http, const std::string& program_url,
                                      std::string_view name, std::string_view digest, std::string_view release_key) {
  auto key = mgmt::parsePubKey(release_key);
  if (!key) {
    if (!base::TrimSpace(release_key).empty()) {
      return Unexpected(Error("Release-Schlüssel einkompiliert, aber unlesbar — Update abgelehnt (Signaturpflicht)"));
    }
    return Unexpected(Error("kein Release-Schlüssel hinterlegt"));
  }
  const std::string sig_url = program_url + ".sig";
  net::HttpClientOptions o = http.options();
  o.max_body = 4096;
  o.truncate_body = true;
  auto resp = net::HttpClient(o).Get(ctx, sig_url);
  if (!resp) return Unexpected(Errorf("Signatur laden (%s): %w", sig_url, resp.error()));
  if (resp->status != 200) return Unexpected(Errorf("Signatur laden: HTTP %d — Release ist nicht signiert", resp->status));
  CORVID_TRY(mgmt::VerifyArtifact(*key, name, digest, base::TrimSpace(resp->body)));
  base::LogInfo("Agent-Update signaturgeprüft", {{"artefakt", name}});
  return {};
}

Result<void> selfUpdate(const Context& ctx, const SelfUpdateRequest& req) {
  const model::ManagementConfig& m = req.settings;
  if (m.ServerURL.empty()) return Unexpected(Error("kein TRELLIS konfiguriert — Update nicht möglich"));
  std::string program = req.program_path;
  if (program.empty()) {
    auto self = runningProgram();
    if (!self) return Unexpected(Errorf("eigenen Pfad ermitteln: %w", self.error()));
    program = *self;
  }
  // The file behind a link is replaced; the link stays.
  if (char* real = ::realpath(program.c_str(), nullptr)) {
    program = real;
    ::free(real);
  }

  const std::string program_url = mgmt::TrimBase(m.UpdateBase()) + "/dl/" + std::string(mgmt::kAgentArtifact);
  net::HttpClientOptions o;
  o.timeout = std::chrono::seconds(300);
  o.max_body = req.max_size;
  if (m.UpdateURL.empty()) {
    // From the management server itself: its address rules and pin apply.
    CORVID_TRY(mgmt::CheckServerAddress(m.ServerURL));
    o.pin_sha256 = m.Fingerprint;
  }
  const net::HttpClient http(o);

  auto file = sys::CreateTemp(sys::DirName(program), ".corvid-agent-new-*", 0600);
  if (!file) return Unexpected(Errorf("Temp-Datei anlegen: %w", file.error()));
  struct RemoveUnlessInstalled {
    std::string path;
    bool installed = false;
    ~RemoveUnlessInstalled() {
      if (!installed) ::unlink(path.c_str());
    }
  } guard{file->path()};

  HashingFile sink(*file);
  auto resp = http.Do(ctx, net::HttpRequest{.method = "GET", .url = program_url, .headers = {}, .body = {},
                                            .body_writer = &sink});
  if (!resp) {
    if (resp.error().Is(net::ErrBodyTooLarge)) {
      return Unexpected(Errorf("heruntergeladene Datei zu groß (über %d Bytes) — Abbruch", req.max_size));
    }
    return Unexpected(Errorf("Download vom TRELLIS (%s): %w", program_url, resp.error()));
  }
  if (resp->status != 200) {
    return Unexpected(Errorf("Download vom TRELLIS: HTTP %d (kein Agent-Binary für %s hinterlegt?)", resp->status,
                             mgmt::kAgentArtifact));
  }
  if (auto r = file->Sync(); !r) return Unexpected(Errorf("Binary schreiben: %w", r.error()));
  CORVID_TRY(file->Close());
  if (sink.written() < kMinProgramSize) {
    return Unexpected(Errorf("heruntergeladene Datei zu klein (%d Bytes) — Abbruch", sink.written()));
  }
  if (auto r = verifyDownloadedArtifact(ctx, http, program_url, mgmt::kAgentArtifact, sink.Digest(), req.release_key);
      !r) {
    return Unexpected(Errorf("Signaturprüfung des Updates fehlgeschlagen: %w", r.error()));
  }
  if (::chmod(guard.path.c_str(), 0755) != 0) {
    return Unexpected(Errorf("ausführbar machen: %w", SysError("chmod", guard.path, errno)));
  }
  if (::rename(guard.path.c_str(), program.c_str()) != 0) {
    return Unexpected(Errorf("Binary ersetzen: %w", SysError("rename", program, errno)));
  }
  guard.installed = true;
  if (auto r = sys::SyncDir(sys::DirName(program)); !r) base::LogWarn("Agent-Update: Ordner nicht gesichert", {{"err", r.error()}});
  if (req.restart) {
    req.restart(program);
  } else {
    ScheduleRestart(program, std::chrono::seconds(2));
  }
  return {};
}

void ScheduleRestart(const std::string& program, Clock::duration delay) {
  std::thread([program, delay] {
    std::this_thread::sleep_for(delay);
    // The arguments this process was started with.
    std::string cmdline = sys::ReadFile("/proc/self/cmdline").value_or("");
    std::vector<std::string> args;
    size_t start = 0;
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    if (args.empty()) args.push_back(program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The new program starts with standard input, output and error only: a
    // socket some library opened without close-on-exec (the local page's
    // open connections) must not live on in it.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), environ);
    base::LogError("Neustart nach dem Update fehlgeschlagen", {{"err", SysError("execve", program, errno)}});
    ::_exit(1);
  }).detach();
}

}  // namespace corvid::mgmtagent
