// The management link's hot spots:
//
//   BM_VerifyCommand   signature checks of signed commands per second
//                      (goal >= 10,000/s on one core)
//   BM_UpdateDownload  a 50 MiB agent update from the management server
//                      stand-in over TLS on loopback, downloaded, hashed
//                      and signature-checked, against `curl -o f` followed
//                      by `sha256sum f` of the same file (goal <= 1.2)
//
//   BM_SeenCommands    a heartbeat reply of 3,000 signed commands without
//                      expiry, taken by a freshly started client (as after
//                      a restart) whose seen-command store in the job
//                      history already holds 100,000 ids, against the same
//                      with a store that holds none (goal <= 1.2)
//
//   taskset -c 2,3 mgmt_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N      rounds of the download and seen-command pairs
//                              (default 7)
//   CORVID_BENCH_UPDATE_MIB=N  size of the update (default 50)
//   CORVID_BENCH_SEEN_IDS=N    ids stored beforehand (default 100000)
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/encoding.h"
#include "bench/benchkit.h"
#include "history/history.h"
#include "mgmt/client.h"
#include "mgmt/signing.h"
#include "mgmt/wire.h"
#include "mgmtagent/seenstore.h"
#include "mgmtagent/selfupdate.h"
#include "sys/files.h"
#include "testing/mgmtserver/mgmt_server.h"

namespace corvid {
namespace {

using benchkit::Die;

void BM_VerifyCommand(benchmark::State& state) {
  testkit::OpensslEd25519Signer signer;
  if (!signer.ok()) Die("openssl cannot make Ed25519 keys");
  const std::string payload = R"({"itemId":"0b7e1c1e-5a2f-4d3b-9c61-2f0e8a7d4b11","paths":["/srv/data","/etc"],"note":"nightly"})";
  mgmt::SignedCommand cmd{.id = "cmd-4711", .kind = "run_backup", .payload = payload, .issued_at = 1800000000,
                          .expiry = 1800000600};
  const std::string sig = signer.SignBase64(mgmt::CommandSigningBytes("device-1", cmd));
  cmd.sig = sig;
  auto made = crypto::Ed25519PublicKey::FromRaw(signer.RawPublicKey());
  if (!made) Die("key");
  const crypto::Ed25519PublicKey key = *made;
  for (auto _ : state) {
    if (!mgmt::VerifyCommand(key, "device-1", 1800000100, cmd)) Die("the command does not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyCommand)->MinTime(2.0);

// Verifications a second of `openssl speed ed25519` on the same CPU, the
// library's own best figure.
double OpensslVerifyRate() {
  const std::string root = benchkit::TempRoot("mgmt-speed");
  const std::string out = sys::JoinPath(root, "speed");
  benchkit::RunMeasured("/bin/sh", {"-c", benchkit::Tool("openssl") + " speed -seconds 2 ed25519 > " + out},
                        {"PATH=/usr/bin:/bin"}, sys::JoinPath(root, "err"));
  const std::string text = sys::ReadFile(out).value_or("");
  (void)sys::RemoveAll(root);
  // " 253 bits EdDSA (Ed25519)   0.0000s   0.0001s  22440.7   8404.2"
  const size_t at = text.find("(Ed25519)");
  if (at == std::string::npos) Die("openssl speed printed no Ed25519 line");
  std::vector<double> nums;
  std::string word;
  for (char c : text.substr(at + 9) + " ") {
    if (c == ' ' || c == '\n') {
      if (!word.empty() && word.back() != 's') nums.push_back(std::stod(word));
      word.clear();
      if (c == '\n') break;
    } else {
      word += c;
    }
  }
  if (nums.size() < 2) Die("openssl speed: cannot read the Ed25519 line");
  return nums[1];
}

benchkit::Rounds g_download;

void BM_UpdateDownload(benchmark::State& state) {
  auto server = testkit::FakeMgmtServer::Start();
  if (!server) Die("the management server stand-in did not start");
  const std::string name(mgmt::kAgentArtifact);
  std::string program(static_cast<size_t>(benchkit::EnvInt("CORVID_BENCH_UPDATE_MIB", 50)) << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  benchkit::FillNoise(program, x);
  server->ServeFile(name, program);
  server->ServeFile(name + ".sig", server->ArtifactSignature(name, program));
  const std::string root = benchkit::TempRoot("mgmt-bench");
  const std::string url = server->URL() + "/dl/" + name;
  const std::string curl = benchkit::Tool("curl");
  const std::string sha = benchkit::Tool("sha256sum");
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  const std::string err = sys::JoinPath(root, "err");

  mgmtagent::SelfUpdateRequest req;
  req.settings.ServerURL = server->URL();
  req.settings.Fingerprint = server->Fingerprint();
  req.program_path = sys::JoinPath(root, "corvid-agent");
  req.release_key = server->Signer().PublicKeyBase64();
  req.restart = [](const std::string&, const std::vector<std::string>&) {};
  if (!sys::WriteFile(req.program_path, "old")) Die("program file");
  const std::string fetched = sys::JoinPath(root, "fetched");

  for (auto _ : state) {
    const double mine = g_download.Run(
        [&] {
          const auto start = std::chrono::steady_clock::now();
          auto r = mgmtagent::selfUpdate(Context::Background(), req);
          if (!r) Die(r.error().message());
          return benchkit::Seconds(std::chrono::steady_clock::now() - start).count();
        },
        [&] {
          // -k: the stand-in's certificate is its own; the check costs the same.
          auto c = benchkit::RunMeasured(curl, {"-sSfk", "-o", fetched, url}, env, err);
          c += benchkit::RunMeasured(sha, {fetched}, env, err);
          return c.wall;
        });
    state.SetIterationTime(mine);
  }
  (void)sys::RemoveAll(root);
}

// An Ed25519 key held in this process: the stand-in's signer runs the
// openssl program once a signature, far too slow for replies of thousands.
class InProcessSigner {
 public:
  InProcessSigner() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (c == nullptr || EVP_PKEY_keygen_init(c) <= 0 || EVP_PKEY_keygen(c, &key_) <= 0) Die("Ed25519 key");
    EVP_PKEY_CTX_free(c);
  }
  ~InProcessSigner() { EVP_PKEY_free(key_); }
  InProcessSigner(const InProcessSigner&) = delete;
  InProcessSigner& operator=(const InProcessSigner&) = delete;

  std::string PublicKeyBase64() const {
    unsigned char raw[32];
    size_t n = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_, raw, &n) <= 0 || n != sizeof raw) Die("Ed25519 public key");
    return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), n));
  }
  std::string SignBase64(std::string_view msg) const {
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    if (m == nullptr || EVP_DigestSignInit(m, nullptr, nullptr, nullptr, key_) <= 0 ||
        EVP_DigestSign(m, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) <= 0) {
      Die("Ed25519 signature");
    }
    EVP_MD_CTX_free(m);
    return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), n));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

