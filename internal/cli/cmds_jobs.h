// Pieces shared by the files of the job commands (backup, snapshots,
// restores, history, queue).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/flags.h"
#include "base/time.h"
#include "cli/cli.h"

namespace corvid::cli::jobs {

// Console output. A failed write is not the command's own error: the
// console's rule for its output decides the end (see Main).
inline void Print(Env& env, std::string_view text) { (void)env.con.out.Write(text); }

// The clock of the command (the system's when the environment has none).
inline Time Now(const Env& env) { return env.now ? env.now() : Time::Now(); }
// A wait of the command that ends early with the context.
inline Result<void> Sleep(Env& env, Clock::duration d) {
  return env.sleep ? env.sleep(env.ctx, d) : env.ctx.Sleep(d);
}

// A number read as a formatted decimal scan reads it: leading white space
// skipped, an optional sign, the leading digits; anything after them is
// ignored. A word without a number (or out of range) gives 0.
int64_t ScanInt(std::string_view word);

// The queue and scheduler commands (cmds_queue.cpp).
Result<void> RunScheduler(Env& env, const Words& words);
Result<void> Submit(Env& env, const Words& words);
Result<void> PbsCancel(Env& env, const Words& words);

}  // namespace corvid::cli::jobs
