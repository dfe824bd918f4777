// Mailbox export from a real Dovecot: 5,000 messages of a few KiB plus one
// of 50 MB, exported as an .eml tree. Reports messages and bytes per second
// and how far the resident memory rose above where it started while the
// export ran (target: flat, well below the 50 MB message).
//
//   email_bench [--benchmark_...]      (needs Dovecot, as root)
//   CORVID_BENCH_MESSAGES=N            small messages (default 5000)
//   CORVID_BENCH_BIG_MIB=N             size of the large message (default 50)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "bench/benchkit.h"
#include "email/email.h"
#include "sys/files.h"
#include "testing/dovecot/dovecot.h"

namespace corvid::email {
namespace {

using benchkit::EnvInt;

// Stops the shared Dovecot first, because benchkit::Die does not return and the StopShared at the
// end of main would not be reached.
[[noreturn]] void Die(const std::string& what) {
  testkit::Dovecot::StopShared();
  benchkit::Die(what);
}

// Scans for the VmRSS line, which the kernel gives in kB; atoll skips the blanks after the
// six-character label and stops at the unit. Returns 0 if the file or the line is missing.
int64_t RssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// Samples the resident size while it lives; peak() is the highest seen.
class RssWatch {
 public:
  RssWatch() : base_(RssKiB()), peak_(base_), t_([this] {
      while (!stop_) {
        int64_t r = RssKiB();
        // A plain compare and store is enough, since only this thread writes peak_ once it runs.
        if (r > peak_) peak_ = r;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  ~RssWatch() {
    stop_ = true;
    t_.join();
  }
  // Never negative, since peak_ starts at base_ and only rises: a base of 20480 KiB and a peak of
  // 26624 KiB give 6.0.
  double GrowthMiB() const { return static_cast<double>(peak_ - base_) / 1024.0; }

 private:
  int64_t base_;
  std::atomic<int64_t> peak_;
  std::atomic<bool> stop_{false};
  // Must stay the last member: members are initialised in declaration order, and the thread reads
  // base_, peak_ and stop_ as soon as it starts.
  std::thread t_;
};

struct Setup {
  Config cfg;
  std::string dir;
  int messages = 0;
  uint64_t bytes = 0;
};

// Forty lines of a little over 70 bytes make just under 3 KB. The number i makes each message
// different, and the senders repeat after 17.
std::string SmallMessage(int i) {
  std::string body;
  for (int l = 0; l < 40; ++l) body += Sprintf("Zeile %d der Nachricht %d mit etwas Text, damit sie wie Post aussieht.\r\n", l, i);
  return Sprintf("From: a%d@example.com\r\nTo: b@example.com\r\nSubject: Nachricht %d\r\n\r\n", i % 17, i) + body;
}

Setup& TheSetup() {
  static Setup s = [] {
    Setup st;
    std::string why;
    auto* dc = testkit::Dovecot::Shared(&why);
    if (dc == nullptr) Die(why);
    auto user = dc->NewUser();
    if (!user) Die(user.error().message());
    st.dir = benchkit::TempRoot("email-bench");
    st.cfg.Host = "127.0.0.1";
    st.cfg.Port = dc->imaps_port();
    st.cfg.Username = user->name;
    st.cfg.Password = user->password;
    st.cfg.ca_file = dc->pki().ca_cert_file;

    // Seeded through IMAP APPEND from files, one session for all.
    int n = EnvInt("CORVID_BENCH_MESSAGES", 5000);
    int big_mib = EnvInt("CORVID_BENCH_BIG_MIB", 50);
    std::string seed = st.dir + "/seed";
    if (!sys::MkdirAll(seed, 0700)) Die("mkdir");
    std::vector<AppendItem> items;
    for (int i = 0; i < n; ++i) {
      std::string path = Sprintf("%s/%d.eml", seed, i);
      std::string msg = SmallMessage(i);
      if (!sys::WriteFile(path, msg)) Die("write " + path);
      st.bytes += msg.size();
      items.push_back({i % 2 == 0 ? "INBOX" : "Archiv/2024", path});
      // The large message follows small message n / 2, so it lies amid the others; with n = 0 the
      // loop does not run and there is none.
      if (i == n / 2 && big_mib > 0) {
        std::string big = seed + "/big.eml";
        auto f = sys::File::Create(big, 0600);
        if (!f) Die(f.error().message());
        std::string head = "From: big@example.com\r\nSubject: gross\r\n\r\n";
        if (!f->Write(head)) Die("write");
        // 998 characters plus CRLF is the longest line the mail format allows, so each write adds
        // 1000 bytes. For 50 MiB the loop ends at 52,429,041 bytes, less than one line over.
        std::string line(998, 'x');
        line += "\r\n";
        uint64_t size = head.size();
        while (size < static_cast<uint64_t>(big_mib) << 20) {
          if (!f->Write(line)) Die("write");
          size += line.size();
        }
        if (!f->Close()) Die("close");
        st.bytes += size;
        items.push_back({"INBOX", big});
      }
    }
    st.messages = static_cast<int>(items.size());
    auto up = AppendFiles(Context::Background(), items, nullptr, st.cfg);
    if (up.Err) Die("seeding: " + up.Err->message());
    (void)sys::RemoveAll(seed);
    return st;
  }();
  return s;
}

void BM_ExportMailbox(benchmark::State& state) {
  Setup& s = TheSetup();
  double growth = 0;
  for (auto _ : state) {
    std::string root = s.dir + "/export";
    // A new watch per iteration takes its base just before the export; the growth is read before
    // the tree is removed.
    RssWatch watch;
    auto r = Backup(Context::Background(), root, nullptr, s.cfg);
    // Keeps the worst iteration, as later ones may start from a higher base if the process holds
    // on to memory.
    growth = std::max(growth, watch.GrowthMiB());
    if (!r) Die(r.error().message());
    state.PauseTiming();
    (void)sys::RemoveAll(root);
    state.ResumeTiming();
  }
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(s.messages) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(s.bytes) * static_cast<int64_t>(state.iterations()));
  state.counters["rss_growth_MiB"] = growth;
}
// Wall time, because the export also waits for the server, whose work is not in this process's CPU
// time; the rates use it too.
BENCHMARK(BM_ExportMailbox)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace corvid::email

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& s = corvid::email::TheSetup();
  (void)corvid::sys::RemoveAll(s.dir);
  corvid::testkit::Dovecot::StopShared();
  return 0;
}
