// vault and item against real restic repositories: what is created, stored
// and printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "config/store.h"
#include "json/json.h"
#include "secrets/secrets.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/clikit/clikit.h"
#include "testing/clikit/run.h"
#include "testing/memlimit.h"
#include "testing/restic_support.h"

namespace corvid::cli {
namespace {

using testkit::CliProgram;
using testkit::CliResult;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

struct Created {
  std::string id;
  std::string password;
};

// The two creation lines; their id and password.
Created ParseCreated(const std::string& name, const CliResult& r) {
  static const std::regex re(
      "vault (.*) created: ([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\n"
      "REPOSITORY PASSWORD \\(store this safely, without it the data is lost\\):\n"
      "([A-Za-z0-9_-]{43})\n");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(r.out, m, re)) << r.out << r.err;
  if (m.empty()) return {};
  EXPECT_EQ(m[1].str(), name);
  return Created{m[2].str(), m[3].str()};
}

// The repository behind a vault opens with the printed password.
void ExpectRepository(const std::string& location, const std::string& password) {
  const std::string restic = testkit::RealResticPath();
  std::vector<std::string> env = sys::Environ();
  env.push_back("RESTIC_PASSWORD=" + password);
  auto r = sys::RunCapture(Context::Background(),
                           sys::Command{.path = restic, .args = {"-r", location, "--no-cache", "cat", "config"}, .env = env});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.ok()) << location << ": " << r->err;
  EXPECT_NE(r->out.find("\"chunker_polynomial\""), std::string::npos) << r->out;
}

class VaultProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (testkit::RealResticPath().empty()) GTEST_SKIP() << "restic missing";
  }
  CliProgram cli_;
  testkit::TempDir dir_{"corvid-cli-vaults-"};
};

TEST_F(VaultProgram, CreateListAndRevealAsTheOperatorSeesThem) {
  ASSERT_TRUE(sys::MkdirAll(dir_ / "local", 0700));
  // A host given to add-local is not looked at.
  const CliResult local =
      cli_.Exec({"vault", "add-local", "--name", "lokal-eins", "--host", "ignored", "--path", dir_ / "local"});
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.err, "");
  const Created l = ParseCreated("lokal-eins", local);
  ExpectRepository(dir_ / ("local/repos/" + l.id), l.password);

  // The SMB password comes from standard input, not from the command line.
  ASSERT_TRUE(sys::MkdirAll(dir_ / "mnt", 0700));
  const CliResult smb = cli_.Exec({"vault", "add-smb", "--name", "nas", "--host", "fileserver", "--share", "backup",
                                   "--user", "op", "--password", "-", "--subdir", "corvid", "--dev-mount", dir_ / "mnt"},
                                  "smb-geheim rest\n");
  ASSERT_EQ(smb.status, 0) << smb.err;
  EXPECT_EQ(smb.err, "SMB-Passwort: ");
  const Created s = ParseCreated("nas", smb);
  EXPECT_TRUE(sys::PathExists(dir_ / ("mnt/corvid/repos/" + s.id + "/config")));

  ASSERT_TRUE(sys::MkdirAll(dir_ / "nfs", 0700));
  const CliResult nfs2 = cli_.Exec(
      {"vault", "add-nfs", "-name=export", "-host", "nas", "--export", "/volume1/backup", "--dev-mount", dir_ / "nfs"});
  ASSERT_EQ(nfs2.status, 0) << nfs2.err;
  const Created n = ParseCreated("export", nfs2);
  EXPECT_TRUE(sys::PathExists(dir_ / ("nfs/repos/" + n.id + "/config")));

  const CliResult list = cli_.Exec({"vault", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.out,
            "ID                                    NAME        TYPE   INITIALIZED\n" +  //
                l.id + "  lokal-eins  local  true\n" +                                  //
                s.id + "  nas         smb    true\n" +                                  //
                n.id + "  export      nfs    true\n");

  const CliResult pw = cli_.Exec({"vault", "password", s.id});
  EXPECT_EQ(pw.status, 0);
  EXPECT_EQ(pw.out, s.password + "\n");

  // What was stored: the SMB password sealed, as typed (its first word).
  auto paths = config::PathsAt(cli_.home().path());
  ASSERT_TRUE(paths);
  auto sec = secrets::New(paths->DataDir);
  ASSERT_TRUE(sec);
  auto cfg = config::Store::Load(*paths, *sec);
  ASSERT_TRUE(cfg);
  auto stored = (*cfg)->VaultByID(*Uuid::Parse(s.id));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->SMB);
  EXPECT_EQ(stored->SMB->Host, "fileserver");
  EXPECT_EQ(stored->SMB->Username, "op");
  auto clear = (*sec)->Open(stored->SMB->PasswordSealed);
  ASSERT_TRUE(clear);
  EXPECT_EQ(*clear, "smb-geheim");
  auto stored_local = (*cfg)->VaultByID(*Uuid::Parse(l.id));
  ASSERT_TRUE(stored_local);
  EXPECT_EQ(stored_local->Type, "local");
  EXPECT_FALSE(stored_local->SMB);
}

