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

// Writes the download into a new file beside the program, hashing it on
// the way so the bytes checked are the bytes written. The file is made with
// the first bytes of a successful reply (an error reply never reaches it),
// and removed again unless it was installed.
class NewProgramFile final : public Writer {
 public:
  explicit NewProgramFile(std::string dir) : dir_(std::move(dir)) {}
  ~NewProgramFile() override {
    file_.reset();
    if (!path_.empty() && !installed_) ::unlink(path_.c_str());
  }
  NewProgramFile(const NewProgramFile&) = delete;
  NewProgramFile& operator=(const NewProgramFile&) = delete;

  Result<void> Write(std::string_view data) override {
    CORVID_TRY(Create());
    hasher_.Update(data);
    written_ += data.size();
    if (auto w = file_->Write(data); !w) {
      write_error_ = w.error();
      return w;
    }
    return {};
  }
  Result<void> Create() {
    if (create_error_) return Unexpected(*create_error_);
    if (file_) return {};
    auto f = sys::CreateTemp(dir_, ".corvid-agent-new-*", 0600);
    if (!f) {
      create_error_ = f.error();
      return Unexpected(f.error());
    }
    path_ = f->path();
    file_.emplace(std::move(*f));
    return {};
  }
  // Flushes and closes the file.
  Result<void> Finish() {
    if (auto r = file_->Sync(); !r) {
      write_error_ = r.error();
      return r;
    }
    return file_->Close();
  }
  std::string Digest() { return hasher_.Finish(); }
  uint64_t written() const { return written_; }
  const std::string& path() const { return path_; }
  void Installed() { installed_ = true; }
  // Why the download stopped, when this file stopped it.
  const std::optional<Error>& create_error() const { return create_error_; }
  const std::optional<Error>& write_error() const { return write_error_; }

 private:
  std::string dir_;
  std::optional<sys::File> file_;
  std::string path_;
  bool installed_ = false;
  crypto::Sha256Hasher hasher_;
  uint64_t written_ = 0;
  std::optional<Error> create_error_;
  std::optional<Error> write_error_;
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

  NewProgramFile sink(sys::DirName(program));
  auto resp = http.Do(ctx, net::HttpRequest{.method = "GET", .url = program_url, .headers = {}, .body = {},
                                            .body_writer = &sink});
  if (!resp) {
    if (sink.create_error()) return Unexpected(Errorf("Temp-Datei anlegen: %w", *sink.create_error()));
    if (sink.write_error()) return Unexpected(Errorf("Binary schreiben: %w", *sink.write_error()));
    if (resp.error().Is(net::ErrBodyTooLarge)) {
      return Unexpected(Errorf("heruntergeladene Datei zu groß (über %d Bytes) — Abbruch", req.max_size));
    }
    // The release had arrived and was being copied when the body broke off.
    if (resp.error().As<net::BodyCopyDetail>() != nullptr) {
      return Unexpected(Errorf("Binary schreiben: %w", resp.error()));
    }
    return Unexpected(Errorf("Download vom TRELLIS (%s): %w", program_url, resp.error()));
  }
  if (resp->status != 200) {
    return Unexpected(Errorf("Download vom TRELLIS: HTTP %d (kein Agent-Binary für %s hinterlegt?)", resp->status,
                             mgmt::kAgentArtifact));
  }
  // An empty program still makes its file, and is then refused as too small.
  if (auto made = sink.Create(); !made) return Unexpected(Errorf("Temp-Datei anlegen: %w", made.error()));
  if (auto r = sink.Finish(); !r) {
    if (sink.write_error()) return Unexpected(Errorf("Binary schreiben: %w", r.error()));
    return Unexpected(r.error());
  }
  if (sink.written() < kMinProgramSize) {
    return Unexpected(Errorf("heruntergeladene Datei zu klein (%d Bytes) — Abbruch", sink.written()));
  }
  if (auto r = verifyDownloadedArtifact(ctx, http, program_url, mgmt::kAgentArtifact, sink.Digest(), req.release_key);
      !r) {
    return Unexpected(Errorf("Signaturprüfung des Updates fehlgeschlagen: %w", r.error()));
  }
  if (::chmod(sink.path().c_str(), 0755) != 0) {
    return Unexpected(Errorf("ausführbar machen: %w", SysError("chmod", sink.path(), errno)));
  }
  if (::rename(sink.path().c_str(), program.c_str()) != 0) {
    return Unexpected(Errorf("Binary ersetzen: %w", SysError("rename", program, errno)));
  }
  sink.Installed();
  if (auto r = sys::SyncDir(sys::DirName(program)); !r) base::LogWarn("Agent-Update: Ordner nicht gesichert", {{"err", r.error()}});
  if (req.restart) {
    req.restart(program, req.argv);
  } else {
    ScheduleRestart(program, req.argv, std::chrono::seconds(2));
  }
  return {};
}

void ScheduleRestart(const std::string& program, std::vector<std::string> args, Clock::duration delay) {
  // Never read back from /proc/self/cmdline: the credentials were wiped
  // there, and the new program would store the wiped text.
  if (args.empty()) args.push_back(program);
  std::thread([program, args = std::move(args), delay]() mutable {
    std::this_thread::sleep_for(delay);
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
