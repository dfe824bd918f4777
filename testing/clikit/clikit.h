// A console over a throwaway home for the command tests: the stores, an
// engine printing to captured standard output (through the console's bus
// when one is given) and the service, as corvid-cli opens them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/service.h"
#include "base/context.h"
#include "base/io.h"
#include "cli/cli.h"
#include "testing/enginekit/enginekit.h"

namespace corvid::testkit {

class CliHome {
 public:
  // bus: the engine's bus (the console printer in the real tool); none:
  // the home's recording bus.
  // The engine's live volumes and journal in o also serve the commands.
  explicit CliHome(std::shared_ptr<model::Bus> bus = nullptr, engine::Options o = {})
      : volumes_(o.volumes), journal_(o.journal) {
    if (bus) home_.sink = std::move(bus);
    home_.Start(std::move(o));
    svc_ = api::Service::New(home_.cfg(), home_.secrets(), home_.hist(), home_.engine());
  }
  ~CliHome() {
    svc_.reset();
  }

  EngineHome& home() { return home_; }
  api::Service& svc() { return *svc_; }
  std::string out() const { return out_.str(); }
  // The console commands write to (and ask secrets through).
  cli::Console& console() { return con_; }
  std::string err() const { return err_.str(); }

  // What the commands get as their clock, their waits and the scheduler's
  // timers (unset: the real ones).
  std::function<Time()> now;
  std::function<Result<void>(const Context&, Clock::duration)> sleep;
  std::shared_ptr<scheduler::Timers> timers;

  // The environment a command receives; words as after the command word.
  cli::Env Env(const Context& ctx = Context::Background()) {
    return cli::Env{.ctx = ctx,
                    .con = con_,
                    .paths = home_.paths(),
                    .cfg = home_.cfg(),
                    .sec = home_.secrets(),
                    .hist = home_.hist(),
                    .eng = home_.engine(),
                    .svc = *svc_,
                    .now = now,
                    .sleep = sleep,
                    .timers = timers,
                    .volumes = volumes_,
                    .journal = journal_};
  }

  // Runs the table's command `name` with its words; the word-count rule is
  // the dispatcher's and not applied here.
  Result<void> Run(const std::string& name, const cli::Words& words, const Context& ctx = Context::Background()) {
    for (const auto& c : cli::Commands()) {
      if (c.name != name) continue;
      cli::Env env = Env(ctx);
      return c.run(env, words);
    }
    return Unexpected(Error("no such command: " + name));
  }

 private:
  diskimage::LiveVolumes* volumes_;
  usn::Journal* journal_;
  EngineHome home_;
  StringWriter out_;
  StringWriter err_;
  cli::Console con_{.out = out_, .err = err_, .terminal = false};
  std::unique_ptr<api::Service> svc_;
};

}  // namespace corvid::testkit