TEST_F(VaultProgram, FailuresCreateNothing) {
  struct Case {
    Words args;
    std::string err_prefix;
  };
  ASSERT_TRUE(sys::WriteFile(dir_ / "file", "not a folder"));
  const Case cases[] = {
      // The vault test runs first; a refused vault leaves no trace.
      {{"vault", "add-local", "--name", "x", "--path", dir_ / "file/sub"}, "error: vault test failed: "},
      // Without a name the service decides (and refuses).
      {{"vault", "add-nfs", "--host", "nas", "--export", "/e", "--dev-mount", dir_.path()}, "error: "},
      {{"vault", "add-smb", "--name", "x", "--host", "h"}, "error: vault test failed: "},
      // A path that the configuration file could keep only changed (a
      // Latin-1 name) is refused before a repository is set up there.
      {{"vault", "add-local", "--name", "x", "--path", dir_ / "v\xff"},
       "error: vault test failed: localPath \"" + dir_.path() + "/v\\xff\" is not UTF-8 (its byte "},
      {{"vault", "password", "not-a-uuid"}, "error: "},
      {{"vault", "password", "11111111-2222-4333-8444-555555555555"}, "error: "},
  };
  for (const Case& c : cases) {
    const CliResult r = cli_.Exec(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
  EXPECT_EQ(cli_.Exec({"vault", "list"}).out, "ID  NAME  TYPE  INITIALIZED\n");
  EXPECT_FALSE(sys::PathExists(dir_ / "file/sub"));
  EXPECT_FALSE(sys::PathExists(dir_ / "v\xff"));
}

// --password - that reads nothing (end of input, or an empty line) is an
// error: no vault is tested, created or stored with an empty password.
TEST_F(VaultProgram, SmbPasswordPromptThatReadsNothingStoresNothing) {
  ASSERT_TRUE(sys::MkdirAll(dir_ / "mnt", 0700));
  const Words args = {"vault", "add-smb", "--name", "nas", "--host", "fileserver", "--share", "backup",
                      "--password",  "-",       "--dev-mount", dir_ / "mnt"};
  for (const std::string input : {"", "\n", "   \n"}) {
    SCOPED_TRACE(testing::PrintToString(input));
    const CliResult r = cli_.Exec(args, input);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "SMB-Passwort: error: --password -: no password read\n");
  }
  EXPECT_EQ(cli_.Exec({"vault", "list"}).out, "ID  NAME  TYPE  INITIALIZED\n");
  EXPECT_FALSE(sys::PathExists(dir_ / "mnt/repos"));
}

// The same on a terminal: Enter on the prompt, without a password.
TEST_F(VaultProgram, SmbPasswordPromptOnATerminalThatReadsNothingStoresNothing) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux missing";
  ASSERT_TRUE(sys::MkdirAll(dir_ / "mnt", 0700));
  const std::string sock = "corvid-cli-" + std::to_string(::getpid());
  auto tmux = [&](std::vector<std::string> args, const Context& ctx = Context::Background()) {
    args.insert(args.begin(), {"-L", sock});
    return sys::RunCapture(ctx, sys::Command{.path = "/usr/bin/tmux", .args = std::move(args)});
  };
  // The pane's shell records the status and then wakes the test; the pane
  // stays (and with it the tmux server and the signal) until the test ends.
  const std::string status_file = dir_ / "status";
  const std::string cmd = "KESTREL_HOME='" + cli_.home().path() + "' '" + CliProgram::Path() +
                          "' vault add-smb --name nas --host fileserver --share backup --password - --dev-mount '" +
                          dir_ / "mnt" + "'; echo $? > '" + status_file + "'; tmux -L " + sock +
                          " wait-for -S done; exec sleep 600";
  auto started = tmux({"new-session", "-d", "-x", "120", "-y", "20", cmd});
  ASSERT_TRUE(started && started->status.ok()) << (started ? started->err : started.error().message());
  struct Kill {
    std::function<void()> f;
    ~Kill() { f(); }
  } kill{[&] { (void)tmux({"kill-server"}); }};
  auto pane = tmux({"display-message", "-p", "#{pane_tty}"});
  ASSERT_TRUE(pane && pane->status.ok());
  const std::string tty(base::TrimSpace(pane->out));
  // The prompt has turned echo off once it reads: keys sent earlier would
  // be flushed with the terminal's pending input.
  const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << tty;
  bool reading = false;
  for (int i = 0; i < 3000 && !reading; ++i) {
    termios t{};
    reading = ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) == 0;
    if (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  ASSERT_TRUE(reading) << "no password prompt on " << tty;
  ASSERT_TRUE(tmux({"send-keys", "Enter"}));
  auto limit = WithTimeout(Context::Background(), std::chrono::seconds(60));
  ScopedCancel stop(limit.cancel);
  auto waited = tmux({"wait-for", "done"}, limit.ctx);
  ASSERT_TRUE(waited && waited->status.ok()) << "the command did not end";
  EXPECT_EQ(sys::ReadFile(status_file).value_or(""), "1\n");
  EXPECT_EQ(cli_.Exec({"vault", "list"}).out, "ID  NAME  TYPE  INITIALIZED\n");
  EXPECT_FALSE(sys::PathExists(dir_ / "mnt/repos"));
}

// Names from the operator or the management server may hold line feeds and
// terminal escapes: each vault stays one row, the controls shown escaped.
TEST_F(VaultProgram, ControlCharactersInVaultNamesAreShownEscaped) {
  testkit::CliHome cli;
  api::NewVaultRequest direct;
  direct.Name = "V\nFAKE-ROW\x1b[31m";
  direct.Type = "local";
  direct.LocalPath = dir_ / "a";
  ASSERT_TRUE(sys::MkdirAll(direct.LocalPath, 0700));
  auto a = cli.svc().CreateVault(Context::Background(), direct);
  ASSERT_TRUE(a) << a.error().message();
  // As a remote create_vault command's payload decodes.
  api::NewVaultRequest remote;
  ASSERT_TRUE(sys::MkdirAll(dir_ / "b", 0700));
  ASSERT_TRUE(DecodeJson(R"({"name":"Fern\r\u0007\u009b2J\tX","type":"local","localPath":")" + dir_ / "b" + "\"}",
                         remote));
  auto b = cli.svc().CreateVault(Context::Background(), remote);
  ASSERT_TRUE(b) << b.error().message();

  ASSERT_TRUE(cli.Run("vault", {"list"}));
  auto cell = [](const std::string& text, size_t width) { return text + std::string(width - text.size(), ' '); };
  const std::string shown_a = "V\\nFAKE-ROW\\x1b[31m", shown_b = "Fern\\r\\x07\\u009b2J\\tX";
  EXPECT_EQ(cli.out(), cell("ID", 38) + cell("NAME", 23) + "TYPE   INITIALIZED\n" +         //
                           a->vault.ID.String() + "  " + cell(shown_a, 23) + "local  true\n" +  //
                           b->vault.ID.String() + "  " + cell(shown_b, 23) + "local  true\n");
}

