// Opening a mailbox snapshot of 10,000 messages for browsing
// (Engine::OpenMailboxSnapshot: the whole snapshot restored into a session
// folder, then every message's header read) against restic's own restore
// of the same snapshot, started here directly, in alternating order per
// round. Goal: at most one second more than restic's restore.
//
//   taskset -c 2,3 mail_bench [--benchmark_...]     (needs restic on PATH)
//   CORVID_BENCH_ROUNDS=N       rounds (default 5)
//   CORVID_BENCH_MESSAGES=N     messages in the mailbox (default 10000)
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchkit.h"
#include "engine/engine.h"
#include "sys/files.h"
#include "testing/enginekit/enginekit.h"

namespace corvid::engine {
namespace {

using benchkit::Die;
using benchkit::EnvInt;
using benchkit::Seconds;

struct Setup {
  std::string root;
  std::string restic;
  std::vector<std::string> env;  // restic's, with a cache of its own
  testkit::EngineHome home;
  Engine* engine = nullptr;
  model::ProtectedItem item;
  std::string snapshot;
  int messages = 0;
  size_t listed = 0;

  std::string Err() const { return root + "/restic.err"; }
};

// A message of about 3 KiB with encoded words in its header.
std::string Message(int i) {
  char head[512];
  std::snprintf(head, sizeof head,
                "Return-Path: <sender%d@example.com>\r\n"
                "Received: from mx.example.com by imap.example.com; Tue, 1 Oct 2024 10:%02d:%02d +0200\r\n"
                "From: =?UTF-8?Q?J=C3=BCrgen_Nr=2E_%d?= <sender%d@example.com>\r\n"
                "To: alice@example.com\r\n"
                "Subject: =?ISO-8859-1?Q?Gr=FC=DFe_Nummer_%d?=\r\n"
                "Date: Tue, %d Oct 2024 10:%02d:%02d +0200\r\n"
                "Message-ID: <%d@example.com>\r\n"
                "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
                i, i / 60 % 60, i % 60, i, i, i, 1 + i % 28, i / 60 % 60, i % 60, i);
  std::string body;
  for (int l = 0; l < 40; ++l) body += "Zeile " + std::to_string(l) + " der Nachricht " + std::to_string(i) + " mit etwas Text.\r\n";
  return head + body;
}

Setup& TheSetup() {
  static Setup* s = [] {
    auto* st = new Setup;
    st->root = benchkit::TempRoot("mail-bench");
    st->restic = benchkit::Tool("restic");
    const model::Vault vault = st->home.SharedVault();
    st->home.Put(vault);
    const testkit::SharedRepo& shared = testkit::TheSharedRepo();
    st->env = {"PATH=" + benchkit::EnvString("PATH", "/usr/bin:/bin"), "HOME=" + st->root,
               "RESTIC_REPOSITORY=" + shared.location, "RESTIC_PASSWORD=" + shared.password,
               "RESTIC_CACHE_DIR=" + st->root + "/cache", "RESTIC_PROGRESS_FPS=0"};

    st->item.ID = Uuid::NewRandom();
    st->item.Name = "Postfach";
    st->item.BackupType = "email";
    st->item.VaultID = vault.ID;
    st->item.Email = model::EmailCfg{};
    st->item.Email->Host = "imap.example.com";
    st->home.Put(st->item);

    // The export tree as the mailbox staging leaves it: most messages in
    // INBOX, the rest in two folders.
    st->messages = EnvInt("CORVID_BENCH_MESSAGES", 10000);
    const std::string tree = st->root + "/corvid-mail-1";
    const char* folders[] = {"INBOX", "INBOX/Archiv", "Sent"};
    for (const char* f : folders) {
      if (auto m = sys::MkdirAll(tree + "/" + f, 0700); !m) Die(m.error().message());
    }
    for (int i = 0; i < st->messages; ++i) {
      const char* f = folders[i % 5 == 0 ? 1 : i % 7 == 0 ? 2 : 0];
      if (auto w = sys::WriteFile(tree + "/" + f + "/" + std::to_string(i + 1) + ".eml", Message(i)); !w) {
        Die(w.error().message());
      }
    }
    benchkit::RunMeasured(st->restic, {"backup", "-q", "--tag", itemTag(st->item.ID), tree}, st->env, st->Err());
    auto snaps = testkit::SharedSnapshots(itemTag(st->item.ID));
    if (snaps.size() != 1) Die("the mailbox snapshot is missing");
    st->snapshot = snaps[0].ID;
    st->engine = &st->home.Start();
    return st;
  }();
  return *s;
}

benchkit::Rounds g_open;

double OpenMine(Setup& st) {
  const auto start = std::chrono::steady_clock::now();
  auto m = st.engine->OpenMailboxSnapshot(Context::Background(), st.item.ID, st.snapshot);
  const double t = Seconds(std::chrono::steady_clock::now() - start).count();
  if (!m) Die(m.error().message());
  st.listed = 0;
  for (const auto& f : m->Folders) st.listed += f.Messages.size();
  st.engine->CloseMailboxSnapshot(m->SessionID);
  return t;
}

double RestoreRef(Setup& st) {
  const std::string target = st.root + "/restored";
  const double t = benchkit::RunMeasured(st.restic, {"restore", st.snapshot, "--target", target}, st.env, st.Err()).wall;
  if (auto r = sys::RemoveAll(target); !r) Die(r.error().message());
  return t;
}

void BM_OpenMailbox(benchmark::State& state) {
  Setup& st = TheSetup();
  OpenMine(st);  // both sides with warm caches
  RestoreRef(st);
  for (auto _ : state) {
    state.SetIterationTime(g_open.Run([&] { return OpenMine(st); }, [&] { return RestoreRef(st); }));
  }
  if (st.listed != static_cast<size_t>(st.messages)) {
    Die("the session listed " + std::to_string(st.listed) + " messages");
  }
}

}  // namespace
}  // namespace corvid::engine

int main(int argc, char** argv) {
  using namespace corvid::engine;
  benchmark::Initialize(&argc, argv);
  corvid::benchkit::RegisterRounds("BM_OpenMailbox", BM_OpenMailbox, 5);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Setup& st = TheSetup();
  if (!g_open.empty()) {
    g_open.PrintEach("open", "restic restore");
    std::printf("open of %d messages %.3f s, restic restore %.3f s: %+.3f s (goal <= +1 s), ratio %.2f\n",
                st.messages, g_open.MedianMine(), g_open.MedianReference(),
                g_open.MedianMine() - g_open.MedianReference(), g_open.MedianRatio());
  }
  (void)corvid::sys::RemoveAll(st.root);
  delete &st;  // the engine stops and its home goes before the shared repository's folder
  return 0;
}