constexpr int kReplyCommands = 3000;
constexpr int64_t kNow = 1800000000;

// A heartbeat reply of n commands without expiry, ids "<prefix>-<i>".
std::string SignedReply(const InProcessSigner& signer, const std::string& device, const std::string& prefix, int n) {
  std::string out = R"({"ok":true,"commands":[)";
  for (int i = 0; i < n; ++i) {
    const std::string id = prefix + "-" + std::to_string(i);
    const mgmt::SignedCommand cmd{.id = id, .kind = "list_roots", .payload = "", .issued_at = kNow, .expiry = 0};
    out += (i ? ",{" : "{") + std::string(R"("id":")") + id + R"(","kind":"list_roots","issuedAt":)" +
           std::to_string(kNow) + R"(,"sig":")" + signer.SignBase64(mgmt::CommandSigningBytes(device, cmd)) + "\"}";
  }
  return out + "]}";
}

// One job history with its seen-command store, filled beforehand with
// `stored` ids in the form earlier builds kept them (one value of the
// key/value table), which the next opening takes over.
struct SeenRig {
  std::unique_ptr<history::Store> hist;
  std::shared_ptr<mgmtagent::HistorySeenStore> store;
};
SeenRig MakeSeenRig(const std::string& dir, int stored) {
  if (!sys::MkdirAll(dir, 0700)) Die("mkdir " + dir);
  const std::string db = sys::JoinPath(dir, "history.db");
  auto hist = history::Store::Open(db, dir);
  if (!hist) Die(hist.error().message());
  if (stored > 0) {
    std::string old = "{";
    for (int i = 0; i < stored; ++i) old += (i ? ",\"" : "\"") + std::string("old-") + std::to_string(i) + "\":0";
    benchkit::Check((*hist)->KVSet(history::kLegacySeenCommandsKey, old + "}"), "seeding the store");
    hist->reset();
    hist = history::Store::Open(db, dir);
    if (!hist) Die(hist.error().message());
  }
  SeenRig rig{.hist = std::move(*hist), .store = nullptr};
  rig.store = std::make_shared<mgmtagent::HistorySeenStore>(*rig.hist);
  return rig;
}

benchkit::Rounds g_seen;