// A long name (120 characters) is shown whole everywhere: in the creation
// lines, the item's JSON and the `vault list` table, whose column it lines
// up.
TEST_F(VaultProgram, ALongNameIsShownWholeInTheTableAndWhereShownAlone) {
  testkit::CliHome cli;
  const std::string name = std::string(110, 'a') + "ÄÖÜäöüßéèê";  // 120 characters
  ASSERT_TRUE(sys::MkdirAll(dir_ / "wide", 0700));
  ASSERT_TRUE(cli.Run("vault", {"add-local", "--name", name, "--path", dir_ / "wide"}));
  EXPECT_EQ(cli.out().rfind("vault " + name + " created: ", 0), 0u) << cli.out();
  const model::Vault v = cli.svc().ListVaults().at(0);
  ASSERT_TRUE(cli.Run("item", {"add", "--name", name, "--vault", v.ID.String(), "--source", "/srv"}));
  EXPECT_NE(cli.out().find("item " + name + " created: "), std::string::npos) << cli.out();
  ASSERT_TRUE(cli.Run("item", {"list"}));
  EXPECT_NE(cli.out().find("\"name\": \"" + name + "\""), std::string::npos) << cli.out();

  testkit::CliHome lister;  // a console of its own: only the table
  lister.home().Put(v);
  model::Vault other = v;
  other.ID = Uuid::NewRandom();
  other.Name = "NAS";
  lister.home().Put(other);
  ASSERT_TRUE(lister.Run("vault", {"list"}));
  EXPECT_EQ(lister.out(), "ID" + std::string(36, ' ') + "NAME" + std::string(118, ' ') + "TYPE   INITIALIZED\n" +
                              v.ID.String() + "  " + name + "  local  true\n" +  //
                              other.ID.String() + "  NAS" + std::string(119, ' ') + "local  true\n");
}

