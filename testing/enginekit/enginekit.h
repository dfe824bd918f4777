// Test support for the job engine: a home folder with its own stores, an
// engine over them with fake waits and plenty of free space, a bus that
// records what the engine sends, one restic repository shared by every
// test of a test program (restic's key derivation makes each new repository
// cost about a second), and a restic stand-in script that records the
// commands and fails chosen ones before handing over to the real restic.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/log.h"
#include "base/uuid.h"
#include "config/paths.h"
#include "config/store.h"
#include "engine/engine.h"
#include "history/history.h"
#include "model/model.h"
#include "restic/client.h"
#include "secrets/secrets.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/restic_key.h"
#include "testing/tempdir.h"

namespace corvid::testkit {

using namespace std::chrono_literals;

// Every event in the order it arrived.
class RecordingBus final : public model::Bus {
 public:
  struct Event {
    bool done = false;
    model::JobRecord job;
    model::Progress progress;
  };

  void JobDone(const model::JobRecord& job) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(Event{true, job, {}});
    cv_.notify_all();
  }
  void JobProgress(const model::Progress& p) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(Event{false, {}, p});
    cv_.notify_all();
  }

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<model::JobRecord> done(const std::string& job_id) const {
    std::vector<model::JobRecord> out;
    for (const auto& e : events()) {
      if (e.done && e.job.ID == job_id) out.push_back(e.job);
    }
    return out;
  }
  // Waits for the JobDone that ends job_id (any status but queued/running).
  std::optional<model::JobRecord> WaitFinal(const std::string& job_id, std::chrono::seconds limit = 120s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<model::JobRecord> out;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.done && e.job.ID == job_id && e.job.Status != "queued" && e.job.Status != "running") {
          out = e.job;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  // Waits until pred holds for some event.
  bool WaitFor(const std::function<bool(const Event&)>& pred, std::chrono::seconds limit = 120s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The waits the engine asked for; returns at once unless the context is done.
class FakeSleep {
 public:
  std::function<Result<void>(const Context&, Clock::duration)> func() {
    return [this](const Context& ctx, Clock::duration d) -> Result<void> {
      {
        std::lock_guard<std::mutex> lock(mu_);
        waits_.push_back(d);
      }
      if (on_wait) on_wait();
      if (auto err = ctx.Err()) return Unexpected(*err);
      return {};
    };
  }
  std::vector<Clock::duration> waits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  // Runs inside each wait (for example to cancel the job meanwhile).
  std::function<void()> on_wait;

 private:
  mutable std::mutex mu_;
  std::vector<Clock::duration> waits_;
};

inline void MustOk(const Result<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
}

inline void WriteTree(const std::string& dir, int files, size_t bytes_each) {
  MustOk(sys::MkdirAll(dir, 0755), "mkdir");
  for (int i = 0; i < files; ++i) {
    std::string data(bytes_each, static_cast<char>('a' + i % 26));
    data += std::to_string(i);
    MustOk(sys::WriteFile(dir + "/f" + std::to_string(i) + ".txt", data), "write");
  }
}

// One initialised repository for the whole test program.
struct SharedRepo {
  std::string root;       // temporary folder of the program's shared data
  std::string vaultPath;  // the local vault's folder
  std::string location;   // vaultPath/repos/<vault id>
  std::string password = "korrekt-pferd-batterie";
  Uuid vaultID = *Uuid::Parse("5a1e0000-0000-4000-8000-00000000000a");
};

inline restic::Repo SharedResticRepo(const SharedRepo& r) {
  restic::Repo repo;
  repo.Location = r.location;
  repo.Password = r.password;
  return repo;
}

inline const SharedRepo& TheSharedRepo() {
  static TempDir dir("corvid-engine-shared-");
  static SharedRepo repo = [] {
    SharedRepo r;
    r.root = dir.path();
    r.vaultPath = r.root + "/vault";
    r.location = r.vaultPath + "/repos/" + r.vaultID.String();
    MustOk(sys::MkdirAll(r.location, 0700), "mkdir repo");
    auto client = restic::NewClient("", r.root + "/cache");
    if (!client) {
      std::fprintf(stderr, "restic: %s\n", client.error().message().c_str());
      std::abort();
    }
    MustOk(MakeQuickResticRepo(r.location, r.password), "quick restic repository");
    return r;
  }();
  return repo;
}

// The snapshots of the shared repository that carry tag ("" for all).
inline std::vector<restic::Snapshot> SharedSnapshots(const std::string& tag) {
  const SharedRepo& r = TheSharedRepo();
  auto client = restic::NewClient("", r.root + "/cache");
  if (!client) return {};
  auto snaps = client->Snapshots(Context::Background(), SharedResticRepo(r), tag);
  return snaps ? *snaps : std::vector<restic::Snapshot>{};
}

// The permission bits of a file, 0 when it is missing.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The number of lock files in a local repository.
inline size_t RepoLocks(const std::string& location) {
  size_t n = 0;
  DIR* d = ::opendir((location + "/locks").c_str());
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// A restic stand-in script: appends its arguments (one run per line) to
// calls, fails the first `fail_backups` backup runs with a passing network
// error, and otherwise runs the real restic.
inline std::string WriteResticWrapper(const std::string& dir, int fail_backups, const std::string& prefix = "") {
  std::string real = sys::LookPath("restic").value_or("/usr/bin/restic");
  std::string path = dir + "/restic-wrapper";
  std::string script =
      "#!/bin/sh\n"
      "echo \"$*\" >> '" + dir + "/calls'\n"
      "for a in \"$@\"; do case \"$a\" in backup)\n"
      "  n=$(cat '" + dir + "/count' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + dir + "/count'\n"
      "  if [ $n -le " + std::to_string(fail_backups) + " ]; then\n"
      "    echo \"Fatal: unable to save snapshot: connection reset by peer (run $n)\" >&2; exit 1\n"
      "  fi;; esac; done\n"
      "exec " + prefix + "'" + real + "' \"$@\"\n";
  MustOk(sys::WriteFile(path, script, 0755), "wrapper");
  ::chmod(path.c_str(), 0755);
  return path;
}

// A restic stand-in that appends its arguments to dir/calls (one run per
// line; the version check passes to the real restic unrecorded) and refuses
// every run that names the command `refused` ("restore", say) without
// starting restic, or every run at all when `refused` is empty. The other
// runs go to the real restic.
inline std::string WriteRefusingResticWrapper(const std::string& dir, const std::string& refused) {
  const std::string real = sys::LookPath("restic").value_or("/usr/bin/restic");
  const std::string path = dir + "/restic-refusing";
  const std::string script =
      "#!/bin/sh\n"
      "for a in \"$@\"; do [ \"$a\" = version ] && exec '" + real + "' \"$@\"; done\n"
      "echo \"$*\" >> '" + dir + "/calls'\n"
      "for a in \"$@\"; do case \"$a\" in " + (refused.empty() ? std::string("*") : refused) +
      ") echo 'stand-in: refused' >&2; exit 1;; esac; done\n"
      "exec '" + real + "' \"$@\"\n";
  MustOk(sys::WriteFile(path, script, 0755), "refusing wrapper");
  ::chmod(path.c_str(), 0755);
  return path;
}

// The full argument lines the wrapper saw, one per run.
inline std::vector<std::string> WrapperCalls(const std::string& dir) {
  std::vector<std::string> out;
  std::string text = sys::ReadFile(dir + "/calls").value_or("");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The commands (first argument that is not a flag) the wrapper saw.
inline std::vector<std::string> WrapperCommands(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& line : WrapperCalls(dir)) {
    size_t p = 0;
    while (p < line.size()) {
      size_t sp = line.find(' ', p);
      std::string word = line.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
      p = sp == std::string::npos ? line.size() : sp + 1;
      if (!word.empty() && word[0] != '-') {
        if (word != "version") out.push_back(word);
        break;
      }
    }
  }
  return out;
}

// Collects the process log for one scope.
class LogCapture {
 public:
  LogCapture() { base::SetLogOutput(&out_); }
  ~LogCapture() { base::SetLogOutput(nullptr); }
  std::string text() const { return out_.str(); }
  bool Has(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  StringWriter out_;
};

// Random bytes (restic cannot compress them away).
inline void WriteRandomFile(const std::string& path, size_t bytes) {
  std::string data(bytes, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  MustOk(sys::WriteFile(path, data), "random file");
}

// A home folder with its stores and an engine over them.
class EngineHome {
 public:
  EngineHome() {
    auto paths = config::PathsAt(dir_.Join("home"));
    MustOk(paths ? Result<void>{} : Unexpected(paths.error()), "paths");
    paths_ = *paths;
    auto sec = secrets::New(paths_.DataDir);
    MustOk(sec ? Result<void>{} : Unexpected(sec.error()), "secrets");
    sec_ = *sec;
    auto cfg = config::Store::Load(paths_, sec_);
    MustOk(cfg ? Result<void>{} : Unexpected(cfg.error()), "config");
    cfg_ = std::move(*cfg);
    auto hist = history::Store::Open(paths_.DataDir + "/history.db", paths_.LogDir);
    MustOk(hist ? Result<void>{} : Unexpected(hist.error()), "history");
    hist_ = std::move(*hist);
  }
  ~EngineHome() {
    if (engine_) engine_->Shutdown();
  }

  // Starts the engine; waits are fake and disks roomy unless options say
  // otherwise.
  engine::Engine& Start(engine::Options o = {}) {
    if (!o.sleep) o.sleep = sleep.func();
    if (!o.disk_usage) {
      o.disk_usage = [](std::string_view) { return Result<diskspace::Space>(diskspace::Space{1ull << 40, 1ull << 40}); };
    }
    if (!o.room_to_write) o.room_to_write = [](std::string_view) { return Result<uint64_t>(1ull << 40); };
    std::shared_ptr<model::Bus> to = sink ? sink : std::shared_ptr<model::Bus>(bus);
    engine_ = engine::Engine::New(*cfg_, sec_, *hist_, paths_.ResticCache, to, std::move(o));
    return *engine_;
  }
  engine::Engine& engine() { return *engine_; }

  std::string Seal(const std::string& clear) {
    auto s = sec_->Seal(clear);
    return s ? *s : std::string();
  }
  // A local vault on the shared repository.
  model::Vault SharedVault() {
    const SharedRepo& r = TheSharedRepo();
    model::Vault v;
    v.ID = r.vaultID;
    v.Name = "Gemeinsamer Tresor";
    v.Type = "local";
    v.Local = model::LocalVaultCfg{.Path = r.vaultPath};
    v.RepoPasswordSealed = Seal(r.password);
    v.Initialized = true;
    return v;
  }
  model::Vault LocalVault(const std::string& name, const std::string& path, const std::string& password) {
    model::Vault v;
    v.ID = Uuid::NewRandom();
    v.Name = name;
    v.Type = "local";
    v.Local = model::LocalVaultCfg{.Path = path};
    v.RepoPasswordSealed = Seal(password);
    return v;
  }
  static model::ProtectedItem FilesItem(const std::string& name, const std::vector<std::string>& sources,
                                        const Uuid& vault) {
    model::ProtectedItem it;
    it.ID = Uuid::NewRandom();
    it.Name = name;
    it.Sources = sources;
    it.VaultID = vault;
    it.Enabled = true;
    it.BackupType = "files";
    return it;
  }
  void Put(const model::Vault& v) {
    MustOk(cfg_->Update([&](model::Config& c) -> Result<void> {
             for (auto& x : c.Vaults) {
               if (x.ID == v.ID) {
                 x = v;
                 return {};
               }
             }
             c.Vaults.push_back(v);
             return {};
           }),
           "put vault");
  }
  void Put(const model::ProtectedItem& it) {
    MustOk(cfg_->Update([&](model::Config& c) -> Result<void> {
             for (auto& x : c.Items) {
               if (x.ID == it.ID) {
                 x = it;
                 return {};
               }
             }
             c.Items.push_back(it);
             return {};
           }),
           "put item");
  }
  void RemoveItem(const Uuid& id) {
    MustOk(cfg_->Update([&](model::Config& c) -> Result<void> {
             std::vector<model::ProtectedItem> keep;
             for (auto& x : c.Items) {
               if (x.ID != id) keep.push_back(x);
             }
             c.Items = keep;
             return {};
           }),
           "remove item");
  }
  void Settings(const std::function<void(model::Settings&)>& change) {
    MustOk(cfg_->Update([&](model::Config& c) -> Result<void> {
             change(c.Settings);
             return {};
           }),
           "settings");
  }
  // The history row of a job.
  std::optional<model::JobRecord> Row(const std::string& id) {
    auto rows = hist_->List(history::Filter{.Limit = 5000});
    if (!rows) return std::nullopt;
    for (auto& r : *rows) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  }
  // Waits until the engine has nothing to do.
  bool WaitIdle(std::chrono::seconds limit = 120s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (engine_->Busy()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string Join(const std::string& name) const { return dir_.Join(name); }
  const config::Paths& paths() const { return paths_; }
  config::Store& cfg() { return *cfg_; }
  history::Store& hist() { return *hist_; }
  const secrets::Store& sec() { return *sec_; }
  std::shared_ptr<const secrets::Store> secrets() const { return sec_; }

  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  // When set, the engine sends here instead of to bus.
  std::shared_ptr<model::Bus> sink;
  FakeSleep sleep;

 private:
  TempDir dir_{"corvid-engine-test-"};
  config::Paths paths_;
  std::shared_ptr<const secrets::Store> sec_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<history::Store> hist_;
  std::unique_ptr<engine::Engine> engine_;
};

}  // namespace corvid::testkit
