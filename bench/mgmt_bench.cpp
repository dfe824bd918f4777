// The management link's hot spots:
//
//   BM_VerifyCommand   signature checks of signed commands per second
//                      (goal >= 10,000/s on one core)
//   BM_UpdateDownload  a 50 MiB agent update from the management server
//                      stand-in over TLS on loopback, downloaded, hashed
//                      and signature-checked, against `curl -o f` followed
//                      by `sha256sum f` of the same file (goal <= 1.2)
//
//   taskset -c 2,3 mgmt_bench [--benchmark_...]
//   CORVID_BENCH_ROUNDS=N      rounds of the download pair (default 7)
//   CORVID_BENCH_UPDATE_MIB=N  size of the update (default 50)
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "mgmt/signing.h"
#include "mgmt/wire.h"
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

}  // namespace
}  // namespace corvid

int main(int argc, char** argv) {
  using namespace corvid;
  benchmark::Initialize(&argc, argv);
  benchkit::RegisterRounds("BM_UpdateDownload", BM_UpdateDownload, 7);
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
  benchmark::Shutdown();
  return 0;
}