TEST_F(VaultProgram, ItemAddAndListAsJson) {
  const CliResult empty = cli_.Exec({"item", "list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "[]\n");

  ASSERT_TRUE(sys::MkdirAll(dir_ / "v", 0700));
  const Created v = ParseCreated("lokal", cli_.Exec({"vault", "add-local", "--name", "lokal", "--path", dir_ / "v"}));
  const CliResult add = cli_.Exec({"item", "add", "--name", "Dokumente", "--vault", v.id, "--source", "/srv/a",
                                   "--source", "/srv/b", "--exclude", "*.tmp", "--keep-last", "3", "--keep-daily=7",
                                   "--cron", "0 3 * * *"});
  ASSERT_EQ(add.status, 0) << add.err;
  static const std::regex created("item Dokumente created: ([0-9a-f-]{36})\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(add.out, m, created)) << add.out;
  const std::string item_id = m[1].str();

  const CliResult list = cli_.Exec({"item", "list"});
  ASSERT_EQ(list.status, 0);
  std::string got = Replace(Replace(list.out, item_id, "<ITEM>"), v.id, "<VAULT>");
  got = std::regex_replace(got, std::regex(R"("id": "[0-9a-f-]{36}")"), R"("id": "<SCHEDULE>")");
  got = std::regex_replace(got, std::regex(R"("createdAt": "[^"]+")"), R"("createdAt": "<TIME>")");
  EXPECT_EQ(got, R"([
  {
    "id": "<ITEM>",
    "name": "Dokumente",
    "sources": [
      "/srv/a",
      "/srv/b"
    ],
    "excludes": [
      "*.tmp"
    ],
    "vaultId": "<VAULT>",
    "schedules": [
      {
        "id": "<SCHEDULE>",
        "kind": "cron",
        "cron": "0 3 * * *",
        "enabled": true,
        "runMissed": false
      }
    ],
    "retention": {
      "keepLast": 3,
      "keepHourly": 0,
      "keepDaily": 7,
      "keepWeekly": 0,
      "keepMonthly": 0,
      "keepYearly": 0
    },
    "useVss": false,
    "enabled": true,
    "createdAt": "<TIME>"
  }
]
)");
}

// Names and sources from the operator or the management server may hold DEL
// and the C1 controls (C2 9B is the 8-bit CSI, which a terminal takes for
// ESC [): item list writes them as \u escapes, as it writes C0 controls, so
// the JSON shows on a terminal as text and reads back to the same values.
// The configuration file keeps their bytes.
TEST(ItemListJson, DelAndC1ControlsAreEscapedAndReadBack) {
  testkit::CliHome cli;
  testkit::TempDir dir("corvid-cli-c1-");
  const model::Vault v = cli.home().LocalVault("v", dir / "v", "pw");
  cli.home().Put(v);
  struct Case {
    std::string text;
    std::string written;  // as it stands between the quotes of the JSON
  };
  const Case cases[] = {
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},
      {"first\xc2\x80", "first\\u0080"},
      {"last\xc2\x9f", "last\\u009f"},
      {"osc\xc2\x9d" "0;title\xc2\x9c", "osc\\u009d0;title\\u009c"},
      {"del\x7f", "del\\u007f"},
      {"esc\x1b[2J", "esc\\u001b[2J"},
      // Their neighbours are plain text and stay as they are.
      {"nbsp\xc2\xa0tilde~", "nbsp\xc2\xa0tilde~"},
      {"\xc3\xa9t\xc3\xa9 \xc4\x80", "\xc3\xa9t\xc3\xa9 \xc4\x80"},
      // Invalid UTF-8 is written as before: a lone 9B byte, and C2 without
      // its second byte.
      {"lone\x9b" "2J", "lone\\ufffd2J"},
      {"cut\xc2", "cut\\ufffd"},
  };
  std::vector<model::ProtectedItem> put;
  for (const Case& c : cases) {
    put.push_back(testkit::EngineHome::FilesItem(c.text, {"/srv/" + c.text}, v.ID));
    cli.home().Put(put.back());
  }

  ASSERT_TRUE(cli.Run("item", {"list"}));
  const std::string out = cli.out();
  // The name and the source line of each item, in order.
  std::vector<std::string> names, sources;
  for (const std::string& line : base::Split(out, "\n")) {
    if (line.rfind("    \"name\": ", 0) == 0) names.push_back(line);
    if (line.rfind("      \"/srv/", 0) == 0) sources.push_back(line);
  }
  ASSERT_EQ(names.size(), std::size(cases));
  ASSERT_EQ(sources.size(), std::size(cases));
  std::vector<model::ProtectedItem> listed;
  ASSERT_TRUE(DecodeJson(out, listed));
  ASSERT_EQ(listed.size(), put.size());
  const std::string file = sys::ReadFile(cli.home().paths().ConfigFile).value_or("");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(base::EscapeControls(c.text));
    EXPECT_EQ(names[i], "    \"name\": \"" + c.written + "\",");
    EXPECT_EQ(sources[i], "      \"/srv/" + c.written + "\"");
    // Read back: the values the configuration file gives.
    model::ProtectedItem stored;
    ASSERT_TRUE(DecodeJson(EncodeJson(put[i]), stored));
    EXPECT_EQ(listed[i].ID, put[i].ID);
    EXPECT_EQ(listed[i].Name, stored.Name);
    EXPECT_EQ(listed[i].Sources, stored.Sources);
    if (c.written.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(listed[i].Name, c.text);
      // The file keeps the bytes as they are.
      EXPECT_NE(file.find("\"name\": " + EncodeJson(c.text) + ","), std::string::npos);
    }
  }
}

// item add's flags against the stored item, without a program start each.
class ItemAdd : public testing::Test {
 protected:
  void SetUp() override {
    vault_ = cli_.home().LocalVault("v", dir_ / "v", "pw");
    cli_.home().Put(vault_);
  }
  Result<void> Add(Words words) {
    words.insert(words.begin(), "add");
    return cli_.Run("item", words);
  }
  std::vector<model::ProtectedItem> Items() { return cli_.home().cfg().Get().Items; }

  testkit::TempDir dir_{"corvid-cli-items-"};
  testkit::CliHome cli_;
  model::Vault vault_;
};

TEST_F(ItemAdd, DiskSelectionsCronsAndRetention) {
  const std::string vid = vault_.ID.String();
  ASSERT_TRUE(Add({"--name", "platten", "--vault", vid, "--disk", "0", "--disk", " 1: 2 ,3x", "--whole-disk",
                   "--physical-disk", "2", "--cron", "0 1 * * *", "--cron", "30 2 * * 1", "--keep-weekly", "4",
                   "--keep-monthly", "6"}));
  ASSERT_TRUE(Add({"--name", "ganz", "--vault", vid, "--whole-disk", "--physical-disk", "2"}));
  ASSERT_TRUE(Add({"--name", "dateien", "--vault", vid, "--source", "/x"}));
  auto items = Items();
  ASSERT_EQ(items.size(), 3u);

  const model::ProtectedItem& disks = items[0];
  EXPECT_EQ(disks.BackupType, "diskimage");
  ASSERT_TRUE(disks.DiskImage);
  // The disk list wins over whole-disk.
  EXPECT_FALSE(disks.DiskImage->WholeDisk);
  EXPECT_EQ(disks.DiskImage->PhysicalDisk, 0);
  ASSERT_EQ(disks.DiskImage->Disks.size(), 2u);
  EXPECT_EQ(disks.DiskImage->Disks[0], (model::DiskSelection{.PhysicalDisk = 0, .Partitions = {}, .Labels = {}}));
  EXPECT_EQ(disks.DiskImage->Disks[1], (model::DiskSelection{.PhysicalDisk = 1, .Partitions = {2, 3}, .Labels = {}}));
  ASSERT_EQ(disks.Schedules.size(), 2u);
  EXPECT_EQ(disks.Schedules[0].Cron, "0 1 * * *");
  EXPECT_EQ(disks.Schedules[1].Cron, "30 2 * * 1");
  for (const auto& s : disks.Schedules) {
    EXPECT_EQ(s.Kind, "cron");
    EXPECT_TRUE(s.Enabled);
    EXPECT_FALSE(s.RunMissed);
    EXPECT_FALSE(s.ID.IsNil());
  }
  EXPECT_EQ(disks.Retention, (model::Retention{.KeepLast = 0, .KeepHourly = 0, .KeepDaily = 0, .KeepWeekly = 4,
                                               .KeepMonthly = 6, .KeepYearly = 0}));
  EXPECT_TRUE(disks.Enabled);

  ASSERT_TRUE(items[1].DiskImage);
  EXPECT_EQ(items[1].BackupType, "diskimage");
  EXPECT_TRUE(items[1].DiskImage->WholeDisk);
  EXPECT_EQ(items[1].DiskImage->PhysicalDisk, 2);
  EXPECT_TRUE(items[1].DiskImage->Disks.empty());

  EXPECT_EQ(items[2].BackupType, "");
  EXPECT_FALSE(items[2].DiskImage);
  EXPECT_EQ(std::vector<std::string>(items[2].Sources), std::vector<std::string>{"/x"});
  EXPECT_EQ(cli_.out(), "item platten created: " + items[0].ID.String() + "\nitem ganz created: " +
                            items[1].ID.String() + "\nitem dateien created: " + items[2].ID.String() + "\n");
}

TEST_F(ItemAdd, RefusedInputSavesNothing) {
  const std::string vid = vault_.ID.String();
  // An empty partition piece is a flag error (status 2).
  auto empty_piece = Add({"--name", "p", "--vault", vid, "--disk", "1:"});
  ASSERT_FALSE(empty_piece);
  EXPECT_TRUE(empty_piece.error().Is(ErrFlagUsage));
  EXPECT_EQ(cli_.err().rfind("invalid value \"1:\" for flag -disk: unexpected EOF\nUsage of item add:\n", 0), 0u)
      << cli_.err();

  auto bad_vault = Add({"--name", "p", "--vault", "kein-tresor", "--source", "/x"});
  ASSERT_FALSE(bad_vault);
  auto parse = Uuid::Parse("kein-tresor");
  ASSERT_FALSE(parse);
  EXPECT_EQ(bad_vault.error().message(), "--vault: " + parse.error().message());

  // A stray word ends the flags: what follows must not be dropped quietly.
  auto stray = Add({"--name", "p", "--vault", vid, "/x", "--source", "/y"});
  ASSERT_FALSE(stray);
  EXPECT_TRUE(stray.error().Is(ErrInvalidArguments));
  EXPECT_NE(cli_.err().find(std::string(UsageText())), std::string::npos);

  auto unknown_vault = Add({"--name", "p", "--vault", "11111111-2222-4333-8444-555555555555", "--source", "/x"});
  ASSERT_FALSE(unknown_vault);

  // A Latin-1 folder name would be stored as U+FFFD, a path that names
  // nothing: refused, naming the flag's field and the byte.
  auto latin1 = Add({"--name", "p", "--vault", vid, "--source", "/x/caf\xe9", "--exclude", "*.tmp"});
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message().rfind("sources[0] \"/x/caf\\xe9\" is not UTF-8 (its byte 7, \\xe9, is no part of "
                                           "a character)", 0), 0u)
      << latin1.error().message();
  auto pattern = Add({"--name", "p", "--vault", vid, "--source", "/x", "--exclude", "*.b\xe4k"});
  ASSERT_FALSE(pattern);
  EXPECT_EQ(pattern.error().message().rfind("excludes[0] ", 0), 0u) << pattern.error().message();
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(cli_.out(), "");
}

// A name longer than a name may be is refused where it is given, as the
// service refuses it, saying which limit and not as a failed test of the
// vault; nothing is stored. A long real name passes.
TEST_F(ItemAdd, NamesLongerThanANameMayBeAreRefused) {
  const std::string vid = vault_.ID.String();
  ASSERT_TRUE(sys::MkdirAll(dir_ / "v", 0700));
  for (const std::string& name : {std::string(1025, 'n'), std::string(100 * 1024, 'n')}) {
    SCOPED_TRACE(name.size());
    auto vault = cli_.Run("vault", {"add-local", "--name", name, "--path", dir_ / "v"});
    ASSERT_FALSE(vault);
    EXPECT_EQ(vault.error().message(), "vault name must not be longer than 1024 characters");
    auto item = Add({"--name", name, "--vault", vid, "--source", "/x"});
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().message(), "item name must not be longer than 1024 characters");
  }
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(cli_.svc().ListVaults().size(), 1u);
  EXPECT_EQ(cli_.out(), "");
  const std::string real = std::string(200, 'r');
  ASSERT_TRUE(Add({"--name", real, "--vault", vid, "--source", "/x"}));
  ASSERT_EQ(Items().size(), 1u);
  EXPECT_EQ(Items()[0].Name, real);
}

