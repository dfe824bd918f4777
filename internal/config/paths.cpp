/*
 * Turns environment variables into the process's paths and creates the directories behind them.
 * Resolve picks a layout, PathsAt or DefaultPaths, and both end in Finish, which derives the log
 * and cache paths from the data directory. No state is kept here between calls.
 */
#include "config/paths.h"

#include "sys/files.h"
#include "sys/process.h"

namespace corvid::config {
namespace {

constexpr std::string_view kAppDir = "kestrel";
constexpr std::string_view kConfigName = "config.json";

// An environment variable, with an empty value counting as unset.
std::string Env(const char* name) { return sys::Getenv(name).value_or(""); }

Result<std::string> HomeDir() {
  std::string home = Env("HOME");
  if (home.empty()) return Unexpected(Error("$HOME is not defined"));
  return home;
}

// With HOME=/home/u, a relative XDG_CONFIG_HOME=conf is skipped and the result is /home/u/.config.
Result<std::string> UserConfigDir() {
  std::string dir = Env("XDG_CONFIG_HOME");
  if (!dir.empty() && dir.front() == '/') return dir;
  std::string home = Env("HOME");
  if (home.empty()) return Unexpected(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return home + "/.config";
}

Result<std::string> DataRoot() {
  std::string dir = Env("XDG_DATA_HOME");
  if (!dir.empty()) return dir;  // used as given, even when relative
  CORVID_ASSIGN_OR_RETURN(std::string home, HomeDir());
  return sys::JoinPath(home, ".local", "share");
}

Result<Paths> Finish(std::string config_file, std::string data_dir) {
  Paths p;
  p.ConfigFile = std::move(config_file);
  p.DataDir = std::move(data_dir);
  p.LogDir = sys::JoinPath(p.DataDir, "logs");
  p.ResticCache = sys::JoinPath(p.DataDir, "restic-cache");
  // Under PathsAt the first two entries name the same directory, so creating one that exists must
  // succeed. The first failure ends the loop, and directories already made stay.
  for (const std::string& dir : {sys::DirName(p.ConfigFile), p.DataDir, p.LogDir, p.ResticCache}) {
    CORVID_TRY(sys::MkdirAll(dir, 0700));
  }
  return p;
}

}  // namespace

Result<Paths> Resolve() {
  std::string home = Env("KESTREL_HOME");
  if (!home.empty()) return PathsAt(home);
  return DefaultPaths();
}

Result<Paths> PathsAt(std::string_view home) {
  return Finish(sys::JoinPath(home, kConfigName), std::string(home));
}

// Both roots are resolved before Finish runs, so a missing $HOME fails before a directory is
// created.
Result<Paths> DefaultPaths() {
  CORVID_ASSIGN_OR_RETURN(std::string config_dir, UserConfigDir());
  CORVID_ASSIGN_OR_RETURN(std::string data_root, DataRoot());
  return Finish(sys::JoinPath(config_dir, kAppDir, kConfigName), sys::JoinPath(data_root, kAppDir));
}

}  // namespace corvid::config
