// A home that the built console runs over, with real restic, and what the
// tests of the console's end look at: its rows, the restic processes left
// on a repository, the "error:" lines it wrote.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "history/history.h"
#include "scheduler/scheduler.h"
#include "sys/files.h"
#include "testing/clikit/run.h"
#include "testing/enginekit/enginekit.h"

namespace corvid::testkit {

// The shared repository as its vault, items that back up a small folder,
// and the history as the console leaves it.
class ConsoleHome {
 public:
  ConsoleHome() : cli_(sys::DirName(home_.paths().ConfigFile)) {
    vault_ = home_.SharedVault();
    home_.Put(vault_);
    src_ = home_.Join("quelle");
    WriteTree(src_, 3, 100);
  }

  CliProgram& cli() { return cli_; }
  EngineHome& home() { return home_; }
  std::string Join(const std::string& name) { return home_.Join(name); }
  history::Store& hist() { return home_.hist(); }

  // A new item on the home's vault, or on `vault` (its sources: the home's
  // small tree unless others are named).
  std::string Item(const std::string& name, const std::vector<std::string>& sources = {},
                   const std::optional<Uuid>& vault = std::nullopt) {
    const std::vector<std::string> from = sources.empty() ? std::vector<std::string>{src_} : sources;
    model::ProtectedItem it = EngineHome::FilesItem(name, from, vault.value_or(vault_.ID));
    home_.Put(it);
    items_[it.ID.String()] = it;
    return it.ID.String();
  }
  // The item's schedule was due an hour ago while no scheduler ran: `run`
  // submits its backup as it starts, and moves the schedule on.
  void Overdue(const std::string& item) {
    model::ProtectedItem& it = items_.at(item);
    if (it.Schedules.empty()) {
      it.Schedules.push_back(model::Schedule{.ID = Uuid::NewRandom(),
                                             .Kind = "cron",
                                             .At = "",
                                             .Weekday = 0,
                                             .Cron = "0 3 * * *",
                                             .Enabled = true,
                                             .RunMissed = true});
      home_.Put(it);
    }
    const std::string due = std::to_string(Time::Now().Unix() - 3600);
    MustOk(hist().KVSet(scheduler::NextRunKey(it.Schedules[0].ID), due), "next run");
  }

  // The item's rows, newest first.
  std::vector<model::JobRecord> Rows(const std::string& item) {
    auto rows = hist().List(history::Filter{.ItemID = item, .Limit = 1000});
    return rows ? *rows : std::vector<model::JobRecord>{};
  }
  // Reads the item's rows until they satisfy done or limit passed; whether
  // they do.
  bool WaitRows(const std::string& item, const std::function<bool(const std::vector<model::JobRecord>&)>& done,
                std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(Rows(item))) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  EngineHome home_;
  CliProgram cli_;
  model::Vault vault_;
  std::string src_;
  std::map<std::string, model::ProtectedItem> items_;
};

inline bool AnyWithStatus(const std::vector<model::JobRecord>& rows, const std::string& status) {
  return std::any_of(rows.begin(), rows.end(), [&](const model::JobRecord& r) { return r.Status == status; });
}

// The lines of text that start with "error:".
inline std::vector<std::string> ErrorLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : base::Split(text, "\n")) {
    if (line.rfind("error:", 0) == 0) out.push_back(line);
  }
  return out;
}

// The processes that run restic on the repository at location (restic
// gets its repository through its environment).
inline std::vector<pid_t> ResticOn(const std::string& location) {
  std::vector<pid_t> pids;
  auto entries = sys::ReadDir("/proc");
  if (!entries) return pids;
  const std::string want = "RESTIC_REPOSITORY=" + location;
  for (const auto& e : *entries) {
    if (e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto env = sys::ReadFile("/proc/" + e.name + "/environ");
    if (!env) continue;
    for (const std::string& entry : base::Split(*env, std::string_view("\0", 1))) {
      if (entry == want) {
        pids.push_back(static_cast<pid_t>(std::stol(e.name)));
        break;
      }
    }
  }
  return pids;
}

}  // namespace corvid::testkit