// One vault name of 100 KB among 2,000 vaults made `vault list` pad every
// row to it: 200 MB of output and 227 MB of memory. Such a name can no
// longer be given, but a configuration file may hold one already: it lists
// cut, on a row of its own width, in output and memory that grow with the
// rows only.
TEST(VaultListOfALongNameFromTheFile, StaysSmall) {
  testkit::ExpectPassesUnderMemoryLimit("VaultListOfALongNameFromTheFile.StaysSmallChild", 96u << 20);
}

TEST(VaultListOfALongNameFromTheFile, StaysSmallChild) {
  if (!testkit::EnterMemoryLimit()) GTEST_SKIP() << "runs in a child process with capped memory";
  CliProgram cli;
  constexpr int kVaults = 2000;
  {
    model::Config cfg;
    cfg.Version = 3;
    for (int i = 0; i <= kVaults; ++i) {
      model::Vault v;
      v.ID = Uuid::NewRandom();
      v.Name = i == 7 ? std::string(100 * 1024, 'N') : "Tresor " + std::to_string(i);
      v.Type = "local";
      v.Local = model::LocalVaultCfg{.Path = "/srv/backup/" + std::to_string(i)};
      cfg.Vaults.push_back(std::move(v));
    }
    ASSERT_TRUE(sys::WriteFile(cli.home() / "config.json", EncodeJsonIndent(cfg)));
  }
  const CliResult r = cli.Main({"vault", "list"});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 200);
  EXPECT_LT(r.out.size(), size_t{(kVaults + 2) * 160}) << "bytes of output";
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kVaults + 2);
  EXPECT_NE(r.out.find("  " + std::string(8192, 'N') + "…" + std::string(8191, 'N') + "  local"), std::string::npos);
  EXPECT_NE(r.out.find("  Tresor 2000  local"), std::string::npos);
}