void BM_SeenCommands(benchmark::State& state) {
  testkit::FakeMgmtServer::Options so;
  so.tls = false;
  auto server = testkit::FakeMgmtServer::Start(so);
  if (!server) Die("the management server stand-in did not start");
  mgmt::Config cfg{.ServerURL = server->URL(), .EnrollToken = "enroll-token-1", .Name = "nas", .Hostname = "nas"};
  auto enrolled = mgmt::Enroll(Context::Background(), cfg);
  if (!enrolled) Die(enrolled.error().message());
  cfg.DeviceID = enrolled->DeviceID;
  cfg.DeviceKey = enrolled->DeviceKey;
  InProcessSigner signer;
  cfg.ServerPubKey = signer.PublicKeyBase64();

  const std::string root = benchkit::TempRoot("mgmt-seen");
  SeenRig full = MakeSeenRig(sys::JoinPath(root, "full"), benchkit::EnvInt("CORVID_BENCH_SEEN_IDS", 100000));
  SeenRig empty = MakeSeenRig(sys::JoinPath(root, "empty"), 0);

  // A started client takes one reply; the time from its start to the end
  // of that heartbeat (gate, store and the commands' trivial execution).
  auto take = [&](SeenRig& rig, const std::string& reply, int expected) {
    server->QueueReply(reply);
    int ran = 0;
    mgmt::Callbacks cb;
    cb.execute = [&ran](const std::vector<mgmt::Command>& cmds) {
      std::vector<mgmt::CommandResult> out;
      for (const auto& c : cmds) out.push_back({.ID = c.ID, .OK = true, .Error = "", .Result = {}});
      ran += static_cast<int>(cmds.size());
      return out;
    };
    const auto start = std::chrono::steady_clock::now();
    auto client = mgmt::Client::New(cfg, cb, mgmt::ClientOptions{.seen = rig.store, .now = [] { return kNow; }});
    auto beat = client->Heartbeat(Context::Background());
    const double took = benchkit::Seconds(std::chrono::steady_clock::now() - start).count();
    if (!beat) Die(beat.error().message());
    if (ran != expected) Die("commands carried out: " + std::to_string(ran) + " of " + std::to_string(expected));
    return took;
  };
  // A first reply on each, as an agent that has run a while.
  take(full, SignedReply(signer, cfg.DeviceID, "warm-full", 10), 10);
  take(empty, SignedReply(signer, cfg.DeviceID, "warm-empty", 10), 10);

  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::string to_full = SignedReply(signer, cfg.DeviceID, "r" + std::to_string(round) + "-full", kReplyCommands);
    const std::string to_empty =
        SignedReply(signer, cfg.DeviceID, "r" + std::to_string(round) + "-empty", kReplyCommands);
    state.SetIterationTime(g_seen.Run([&] { return take(full, to_full, kReplyCommands); },
                                      [&] { return take(empty, to_empty, kReplyCommands); }));
  }
  full = {};
  empty = {};
  (void)sys::RemoveAll(root);
}

}  // namespace
}  // namespace corvid

int main(int argc, char** argv) {
  using namespace corvid;
  benchmark::Initialize(&argc, argv);
  benchkit::RegisterRounds("BM_UpdateDownload", BM_UpdateDownload, 7);
  benchkit::RegisterRounds("BM_SeenCommands", BM_SeenCommands, 7);
  struct Rate : benchmark::ConsoleReporter {
    double per_second = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& r : runs) {
        if (r.benchmark_name().rfind("BM_VerifyCommand", 0) == 0 && r.counters.count("items_per_second")) {
          per_second = r.counters.at("items_per_second");
        }
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.per_second > 0) {
    const double openssl = OpensslVerifyRate();
    std::printf("command checks: %.0f/s, openssl speed ed25519 verify %.0f/s, ratio %.2f (goal >= 10,000/s)\n",
                reporter.per_second, openssl, reporter.per_second / openssl);
  }
  if (!g_download.empty()) {
    g_download.PrintEach("update", "curl+sha256sum");
    std::printf("update download: median %.3f s, curl -o f && sha256sum f %.3f s, ratio %.2f (goal <= 1.2)\n",
                g_download.MedianMine(), g_download.MedianReference(), g_download.MedianRatio());
  }
  if (!g_seen.empty()) {
    g_seen.PrintEach("100,000 ids stored", "none stored");
    std::printf("seen commands: a reply of 3,000 with 100,000 ids stored median %.3f s, with none %.3f s, "
                "ratio %.2f (goal <= 1.2)\n",
                g_seen.MedianMine(), g_seen.MedianReference(), g_seen.MedianRatio());
  }
  benchmark::Shutdown();
  return 0;
}
