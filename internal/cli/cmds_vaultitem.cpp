// vault and item: create and list vaults and protected items, and show a
// vault's repository password.
#include "base/format.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "json/json.h"
#include "sys/terminal.h"

namespace corvid::cli {

namespace {

// A failed write is not the command's own error: the console's rule for
// its output decides the end (see Main).
void print(Env& env, std::string_view text) { (void)env.con.out.Write(text); }

Result<void> vaultList(Env& env, const Words&) {
  TabWriter tw(env.con.out);
  (void)tw.Row({"ID", "NAME", "TYPE", "INITIALIZED"});
  for (const model::Vault& v : env.svc.ListVaults()) {
    (void)tw.Row({v.ID.String(), v.Name, v.Type, v.Initialized ? "true" : "false"});
  }
  return tw.Flush();
}

Result<void> vaultPassword(Env& env, const Words& words) {
  CORVID_ASSIGN_OR_RETURN(Uuid id, parseID("vault id", words[0]));
  CORVID_ASSIGN_OR_RETURN(std::string password, env.svc.RevealVaultPassword(id));
  print(env, password + "\n");
  return {};
}

// The secret of a "-" password flag, typed or piped. A prompt that reads
// nothing (end of input, an empty line) is an error: an empty secret stored
// in its place would only fail later, far from here.
Result<std::string> askPassword(Env& env, std::string_view flag, const std::string& prompt) {
  std::string secret = env.con.ask_password ? env.con.ask_password(prompt) : sys::PromptPassword(prompt);
  if (base::TrimSpace(secret).empty()) return Unexpected(Errorf("%s -: no password read", flag));
  return secret;
}

// add-local, add-smb and add-nfs share one flag set; each takes the flags
// its type uses.
Result<void> vaultAdd(Env& env, const std::string& sub, const std::string& type, const Words& words) {
  base::FlagSet fs(sub);
  std::string* name = fs.String("name", "", "");
  std::string* path = fs.String("path", "", "");
  std::string* host = fs.String("host", "", "");
  std::string* share = fs.String("share", "", "");
  std::string* exp = fs.String("export", "", "");
  std::string* subdir = fs.String("subdir", "", "");
  std::string* user = fs.String("user", "", "");
  std::string* password = fs.String("password", "", "");
  std::string* domain = fs.String("domain", "", "");
  std::string* mount = fs.String("dev-mount", "", "");
  CORVID_TRY(ParseFlags(env.con, fs, words));

  api::NewVaultRequest req;
  req.Name = *name;
  req.Type = type;
  if (type == "local") {
    req.LocalPath = *path;
  } else if (type == "smb") {
    req.SMBHost = *host;
    req.SMBShare = *share;
    req.SMBSubdir = *subdir;
    req.SMBUsername = *user;
    // "-" keeps the password out of the command line and the shell history.
    if (*password == "-") {
      CORVID_ASSIGN_OR_RETURN(req.SMBPassword, askPassword(env, "--password", "SMB-Passwort: "));
    } else {
      req.SMBPassword = *password;
    }
    req.SMBDomain = *domain;
    req.DevMountPath = *mount;
  } else {
    req.NFSHost = *host;
    req.NFSExport = *exp;
    req.NFSSubdir = *subdir;
    req.DevMountPath = *mount;
  }
  if (auto r = env.svc.TestVault(env.ctx, req); !r) return Unexpected(Errorf("vault test failed: %w", r.error()));
  CORVID_ASSIGN_OR_RETURN(api::CreatedVault created, env.svc.CreateVault(env.ctx, req));
  print(env, Sprintf("vault %s created: %s\n", shown(created.vault.Name), created.vault.ID.String()));
  print(env, Sprintf("REPOSITORY PASSWORD (store this safely, without it the data is lost):\n%s\n", created.password));
  return {};
}

Command vaultAddCommand(const std::string& sub, const std::string& type) {
  return Command{.name = sub, .min_words = 0, .max_words = -1, .usage = "", .run = [sub, type](Env& env, const Words& w) {
                   return vaultAdd(env, sub, type, w);
                 }};
}

Result<void> runVault(Env& env, const Words& words) {
  static const std::vector<Command> subcommands = {
      // Words after list are ignored.
      Command{.name = "list", .min_words = 0, .max_words = -1, .usage = "", .run = vaultList},
      Command{.name = "password", .min_words = 1, .max_words = 1, .usage = "", .run = vaultPassword},
      vaultAddCommand("add-local", "local"),
      vaultAddCommand("add-smb", "smb"),
      vaultAddCommand("add-nfs", "nfs"),
  };
  return Dispatch(subcommands, env, words);
}

// One value of --disk: "N" for the whole disk N, "N:i,j" for partitions i
// and j of disk N.
Result<model::DiskSelection> parseDiskSelection(std::string_view value) {
  model::DiskSelection sel;
  const size_t colon = value.find(':');
  CORVID_ASSIGN_OR_RETURN(sel.PhysicalDisk, scanInt(value.substr(0, colon)));
  if (colon == std::string_view::npos) return sel;
  for (const std::string& piece : base::Split(value.substr(colon + 1), ",")) {
    CORVID_ASSIGN_OR_RETURN(int64_t part, scanInt(base::TrimSpace(piece)));
    sel.Partitions.push_back(part);
  }
  return sel;
}

Result<void> itemAdd(Env& env, const Words& words) {
  base::FlagSet fs("item add");
  std::string* name = fs.String("name", "", "");
  std::string* vault = fs.String("vault", "", "");
  std::vector<std::string>* sources = fs.Strings("source", "");
  std::vector<std::string>* excludes = fs.Strings("exclude", "");
  int64_t* keep_last = fs.Int("keep-last", 0, "");
  int64_t* keep_daily = fs.Int("keep-daily", 0, "");
  int64_t* keep_weekly = fs.Int("keep-weekly", 0, "");
  int64_t* keep_monthly = fs.Int("keep-monthly", 0, "");
  std::vector<std::string>* crons = fs.Strings("cron", "");
  bool* whole_disk = fs.Bool("whole-disk", false, "Bare-Metal: ganze physische Platte sichern");
  int64_t* physical_disk = fs.Int("physical-disk", 0, "Plattennummer für --whole-disk");
  std::vector<model::DiskSelection> disks;
  fs.Func("disk", "Bare-Metal: Plattennummer, ganze Platte 'N' oder Partitionen 'N:i,j' (wiederholbar)",
          [&disks](std::string_view v) -> Result<void> {
            CORVID_ASSIGN_OR_RETURN(model::DiskSelection sel, parseDiskSelection(v));
            disks.push_back(std::move(sel));
            return {};
          });
  CORVID_TRY(ParseFlags(env.con, fs, words));

  auto vault_id = Uuid::Parse(*vault);
  if (!vault_id) return Unexpected(Errorf("--vault: %w", vault_id.error()));

  model::ProtectedItem item;
  item.Enabled = true;
  item.Name = *name;
  // A flag never given stays a null list, as an item made elsewhere would.
  if (fs.Given("source")) item.Sources.assign(sources->begin(), sources->end());
  if (fs.Given("exclude")) item.Excludes.assign(excludes->begin(), excludes->end());
  item.VaultID = *vault_id;
  for (const std::string& expr : *crons) {
    item.Schedules.push_back(model::Schedule{.ID = Uuid(), .Kind = "cron", .At = "", .Weekday = 0, .Cron = expr,
                                             .Enabled = true, .RunMissed = false});
  }
  item.Retention.KeepLast = *keep_last;
  item.Retention.KeepDaily = *keep_daily;
  item.Retention.KeepWeekly = *keep_weekly;
  item.Retention.KeepMonthly = *keep_monthly;
  if (!disks.empty()) {
    item.BackupType = "diskimage";
    item.DiskImage.emplace();
    item.DiskImage->Disks = disks;
  } else if (*whole_disk) {
    item.BackupType = "diskimage";
    item.DiskImage.emplace();
    item.DiskImage->WholeDisk = true;
    item.DiskImage->PhysicalDisk = *physical_disk;
  }
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem saved, env.svc.SaveItem(item));
  print(env, Sprintf("item %s created: %s\n", shown(saved.Name), saved.ID.String()));
  return {};
}

Result<void> itemList(Env& env, const Words&) {
  // Names and paths from outside may hold DEL and C1 controls, which a
  // terminal acts on: escaped here as every table shows them escaped (the
  // configuration file keeps their bytes).
  print(env, json::EscapeDelAndC1(EncodeJsonIndent(env.svc.ListItems())) + "\n");
  return {};
}

Result<void> runItem(Env& env, const Words& words) {
  static const std::vector<Command> subcommands = {
      Command{.name = "add", .min_words = 0, .max_words = -1, .usage = "", .run = itemAdd},
      // Words after list are ignored.
      Command{.name = "list", .min_words = 0, .max_words = -1, .usage = "", .run = itemList},
  };
  return Dispatch(subcommands, env, words);
}

}  // namespace

std::vector<Command> VaultItemCommands() {
  return {
      Command{.name = "vault", .min_words = 1, .max_words = -1, .usage = "", .run = runVault},
      Command{.name = "item", .min_words = 1, .max_words = -1, .usage = "", .run = runItem},
  };
}

}  // namespace corvid::cli