TEST_F(ItemAdd, SmbPasswordDashAsksInsteadOfStoringTheDash) {
  std::vector<std::string> prompts;
  cli_.console().ask_password = [&](const std::string& prompt) {
    prompts.push_back(prompt);
    return std::string("vom-terminal");
  };
  // The mount cannot be there: the vault test fails after the prompt.
  ASSERT_TRUE(sys::WriteFile(dir_ / "file", "x"));
  auto r = cli_.Run("vault", {"add-smb", "--name", "n", "--host", "h", "--share", "s", "--password", "-",
                              "--dev-mount", dir_ / "file/mnt"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("vault test failed: ", 0), 0u) << r.error().message();
  EXPECT_EQ(prompts, std::vector<std::string>{"SMB-Passwort: "});
  // A literal password is taken as given, without a prompt.
  auto lit = cli_.Run("vault", {"add-smb", "--name", "n", "--host", "h", "--share", "s", "--password", "pw-lit",
                                "--dev-mount", dir_ / "file/mnt"});
  ASSERT_FALSE(lit);
  EXPECT_EQ(prompts.size(), 1u);
  // Only SMB vaults use a password: nothing is asked for the others.
  auto local = cli_.Run("vault", {"add-local", "--name", "n", "--password", "-", "--path", dir_ / "file/x"});
  ASSERT_FALSE(local);
  EXPECT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(cli_.svc().ListVaults().size() == 1);
}

}  // namespace
}  // namespace corvid::cli
