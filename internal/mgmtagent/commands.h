// The remote commands of the management server: one table from each of the
// 54 kinds to the payload it reads, the time limit of its call, the
// operation it runs and the result it answers. Almost every kind is one
// operation of the API; a few read host facts (Proxmox VE lists, directory
// browsing, Hyper-V and Exchange) or act on the agent itself (settings,
// unenrolment, self-update, diagnostics).
//
// Commands of one heartbeat reply run strictly in order on the client's
// thread, and their results go out with the next heartbeat. Only the
// background kinds (maintenance, verify, snapshot deletion) answer at once
// and go on in a thread of their own.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "browse/browse.h"
#include "exchange/exchange.h"
#include "hyperv/hyperv.h"
#include "mgmt/wire.h"
#include "pve/pve.h"

namespace corvid::mgmtagent {

// Threads of commands that outlive their cycle. Every one is joined: the
// finished ones as new ones start, the rest by Wait or Stop.
class BackgroundTasks {
 public:
  BackgroundTasks();
  ~BackgroundTasks();  // Stop
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs fn on a thread of its own with a context that ends on Stop or
  // when also ends. False, and nothing runs, once stopped.
  bool Go(std::function<void(const Context&)> fn, const Context& also = Context::Background());
  // Waits for every task without cancelling it.
  void Wait();
  // Cancels every task and waits for it; later Go calls run nothing.
  void Stop();
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> take(bool all);

  mutable std::mutex mu_;
  CancellableContext root_;
  bool stopped_ = false;
  std::list<Task> tasks_;
};

// What the table reaches outside the API; each unset entry takes this
// host's own.
struct CommandDeps {
  // Changes the settings in one step; unset: GetSettings, the change,
  // SaveSettings.
  std::function<Result<void>(const std::function<Result<void>(model::Settings&)>&)> update_settings{};
  // Installs the current release and schedules the restart; unset: the
  // self-update with the management settings that GetSettings shows.
  std::function<Result<void>(const Context&)> self_update{};
  std::function<Result<std::vector<pve::Guest>>(const Context&)> pve_guests{};
  std::function<Result<std::vector<pve::Storage>>(const Context&)> pve_storages{};
  std::function<Result<std::vector<pve::Archive>>(const Context&, std::string_view storage)> pve_backups{};
  std::function<Result<std::vector<hyperv::VM>>(const Context&)> hyperv_vms{};
  std::function<Result<std::vector<exchange::Mailbox>>(const Context&)> exchange_mailboxes{};
  std::function<Result<std::vector<browse::FsEntry>>(std::string_view dir)> list_dir{};
  // The home folder that browsing starts from; unset: $HOME.
  std::function<std::string()> home{};
};

// The client a cycle's commands came from.
struct ResultLink {
  // Ends when the client stops; every call of its commands ends with it.
  Context ctx = Context::Background();
};

class CommandTable {
 public:
  explicit CommandTable(api::API& api, CommandDeps deps = {});
  ~CommandTable();  // Stop
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // One result per command, in order.
  std::vector<mgmt::CommandResult> executeCommands(const std::vector<mgmt::Command>& cmds,
                                                   const ResultLink& link = {});
  // The result JSON of one command (nullopt: it answers none); long kinds
  // run to their end here.
  Result<std::optional<std::string>> runCommand(const mgmt::Command& cmd, const Context& ctx = Context::Background());

  // Waits for every command still running in the background.
  void Wait() { tasks_.Wait(); }
  // Cancels every command still running in the background and waits for it.
  void Stop() { tasks_.Stop(); }

  // The kinds of the table, in table order.
  static std::vector<std::string_view> Kinds();

 // What one kind did (defined with the table).
  struct Outcome;

 private:
  Result<Outcome> dispatch(const mgmt::Command& cmd, const Context& ctx);

  api::API& api_;
  CommandDeps deps_;
  BackgroundTasks tasks_;
};

// Decodes an id payload (an object whose values are all strings) and parses
// the UUID under key.
Result<Uuid> uuidField(std::string_view payload, std::string_view key);

}  // namespace corvid::mgmtagent
