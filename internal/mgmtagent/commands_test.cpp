/*
 * Runs remote commands through CommandTable and compares the API and host calls they make, their
 * result JSON and their error texts with exact expected strings. Most tests are lists of Row
 * values: Check builds a new FakeAPI and a new table for each row, runs the command, waits for
 * background work, then compares what was recorded. The fixture replaces host lookups with small
 * recorders that share host_, which Check clears before a row and reads after it. The later tests
 * put the table over a real service and engine, to show effects that one recorded call cannot:
 * stored configuration, schedule ids, history and files. There the engine is started before the
 * service, and tables that need it sit in a block of their own so that they end before the service
 * is looked at or dropped.
 */
#include "mgmtagent/commands.h"

#include <unistd.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/service.h"
#include "mgmtagent/globalvaults.h"
#include "base/log.h"
#include "sys/files.h"
#include "testing/background.h"
#include "testing/enginekit/enginekit.h"
#include "testing/fakeapi/fakeapi.h"
#include "testing/tempdir.h"

namespace corvid::mgmtagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::FakeAPI;

using testkit::kBg;
// kA and kB are the ids of the two items that Items() returns, and kV is the vault both belong to.
// Rows for an unknown item pass kV as the item id: it parses, but no item has it, so the lookup
// fails and not the decoding. Vaults() uses all three again as vault ids.
const std::string kA = "00000000-0000-4000-8000-0000000000a1";
const std::string kB = "00000000-0000-4000-8000-0000000000a2";
const std::string kV = "00000000-0000-4000-8000-0000000000b1";
// The text of an id that was never set. Expected calls carry it where the payload names no id, for
// example the id of a newly created item or the vault of a restore.
const std::string kNil = "00000000-0000-0000-0000-000000000000";

// Time fields and signature stay zero or empty, so what a test sees comes from kind, payload and
// id alone. The id matters only to executeCommands, which copies it into the result.
mgmt::Command Cmd(const std::string& kind, const std::string& payload, const std::string& id = "c-1") {
  return mgmt::Command{.ID = id, .Kind = kind, .Payload = {payload}, .IssuedAt = 0, .Expiry = 0, .Sig = ""};
}

// Two items: "Mail" (enabled, a mailbox of user anna) and "Web" (disabled).
std::vector<model::ProtectedItem> Items() {
  // The values must stay in step with kItemA and kItemB, which are the JSON of these two records:
  // 1765800000 seconds is their 2025-12-15T12:00:00Z. Item b sets neither Enabled nor Email, so
  // its JSON shows enabled false and has no email key.
  model::ProtectedItem a;
  a.ID = *Uuid::Parse(kA);
  a.Name = "Mail";
  a.VaultID = *Uuid::Parse(kV);
  a.Enabled = true;
  a.CreatedAt = Time::Unix(1765800000).UTC();
  a.Email = model::EmailCfg{};
  a.Email->Host = "imap.example.org";
  a.Email->Username = "anna";
  model::ProtectedItem b;
  b.ID = *Uuid::Parse(kB);
  b.Name = "Web";
  b.VaultID = *Uuid::Parse(kV);
  b.CreatedAt = Time::Unix(1765800000).UTC();
  return {a, b};
}

// One row of the table: the payload, the calls it makes (with their
// arguments and, in brackets, the time limit of their context) and what it
// answers: the result JSON ("" for none) or the error text.
struct Row {
  std::string name;
  std::string kind;
  std::string payload;
  // The complete list in order, so a call that is made in addition fails the row as well. An empty
  // list states that the command was refused before it reached the API or the host.
  std::vector<std::string> calls;
  std::string result;
  // When this is set the row expects a failure, and Check does not look at result.
  std::string error;
  // Runs on the row's own FakeAPI after ListItems has been given its answer, so a script can add
  // answers and failures or replace that one.
  std::function<void(FakeAPI&)> script{};
};

class CommandTableTest : public ::testing::Test {
 protected:
  // Host lookups are replaced by recorders with fixed answers, so rows do not depend on the
  // machine. Three entries stay unset on purpose of the rows that use them: update_settings, whose
  // default shows up as GetSettings followed by SaveSettings, and the Hyper-V and Exchange lists,
  // whose rows expect the host's own refusal.
  void SetUp() override {
    api_.Answer("ListItems", Items());
    deps_.pve_guests = [this](const Context&) -> Result<std::vector<pve::Guest>> {
      host_.push_back("pve.ListGuests");
      return std::vector<pve::Guest>{{.VMID = 100, .Name = "dc", .Type = "qemu", .Status = "running", .Node = "pve1",
                                      .MaxDisk = 1024, .Template = 0}};
    };
    deps_.pve_storages = [this](const Context&) -> Result<std::vector<pve::Storage>> {
      host_.push_back("pve.ListStorages");
      return std::vector<pve::Storage>{
          {.ID = "local", .Type = "dir", .Content = "backup,iso", .Active = 1, .Enabled = 1}};
    };
    deps_.pve_backups = [this](const Context&, std::string_view storage) -> Result<std::vector<pve::Archive>> {
      host_.push_back("pve.ListBackups(" + std::string(storage) + ")");
      return std::vector<pve::Archive>{};
    };
    // The path is built from the argument, so the answer also shows which folder arrived: "/srv"
    // gives "/srv/a".
    deps_.list_dir = [this](std::string_view dir) -> Result<std::vector<browse::FsEntry>> {
      host_.push_back("browse.ListDir(" + std::string(dir) + ")");
      return std::vector<browse::FsEntry>{{.Name = "a", .Path = std::string(dir) + "/a", .IsDir = true, .Size = 0}};
    };
    // A fixed home makes the paths of list_roots and known_folders predictable; without it they
    // would follow $HOME of whoever runs the tests.
    deps_.home = [] { return std::string("/home/anna"); };
    deps_.self_update = [this](const Context&) -> Result<void> {
      host_.push_back("selfUpdate");
      // Read when the call runs, not when the lambda is made, so a test can set update_error_
      // between two checks and let the same recorder fail from then on.
      if (!update_error_.empty()) return Unexpected(Error(update_error_));
      return {};
    };
  }

  // Runs the row's command and waits for what it left in the background.
  void Check(const Row& r) {
    // Names the row in each failure message; the rows run in a loop, so the line number alone
    // would not tell them apart.
    SCOPED_TRACE(r.name);
    // A new fake for each row keeps recorded calls and scripted failures from reaching the next
    // one.
    FakeAPI api;
    api.Answer("ListItems", Items());
    if (r.script) r.script(api);
    host_.clear();
    CommandTable table(api, deps_);
    auto got = table.runCommand(Cmd(r.kind, r.payload));
    // Has to come before the calls are read: run_maintenance, run_verify and delete_snapshots
    // answer first and call the API from another thread. Without the wait their rows could find an
    // empty list.
    table.Wait();
    std::vector<std::string> calls = api.CallTexts();
    // Host calls go behind the API calls whatever their real order was, so expected lists name the
    // API first. For update_agent that gives Busy() and then selfUpdate.
    calls.insert(calls.end(), host_.begin(), host_.end());
    EXPECT_EQ(calls, r.calls);
    if (!r.error.empty()) {
      // The streamed text shows what an unexpectedly successful command answered. It is evaluated
      // only when the assertion fails, so got holds a value there.
      ASSERT_FALSE(got) << (got->value_or("<none>"));
      EXPECT_EQ(got.error().message(), r.error);
      return;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value_or(""), r.result);
    // value_or("") makes a missing result and an empty text look the same; this tells them apart
    // and insists that the command answered nothing at all.
    if (r.result.empty()) {
      EXPECT_FALSE(got->has_value());
    }
  }

  FakeAPI api_;
  CommandDeps deps_;
  std::vector<std::string> host_;
  std::string update_error_;
};

// The set drops duplicates, so an equal size proves that no kind is listed twice. Adding or
// removing a kind means changing both numbers here.
TEST(CommandKinds, FiftyFourDistinctKinds) {
  auto kinds = CommandTable::Kinds();
  EXPECT_EQ(kinds.size(), 54u);
  EXPECT_EQ(std::set<std::string_view>(kinds.begin(), kinds.end()).size(), 54u);
}

TEST(UuidField, DecodesAnIdPayload) {
  // A second key with a string value does no harm; only the requested one is parsed.
  EXPECT_EQ(uuidField(R"({"itemId":")" + kA + R"(","other":"x"})", "itemId")->String(), kA);
  // Every value must be a string; a missing key is an empty text.
  EXPECT_THAT(uuidField(R"({"itemId":")" + kA + R"(","n":1})", "itemId").error().message(),
              HasSubstr("cannot unmarshal number"));
  // Keys are matched with their case: "ItemId" does not count as "itemId", so the looked-up text
  // is empty and the UUID parser reports length 0.
  EXPECT_EQ(uuidField(R"({"ItemId":")" + kA + R"("})", "itemId").error().message(), "invalid UUID length: 0");
  // JSON null decodes like an object without keys, so the failure comes from the UUID and not from
  // the JSON. An array or an empty payload, below, is already refused as JSON.
  EXPECT_EQ(uuidField("null", "itemId").error().message(), "invalid UUID length: 0");
  EXPECT_TRUE(uuidField("[]", "itemId").error().Is(ErrInvalidJson));
  EXPECT_TRUE(uuidField("", "itemId").error().Is(ErrInvalidJson));
}

// The exact encoding of the first item. Results are compared as text, so the order of the keys
// counts, as do null for lists that were never set and the retention written out with all its
// zeros.
const std::string kItemA =
    R"({"id":")" + kA + R"(","name":"Mail","sources":null,"excludes":null,"vaultId":")" + kV +
    R"(","schedules":null,"retention":{"keepLast":0,"keepHourly":0,"keepDaily":0,"keepWeekly":0,"keepMonthly":0,"keepYearly":0},"useVss":false,"enabled":true,"email":{"host":"imap.example.org","username":"anna"},"createdAt":"2025-12-15T12:00:00Z"})";
const std::string kItemB =
    R"({"id":")" + kB + R"(","name":"Web","sources":null,"excludes":null,"vaultId":")" + kV +
    R"(","schedules":null,"retention":{"keepLast":0,"keepHourly":0,"keepDaily":0,"keepWeekly":0,"keepMonthly":0,"keepYearly":0},"useVss":false,"enabled":false,"createdAt":"2025-12-15T12:00:00Z"})";
// A retention that nobody set still encodes all six counters, so requests whose payload leaves it
// out are expected with this text.
const std::string kZeroRetention =
    R"({"keepLast":0,"keepHourly":0,"keepDaily":0,"keepWeekly":0,"keepMonthly":0,"keepYearly":0})";

// Returns the item JSON with the value of one key replaced, so expected calls can be derived from
// kItemA and kItemB. The first occurrence of the key is taken and must exist. Quotes are not
// interpreted, so the old value must not hold a comma or bracket inside a string. Example: for
// "enabled" in kItemB the scan starts at "false", stops at the comma behind it, and those five
// characters become "true".
std::string WithField(std::string item, const std::string& key, const std::string& value) {
  const std::string from = "\"" + key + "\":";
  const size_t at = item.find(from) + from.size();
  size_t end = at;
  // Counts the brackets opened inside the value. The retention object has commas of its own, but
  // they lie at depth 1 and do not end the scan.
  int depth = 0;
  for (; end < item.size(); ++end) {
    const char c = item[end];
    if (c == '{' || c == '[') ++depth;
    // At depth 0 a closing bracket belongs to the object around the field: the field was its last
    // one, and the value ends here without a comma.
    if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return item.replace(at, end - at, value);
}

TEST_F(CommandTableTest, Items) {
  // The schedule as set_policy hands it to SaveItem. The payload's id ending in cc is gone and the
  // nil id stands in its place, which leaves the service to give each item ids of its own. The
  // runMissed flag, absent from the payload, appears as false.
  const std::string daily = R"({"id":")" + kNil + R"(","kind":"daily","at":"02:00","enabled":true,"runMissed":false})";
  const std::string keep3 = R"({"keepLast":3,"keepHourly":0,"keepDaily":0,"keepWeekly":0,"keepMonthly":0,"keepYearly":0})";
  // Calls are compared as a whole, so {} shows that a bad id or a wrong type is refused before the
  // API is touched. create_item passes on just what the payload holds, so id and creation time are
  // still unset in its call. In the failing policy the 1 given to Fail lets one SaveItem succeed:
  // "Mail" is saved, "Web" fails, and that error is the command's answer although the first item
  // has already changed.
  const std::vector<Row> rows = {
      {"list", "list_items", "", {"ListItems()"}, "[" + kItemA + "," + kItemB + "]", ""},
      {"get", "get_item", R"({"itemId":")" + kB + R"("})", {"ListItems()"}, kItemB, ""},
      {"get unknown", "get_item", R"({"itemId":")" + kV + R"("})", {"ListItems()"}, "", "Sicherung nicht gefunden"},
      {"get numeric id", "get_item", R"({"itemId":7})", {}, "",
       "cannot unmarshal number into field itemId of type string"},
      {"get without id", "get_item", "{}", {}, "", "invalid UUID length: 0"},
      {"create", "create_item", R"({"name":"Neu","vaultId":")" + kV + R"(","enabled":true,"sources":["/srv"]})",
       {R"(SaveItem({"id":")" + kNil + R"(","name":"Neu","sources":["/srv"],"excludes":null,"vaultId":")" + kV +
        R"(","schedules":null,"retention":)" + kZeroRetention +
        R"(,"useVss":false,"enabled":true,"createdAt":"0001-01-01T00:00:00Z"}))"},
       "", ""},
      {"create failing", "create_item", R"({"name":""})", {R"(SaveItem({"id":")" + kNil + R"(","name":"","sources":null,"excludes":null,"vaultId":")" + kNil +
        R"(","schedules":null,"retention":)" + kZeroRetention + R"(,"useVss":false,"enabled":false,"createdAt":"0001-01-01T00:00:00Z"}))"},
       "", "item name must not be empty",
       [](FakeAPI& a) { a.Fail("SaveItem", Error("item name must not be empty")); }},
      {"delete", "delete_item", R"({"itemId":")" + kA + R"("})", {R"(DeleteItem(")" + kA + R"("))"}, "", ""},
      {"enable", "set_item_enabled", R"({"itemId":")" + kB + R"(","enabled":true})",
       {"ListItems()", "SaveItem(" + WithField(kItemB, "enabled", "true") + ")"}, "", ""},
      {"enable unknown", "set_item_enabled", R"({"itemId":")" + kV + R"(","enabled":true})", {"ListItems()"}, "",
       "Sicherung nicht gefunden"},
      {"enable bad id", "set_item_enabled", R"({"itemId":"x"})", {}, "", "invalid UUID length: 1"},
      {"policy", "set_policy",
       R"({"schedules":[{"id":"00000000-0000-4000-8000-0000000000cc","kind":"daily","at":"02:00","enabled":true}],"retention":{"keepLast":3}})",
       {"ListItems()",
        "SaveItem(" + WithField(WithField(kItemA, "schedules", "[" + daily + "]"), "retention", keep3) + ")",
        "SaveItem(" + WithField(WithField(kItemB, "schedules", "[" + daily + "]"), "retention", keep3) + ")"},
       R"({"count":2})", ""},
      // An empty payload: no schedules and an all-zero retention.
      {"policy empty", "set_policy", "{}",
       {"ListItems()", "SaveItem(" + kItemA + ")", "SaveItem(" + kItemB + ")"}, R"({"count":2})", ""},
      // The first failing save ends the command; the earlier one stays.
      {"policy failing", "set_policy", "{}", {"ListItems()", "SaveItem(" + kItemA + ")", "SaveItem(" + kItemB + ")"},
       "", "selected vault does not exist",
       [](FakeAPI& a) { a.Fail("SaveItem", Error("selected vault does not exist"), 1); }},
  };
  for (const Row& r : rows) Check(r);
}

TEST_F(CommandTableTest, Jobs) {
  // Of the two items only "Mail" is enabled, so run_all_backups calls StartBackup once and counts
  // 1, or 0 when that start fails. A single run_backup reports the same failure as its error. The
  // fake's CancelJob says false unless scripted, which the table turns into an error. The log
  // kinds pass a limit of 2097152 bytes, which is 2 x 1024 x 1024. A jobId of the wrong type gives
  // the same text as a missing one.
  const std::vector<Row> rows = {
      {"backup", "run_backup", R"({"itemId":")" + kA + R"("})", {R"(StartBackup(")" + kA + R"("))"}, "", ""},
      {"backup failing", "run_backup", R"({"itemId":")" + kA + R"("})", {R"(StartBackup(")" + kA + R"("))"}, "",
       "läuft schon", [](FakeAPI& a) { a.Fail("StartBackup", Error("läuft schon")); }},
      // Only enabled items; failures are skipped.
      {"all", "run_all_backups", "", {"ListItems()", R"(StartBackup(")" + kA + R"("))"}, R"({"started":1})", ""},
      {"all failing", "run_all_backups", "", {"ListItems()", R"(StartBackup(")" + kA + R"("))"}, R"({"started":0})",
       "", [](FakeAPI& a) { a.Fail("StartBackup", Error("x")); }},
      {"cancel", "cancel_job", R"({"jobId":"j-1"})", {R"(CancelJob("j-1"))"}, "", "",
       [](FakeAPI& a) { a.Answer("CancelJob", true); }},
      {"cancel idle", "cancel_job", R"({"jobId":"j-1"})", {R"(CancelJob("j-1"))"}, "", "Job nicht (mehr) aktiv"},
      {"cancel without id", "cancel_job", "{}", {}, "", "jobId fehlt"},
      {"cancel undecodable", "cancel_job", R"({"jobId":5})", {}, "", "jobId fehlt"},
      {"log", "get_job_log", R"({"jobId":"j-1"})", {R"(JobLog("j-1", 2097152))"}, R"({"log":"zeile\n"})", "",
       [](FakeAPI& a) { a.Answer("JobLog", std::string("zeile\n")); }},
      {"full log", "get_job_log", R"({"jobId":"j-1","full":true})", {R"(JobLogFull("j-1", 2097152))"},
       R"({"log":""})", ""},
      {"log without id", "get_job_log", "[]", {}, "", "jobId fehlt"},
  };
  for (const Row& r : rows) Check(r);
}

// One vault for each of three types, filled with values the listing must leave out as well as
// those it must show. Left out are the sealed password, token and key, the fingerprint, the
// encryption flag and the maintenance schedule. The ids are kV, kB and kA, in this order.
std::vector<model::Vault> Vaults() {
  model::Vault local;
  local.ID = *Uuid::Parse(kV);
  local.Name = "NAS";
  local.Type = "local";
  local.Local = model::LocalVaultCfg{.Path = "/mnt/nas"};
  local.RepoPasswordSealed = Bytes(std::string("sealed"));
  local.MaintenanceCron = "0 3 * * *";
  local.Retention.KeepDaily = 7;
  model::Vault pbs;
  pbs.ID = *Uuid::Parse(kB);
  pbs.Name = "PBS";
  pbs.Type = "pbs";
  // Namespace is empty, and so is the Prefix of the S3 vault below; the expected listing has no
  // key for either, which pins that empty texts are dropped.
  pbs.PBS = model::PBSVaultCfg{.Host = "pbs.lan", .Port = 8007, .Datastore = "ds", .Namespace = "",
                               .AuthID = "root@pam!t", .Fingerprint = "aa:bb", .TokenSealed = Bytes(std::string("t")),
                               .EncryptAtRest = true, .EncKeySealed = {}};
  model::Vault s3;
  s3.ID = *Uuid::Parse(kA);
  s3.Name = "S3";
  s3.Type = "s3";
  s3.S3 = model::S3VaultCfg{.Endpoint = "s3.lan", .Bucket = "b", .Prefix = "", .Region = "eu", .AccessKeyID = "AK",
                            .SecretKeySealed = Bytes(std::string("sk")), .UseHTTP = true};
  // Set on this vault alone: the expected listing shows appendOnly here and has no such key for
  // the other two.
  s3.AppendOnly = true;
  return {local, pbs, s3};
}

TEST_F(CommandTableTest, Vaults) {
  // The request as the API receives it. The payloads below carry no retention, so its zeros come
  // from decoding into the request type. In update_vault the vaultId is taken out and passed as an
  // argument of its own, which is why the same text fits there too.
  const std::string req = R"({"name":"USB","type":"local","localPath":"/media/usb","retention":)" + kZeroRetention + "}";
  // The brackets pin the time limits: 45 seconds for testing a vault and 90 for creating one.
  // run_maintenance answers "started" even if the call behind it fails later, while run_verify
  // answers nothing at all. Both check the id before starting a thread, so a bad one is still
  // reported to the caller, though with different texts: "nope" has four characters, hence
  // "length: 4" for run_verify.
  const std::vector<Row> rows = {
      // No secret, fingerprint, mount path, encryption flag or cron.
      {"list", "list_vaults_raw", "", {"ListVaults()"},
       R"([{"id":")" + kV + R"(","name":"NAS","type":"local","localPath":"/mnt/nas","retention":{"keepLast":0,"keepHourly":0,"keepDaily":7,"keepWeekly":0,"keepMonthly":0,"keepYearly":0}},)"
       R"({"id":")" + kB + R"(","name":"PBS","type":"pbs","pbsHost":"pbs.lan","pbsPort":8007,"pbsDatastore":"ds","pbsAuthId":"root@pam!t","retention":)" + kZeroRetention + "},"
       R"({"id":")" + kA + R"(","name":"S3","type":"s3","s3Endpoint":"s3.lan","s3Bucket":"b","s3Region":"eu","s3AccessKey":"AK","s3UseHttp":true,"retention":)" + kZeroRetention + R"(,"appendOnly":true}])",
       "", [](FakeAPI& a) { a.Answer("ListVaults", Vaults()); }},
      {"list none", "list_vaults_raw", "", {"ListVaults()"}, "[]", ""},
      {"secrets", "get_vault_secrets", "", {"ExportVaultSecrets()"},
       R"([{"vaultId":")" + kV + R"(","name":"NAS","type":"local","repoPassword":"geheim","path":"/mnt/nas"}])", "",
       [](FakeAPI& a) {
         // In contrast to the listing this kind does answer the repository password in plain text,
         // next to the path. Fields of the struct that stay empty have no key in the JSON.
         api::VaultSecret s;
         s.VaultID = kV;
         s.Name = "NAS";
         s.Type = "local";
         s.RepoPassword = "geheim";
         s.Path = "/mnt/nas";
         a.Answer("ExportVaultSecrets", std::vector<api::VaultSecret>{s});
       }},
      {"test", "test_vault", R"({"name":"USB","type":"local","localPath":"/media/usb"})", {"TestVault[45s](" + req + ")"},
       "", ""},
      {"test failing", "test_vault", R"({"name":"USB","type":"local","localPath":"/media/usb"})",
       {"TestVault[45s](" + req + ")"}, "", "Ordner fehlt", [](FakeAPI& a) { a.Fail("TestVault", Error("Ordner fehlt")); }},
      {"create", "create_vault", R"({"name":"USB","type":"local","localPath":"/media/usb"})",
       {"CreateVault[90s](" + req + ")"}, "", ""},
      {"update", "update_vault", R"({"vaultId":")" + kV + R"(","name":"USB","type":"local","localPath":"/media/usb"})",
       {R"(UpdateVault(")" + kV + R"(", )" + req + ")"}, "", ""},
      {"update bad id", "update_vault", R"({"name":"USB"})", {}, "", "invalid UUID length: 0"},
      {"delete", "delete_vault", R"({"vaultId":")" + kV + R"("})", {R"(DeleteVault(")" + kV + R"("))"}, "", ""},
      {"encryption", "set_vault_encryption", R"({"vaultId":")" + kV + R"(","on":true})",
       {R"(SetVaultEncryption(")" + kV + R"(", true))"}, "", ""},
      // Background kinds: they answer at once; the call follows on a thread
      // of its own, without a limit.
      {"maintenance", "run_maintenance", R"({"vaultId":")" + kV + R"("})", {R"(RunMaintenance(")" + kV + R"("))"},
       R"({"status":"started"})", ""},
      {"maintenance failing later", "run_maintenance", R"({"vaultId":")" + kV + R"("})",
       {R"(RunMaintenance(")" + kV + R"("))"}, R"({"status":"started"})", "",
       [](FakeAPI& a) { a.Fail("RunMaintenance", Error("gesperrt")); }},
      {"maintenance bad id", "run_maintenance", R"({"vaultId":"nope"})", {}, "", "ungültige vaultId"},
      {"verify", "run_verify", R"({"vaultId":")" + kV + R"("})", {R"(RunVerify(")" + kV + R"("))"}, "", ""},
      {"verify bad id", "run_verify", R"({"vaultId":"nope"})", {}, "", "invalid UUID length: 4"},
  };
  for (const Row& r : rows) Check(r);
}

TEST_F(CommandTableTest, Snapshots) {
  // Listings without entries must answer "[]", not null. browse_snapshot without a dir starts at
  // "/". Listing one item's snapshots has 45 seconds, the vault-wide listing and browsing have 60.
  // delete_snapshots runs in the background, so its checks for the vault id and for an empty
  // selection come first: later there would be no answer left to carry the error.
  const std::vector<Row> rows = {
      {"list", "list_snapshots", R"({"itemId":")" + kA + R"("})", {R"(ListSnapshots[45s](")" + kA + R"("))"}, "[]", ""},
      {"for vault", "snapshots_for_vault", R"({"vaultId":")" + kV + R"("})",
       {R"(SnapshotsForVault[60s](")" + kV + R"("))"}, "[]", ""},
      {"browse root", "browse_snapshot", R"({"itemId":")" + kA + R"(","snapshotId":"s1"})",
       {R"(BrowseSnapshotByItem[60s](")" + kA + R"(", "s1", "/"))"},
       R"([{"name":"etc","type":"dir","path":"/etc","size":0,"mtime":"2025-12-15T12:00:00Z"}])", "",
       [](FakeAPI& a) {
         restic::Node n;
         n.Name = "etc";
         n.Type = "dir";
         n.Path = "/etc";
         n.Mtime = Time::Unix(1765800000).UTC();
         a.Answer("BrowseSnapshotByItem", std::vector<restic::Node>{n});
       }},
      {"browse dir", "browse_snapshot", R"({"itemId":")" + kA + R"(","snapshotId":"s1","dir":"/etc"})",
       {R"(BrowseSnapshotByItem[60s](")" + kA + R"(", "s1", "/etc"))"}, "[]", ""},
      {"browse bad id", "browse_snapshot", R"({"itemId":"x","snapshotId":"s1"})", {}, "", "ungültige itemId"},
      {"delete", "delete_snapshots", R"({"vaultId":")" + kV + R"(","ids":["s1","s2"],"prune":true})",
       {R"(DeleteSnapshots(")" + kV + R"(", ["s1","s2"], true))"}, R"({"status":"started"})", ""},
      // Fails at once and starts nothing.
      {"delete nothing", "delete_snapshots", R"({"vaultId":")" + kV + R"(","ids":[]})", {}, "",
       "keine Snapshots ausgewählt"},
      {"delete bad id", "delete_snapshots", R"({"vaultId":"","ids":["s1"]})", {}, "", "ungültige vaultId"},
  };
  for (const Row& r : rows) Check(r);
}

TEST_F(CommandTableTest, Restores) {
  // Builds the expected StartRestore call. The vault id is nil because the payloads name only the
  // item, and includes is passed in as text because a payload without it must arrive as "[]".
  auto restore = [](const std::string& target, bool original, const std::string& overwrite,
                    const std::string& includes) {
    return R"(StartRestore({"vaultId":")" + kNil + R"(","itemId":")" + kA + R"(","snapshotId":"s1","includes":)" +
           includes + R"(,"target":")" + target + R"(","toOriginal":)" + (original ? "true" : "false") +
           R"(,"overwrite":")" + overwrite + R"("}))";
  };
  // Gives five restore operations the same job id, so one script serves the rows of five kinds.
  // The recorded call, not the id, shows which operation a row reached.
  auto job = [](FakeAPI& a) {
    for (const char* op : {"RestoreDatabase", "RestoreLinuxImage", "RestoreHyperV", "RestoreExchange",
                           "RestorePVEFromVault"}) {
      a.Answer(op, std::string("job-7"));
    }
  };
  // start_restore answers nothing, while the other restores hand back a job id. It needs an item,
  // a snapshot and either a target or toOriginal; three rows each leave out one of these and
  // expect no call. A null database target stays null in the call, and a missing Exchange target
  // is passed on as an empty text for the API to judge.
  const std::vector<Row> rows = {
      // Without overwrite: "if-newer"; no vault id (the item's own).
      {"restore", "start_restore", R"({"itemId":")" + kA + R"(","snapshotId":"s1","target":"/r"})",
       {restore("/r", false, "if-newer", "[]")}, "", ""},
      {"restore original", "start_restore",
       R"({"itemId":")" + kA + R"(","snapshotId":"s1","toOriginal":true,"overwrite":"always","includes":["/etc"]})",
       {restore("", true, "always", R"(["/etc"])")}, "", ""},
      {"restore bad id", "start_restore", R"({"snapshotId":"s1","target":"/r"})", {}, "", "ungültige itemId"},
      {"restore no snapshot", "start_restore", R"({"itemId":")" + kA + R"(","target":"/r"})", {}, "",
       "snapshotId fehlt"},
      {"restore no target", "start_restore", R"({"itemId":")" + kA + R"(","snapshotId":"s1"})", {}, "",
       "Zielordner oder Originalort nötig"},
      {"database", "restore_database", R"({"itemId":")" + kA + R"(","snapshotId":"s1","target":null})",
       {R"(RestoreDatabase(")" + kA + R"(", "s1", null, {}))"}, R"({"jobId":"job-7"})", "", job},
      {"database elsewhere", "restore_database",
       R"({"itemId":")" + kA + R"(","snapshotId":"s1","target":{"engine":"mysql","host":"db2","password":"pw"}})",
       {R"(RestoreDatabase(")" + kA + R"(", "s1", {"engine":"mysql","host":"db2","password":"pw"}, {}))"},
       R"({"jobId":"job-7"})", "", job},
      {"database bad id", "restore_database", R"({"itemId":"1","snapshotId":"s1"})", {}, "", "invalid UUID length: 1"},
      {"linux image", "restore_linuximage",
       R"({"itemId":")" + kA + R"(","snapshotId":"s1","target":"/dev/sdb","toDevice":true})",
       {R"(RestoreLinuxImage(")" + kA + R"(", "s1", "/dev/sdb", true))"}, R"({"jobId":"job-7"})", "", job},
      {"hyper-v", "restore_hyperv", R"({"itemId":")" + kA + R"(","snapshotId":"s1","target":"D:\\VMs"})",
       {R"(RestoreHyperV(")" + kA + R"(", "s1", "D:\\VMs"))"}, R"({"jobId":"job-7"})", "", job},
      {"exchange", "restore_exchange", R"({"itemId":")" + kA + R"(","snapshotId":"s1","target":"anna"})",
       {R"(RestoreExchange(")" + kA + R"(", "s1", "anna"))"}, R"({"jobId":"job-7"})", "", job},
      {"exchange failing", "restore_exchange", R"({"itemId":")" + kA + R"(","snapshotId":"s1"})",
       {R"(RestoreExchange(")" + kA + R"(", "s1", ""))"}, "", "Exchange on-premises ist nur unter Windows verfügbar",
       [](FakeAPI& a) { a.Fail("RestoreExchange", Error("Exchange on-premises ist nur unter Windows verfügbar")); }},
      {"pve from vault", "restore_pve_vault",
       R"({"itemId":")" + kA + R"(","snapshotId":"s1","newVmid":120,"targetStorage":"zfs"})",
       {R"(RestorePVEFromVault(")" + kA + R"(", "s1", 120, "zfs"))"}, R"({"jobId":"job-7"})", "", job},
  };
  for (const Row& r : rows) Check(r);
}

TEST_F(CommandTableTest, ProxmoxVE) {
  // The three lists come from the host entries, so their calls appear with the "pve." prefix of
  // the recorders; backup and restore go through the API and answer its job id. A VM number of 1.5
  // is refused while decoding, not rounded, so no backup starts for a different guest.
  const std::vector<Row> rows = {
      {"guests", "list_pve_guests", "", {"pve.ListGuests"},
       R"([{"vmid":100,"name":"dc","type":"qemu","status":"running","node":"pve1","maxdisk":1024,"template":0}])", ""},
      {"storages", "list_pve_storages", "", {"pve.ListStorages"},
       R"([{"storage":"local","type":"dir","content":"backup,iso","active":1,"enabled":1}])", ""},
      {"backups", "list_pve_backups", R"({"storage":"local"})", {"pve.ListBackups(local)"}, "[]", ""},
      {"backup", "pve_backup", R"({"vmids":[100,101],"storage":"local","mode":"stop"})",
       {R"(StartPVEBackup([100,101], "local", "stop"))"}, R"({"jobId":"pve-1"})", "",
       [](FakeAPI& a) { a.Answer("StartPVEBackup", std::string("pve-1")); }},
      {"backup fraction", "pve_backup", R"({"vmids":[1.5]})", {}, "",
       "cannot unmarshal number 1.5 into field vmids of type int64"},
      {"restore", "pve_restore", R"({"volid":"local:backup/vzdump-qemu-100.vma","newVmid":120,"targetStorage":"zfs"})",
       {R"(StartPVERestore("local:backup/vzdump-qemu-100.vma", 120, "zfs"))"}, R"({"jobId":"pve-2"})", "",
       [](FakeAPI& a) { a.Answer("StartPVERestore", std::string("pve-2")); }},
  };
  for (const Row& r : rows) Check(r);
}

TEST_F(CommandTableTest, Mail) {
  // Serves as payload and as expected argument at once, which shows that the mailbox settings come
  // through decoding unchanged.
  const std::string cfg = R"({"host":"imap.example.org","port":993,"username":"anna","password":"pw"})";
  // The session that opening a snapshot returns: one folder holding one message. The answer lists
  // the messages themselves, whereas list_mail_folders reports only counts and bytes for each
  // folder.
  auto session = [](FakeAPI& a) {
    api::MailSession s;
    s.id = "m-1";
    s.folders = {engine::MailFolder{.Name = "INBOX", .Messages = {{.Path = "INBOX/1.eml", .From = "b@x", .Subject = "Hi",
                                                                   .Date = "2025-12-15T12:00:00Z", .Size = 10}}}};
    a.Answer("OpenMailboxSnapshot", s);
  };
  // open_mailbox opens the snapshot first and looks up the item afterwards, so a failed opening
  // makes no ListItems call. "Web" has no mailbox settings, so its account is empty, and the
  // fake's unscripted session must still give "folders":[] and not null. The extracting and
  // restoring kinds answer the count that the API returns.
  const std::vector<Row> rows = {
      {"test", "test_mailbox", cfg, {"TestMailbox(" + cfg + ")"}, "", ""},
      {"folders", "list_mail_folders", cfg, {"ListMailFolders(" + cfg + ")"},
       R"([{"name":"INBOX","messages":3,"bytes":300}])", "",
       [](FakeAPI& a) {
         a.Answer("ListMailFolders", std::vector<model::FolderInfo>{{.Name = "INBOX", .Messages = 3, .Bytes = 300}});
       }},
      // The account: the item's user name, with the IMAP host when it has no "@".
      {"open", "open_mailbox", R"({"itemId":")" + kA + R"(","snapshotId":"s1"})",
       {R"(OpenMailboxSnapshot(")" + kA + R"(", "s1"))", "ListItems()"},
       R"({"sessionId":"m-1","folders":[{"name":"INBOX","messages":[{"path":"INBOX/1.eml","from":"b@x","subject":"Hi","date":"2025-12-15T12:00:00Z","size":10}]}],"account":"anna@imap.example.org"})",
       "", session},
      {"open other item", "open_mailbox", R"({"itemId":")" + kB + R"(","snapshotId":"s1"})",
       {R"(OpenMailboxSnapshot(")" + kB + R"(", "s1"))", "ListItems()"},
       R"({"sessionId":"","folders":[],"account":""})", ""},
      {"open failing", "open_mailbox", R"({"itemId":")" + kA + R"(","snapshotId":"s1"})",
       {R"(OpenMailboxSnapshot(")" + kA + R"(", "s1"))"}, "", "Snapshot fehlt",
       [](FakeAPI& a) { a.Fail("OpenMailboxSnapshot", Error("Snapshot fehlt")); }},
      {"open bad id", "open_mailbox", R"({"snapshotId":"s1"})", {}, "", "invalid UUID length: 0"},
      {"close", "close_mailbox", R"({"sessionId":"m-1"})", {R"(CloseMailboxSnapshot("m-1"))"}, "", ""},
      {"extract", "extract_mail", R"({"sessionId":"m-1","paths":["INBOX/1.eml"],"target":"/tmp/out"})",
       {R"(ExtractMailboxMessages("m-1", ["INBOX/1.eml"], "/tmp/out"))"}, R"({"count":1})", "",
       [](FakeAPI& a) { a.Answer("ExtractMailboxMessages", int64_t{1}); }},
      {"restore", "restore_mailbox", R"({"sessionId":"m-1","paths":["INBOX/1.eml"],"target":)" + cfg + "}",
       {R"(RestoreMailboxToServer("m-1", ["INBOX/1.eml"], )" + cfg + ")"}, R"({"count":4})", "",
       [](FakeAPI& a) { a.Answer("RestoreMailboxToServer", int64_t{4}); }},
  };
  for (const Row& r : rows) Check(r);
}

TEST_F(CommandTableTest, DatabasesAndHost) {
  const std::string db = R"({"engine":"postgres","host":"db","port":5432,"username":"u","password":"pw"})";
  // Builds the expected folder list from key, German label and English directory name. The first
  // entry opens the array and later ones add a comma; the music entry reads
  // {"key":"music","label":"Musik","path":"/home/anna/Music","exists":false}. Every entry expects
  // exists false, so the fixed home must not hold these folders on the machine running the test.
  std::string known;
  for (const auto& [key, label, dir] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"desktop", "Desktop", "Desktop"}, {"documents", "Dokumente", "Documents"},
           {"downloads", "Downloads", "Downloads"}, {"music", "Musik", "Music"}, {"pictures", "Bilder", "Pictures"},
           {"videos", "Videos", "Videos"}}) {
    known += std::string(known.empty() ? "[" : ",") + R"({"key":")" + key + R"(","label":")" + label +
             R"(","path":"/home/anna/)" + dir + R"(","exists":false})";
  }
  known += "]";
  // list_dir, list_roots and known_folders answer from the replaced host entries, so no API call
  // is expected. Block devices come from the API instead. The Hyper-V and Exchange rows run the
  // host's own lookup and expect the refusal given outside Windows.
  const std::vector<Row> rows = {
      {"test db", "test_database", db, {"TestDatabase(" + db + ")"}, "", ""},
      {"databases", "list_databases", db, {"ListDatabases(" + db + ")"}, R"(["shop","wiki"])", "",
       [](FakeAPI& a) { a.Answer("ListDatabases", std::vector<std::string>{"shop", "wiki"}); }},
      {"tables", "list_tables", R"({"cfg":)" + db + R"(,"db":"shop"})", {"ListTables(" + db + R"(, "shop"))"},
       R"([{"name":"orders","rows":12,"bytes":4096}])", "",
       [](FakeAPI& a) {
         a.Answer("ListTables", std::vector<model::TableInfo>{{.Name = "orders", .Rows = 12, .Bytes = 4096}});
       }},
      {"dir", "list_dir", R"({"path":"/srv"})", {"browse.ListDir(/srv)"},
       R"([{"name":"a","path":"/srv/a","isDir":true,"size":0}])", ""},
      {"roots", "list_roots", "", {},
       R"J([{"name":"Persönlicher Ordner (/home/anna)","path":"/home/anna","isDir":true,"size":0},{"name":"Dateisystem (/)","path":"/","isDir":true,"size":0}])J",
       ""},
      {"known folders", "known_folders", "", {}, known, ""},
      // Even on a machine with disks.
      {"disks", "list_disks", "", {}, "[]", ""},
      {"block devices", "list_block_devices", "", {"ListBlockDevices()"},
       R"([{"path":"/dev/sda","name":"/dev/sda","size":1000,"type":"disk","model":"QEMU","fstype":"","mountpoint":"","isLvm":false}])",
       "",
       [](FakeAPI& a) {
         a.Answer("ListBlockDevices", std::vector<linuximage::BlockDevice>{
                                          {.Path = "/dev/sda", .Name = "/dev/sda", .Size = 1000, .Type = "disk",
                                           .Model = "QEMU", .FSType = "", .Mountpoint = "", .IsLVM = false}});
       }},
      {"hyper-v", "list_hyperv_vms", "", {}, "", "Hyper-V ist nur unter Windows verfügbar"},
      {"exchange", "list_exchange_mailboxes", "", {}, "", "Exchange on-premises ist nur unter Windows verfügbar"},
  };
  for (const Row& r : rows) Check(r);
}

TEST_F(CommandTableTest, ListDirReadsTheFolder) {
  testkit::TempDir dir("listdir-");
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
  FakeAPI api;
  // No replacements here, so list_dir reads the real folder.
  CommandTable table(api);
  auto got = table.runCommand(Cmd("list_dir", R"({"path":")" + dir.path() + R"("})"));
  ASSERT_TRUE(got) << got.error().message();
  // The first star takes the value out of the Result, the second out of the optional.
  EXPECT_EQ(**got, R"([{"name":"sub","path":")" + dir.Join("sub") + R"(","isDir":true,"size":0}])");
  // A folder that does not exist must be an error and not an empty list, or the server could not
  // tell it from an empty folder.
  auto missing = table.runCommand(Cmd("list_dir", R"({"path":")" + dir.Join("fehlt") + R"("})"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));
}

// Each value that set_bandwidth can change starts away from zero: 900, 4, 100 and a window from 22
// to 6. A value left alone by mistake therefore shows up as clearly as one wrongly cleared.
// Language, ParallelVaults and the management link are there to be kept.
model::Settings SomeSettings() {
  model::Settings s;
  s.ParallelVaults = 2;
  s.Language = "de";
  s.RateLimitKB = 900;
  s.MaxCPUs = 4;
  s.DaytimeRateLimitKB = 100;
  s.BackupWindow = model::TimeWindow{.Enabled = true, .StartHour = 22, .EndHour = 6};
  s.Management.Enabled = true;
  s.Management.ServerURL = "https://trellis.example";
  s.Management.DeviceID = "device-1";
  return s;
}

TEST_F(CommandTableTest, Agent) {
  // What must be stored after {"rateLimitKB":500}: the rate goes from 900 to 500, the processor
  // limit from 4 to 0, the daytime rate from 100 to 0 and the window off. The rest equals the
  // start.
  model::Settings bandwidth = SomeSettings();
  bandwidth.RateLimitKB = 500;
  bandwidth.MaxCPUs = 0;
  bandwidth.DaytimeRateLimitKB = 0;
  bandwidth.BackupWindow = model::TimeWindow{};
  // The counterpart without a rate: it goes from 900 to 0, while the processor limit goes from 4
  // to 2 and the window moves to 20 until 5. Start may be later than end, which makes the window
  // run over midnight.
  model::Settings window = SomeSettings();
  window.RateLimitKB = 0;
  window.MaxCPUs = 2;
  window.DaytimeRateLimitKB = 0;
  window.BackupWindow = model::TimeWindow{.Enabled = true, .StartHour = 20, .EndHour = 5};
  // Only the management part is emptied; the limits and the window survive leaving the server.
  model::Settings unenrolled = SomeSettings();
  unenrolled.Management = model::ManagementConfig{};
  auto settings = [](FakeAPI& a) { a.Answer("GetSettings", SomeSettings()); };
  // The whole settings record is compared in its encoded form, so a change to an unrelated field
  // fails the row. The two refused windows expect no call at all: the hours are checked before the
  // settings are even read. An update asks Busy() first and goes on only on false.
  const std::vector<Row> rows = {
      // Only rateLimitKB: the others go to 0 and the window off.
      {"bandwidth", "set_bandwidth", R"({"rateLimitKB":500})",
       {"GetSettings()", "SaveSettings(" + EncodeJson(bandwidth) + ")"}, R"({"ok":true})", "", settings},
      {"window", "set_bandwidth", R"({"maxCpus":2,"backupWindow":{"enabled":true,"startHour":20,"endHour":5}})",
       {"GetSettings()", "SaveSettings(" + EncodeJson(window) + ")"}, R"({"ok":true})", "", settings},
      // Hours outside 0-23 would make the window arithmetic give "now" or
      // a time thousands of years ago: refused, nothing is stored.
      {"window start 24", "set_bandwidth", R"({"backupWindow":{"enabled":true,"startHour":24,"endHour":5}})", {},
       "", "backup window: start hour 24 outside 0-23", settings},
      {"window end -1", "set_bandwidth", R"({"backupWindow":{"enabled":true,"startHour":22,"endHour":-1}})", {}, "",
       "backup window: end hour -1 outside 0-23", settings},
      {"bandwidth failing", "set_bandwidth", "{}", {"GetSettings()", "SaveSettings(" + EncodeJson([] {
                                                      model::Settings s = SomeSettings();
                                                      // "{}" names none of the four values, so all of them
                                                      // are reset. SaveSettings is still called with them,
                                                      // and its failure becomes the command's error.
                                                      s.RateLimitKB = s.MaxCPUs = s.DaytimeRateLimitKB = 0;
                                                      s.BackupWindow = {};
                                                      return s;
                                                    }()) + ")"},
       "", "disk full",
       [](FakeAPI& a) {
         a.Answer("GetSettings", SomeSettings());
         a.Fail("SaveSettings", Error("disk full"));
       }},
      {"unenroll", "unenroll", "", {"GetSettings()", "SaveSettings(" + EncodeJson(unenrolled) + ")"}, "", "", settings},
      {"update", "update_agent", "", {"Busy()", "selfUpdate"}, "", ""},
      // Busy: nothing is downloaded.
      {"update busy", "update_agent", "", {"Busy()"}, "",
       "Gerät beschäftigt (Sicherung/Wiederherstellung läuft) — Update verschoben",
       [](FakeAPI& a) { a.Answer("Busy", true); }},
  };
  for (const Row& r : rows) Check(r);
  // Set after the loop because the rows share one recorder; set earlier, the successful update row
  // would fail too. The failing update makes the same two calls, and its text reaches the caller
  // unchanged.
  update_error_ = "heruntergeladene Datei zu klein (12 Bytes) — Abbruch";
  Check({"update failing", "update_agent", "", {"Busy()", "selfUpdate"}, "", update_error_});
}

TEST_F(CommandTableTest, Diagnostics) {
  auto script = [](FakeAPI& a) {
    a.Answer("ListVaults", Vaults());
    // The 1 lets the first test pass and fails those after it: "NAS" is fine, "PBS" and "S3" both
    // carry the error. An unreachable vault is part of the report and does not fail the command.
    a.Fail("TestExistingVault", Error("PBS nicht erreichbar"), 1);
    model::JobRecord j;
    j.ID = "j-9";
    j.Type = "backup";
    j.Status = "error";
    j.Error = "restic: kaputt";
    j.StartedAt = Time::Unix(1765800000).UTC();
    a.Answer("ListJobs", std::vector<model::JobRecord>{j});
  };
  // The history query the command must make: failed jobs of every item, vault and type, at most 5
  // from the start of the list.
  const std::string filter = R"({item="" vault="" type="" status="error" limit=5 offset=0})";
  // Each vault is tested in turn with a limit of 20 seconds of its own. Of two items one is
  // enabled, hence itemCount 2 and enabledItems 1. A job is reduced to type, error and start time;
  // its id is not passed on.
  Check({"diagnostics",
         "diagnostics",
         "",
         {R"(ListVaults())", R"(TestExistingVault[20s](")" + kV + R"("))", R"(TestExistingVault[20s](")" + kB + R"("))",
          R"(TestExistingVault[20s](")" + kA + R"("))", "ListItems()", "ListJobs(" + filter + ")"},
         R"({"vaults":[{"name":"NAS","type":"local","ok":true},{"name":"PBS","type":"pbs","ok":false,"error":"PBS nicht erreichbar"},)"
         R"({"name":"S3","type":"s3","ok":false,"error":"PBS nicht erreichbar"}],"itemCount":2,"enabledItems":1,)"
         R"("recentErrors":[{"type":"backup","error":"restic: kaputt","at":"2025-12-15T12:00:00Z"}]})",
         "",
         script});
  // A failed history query leaves the list empty; both lists stay arrays.
  Check({"diagnostics empty",
         "diagnostics",
         "",
         {"ListVaults()", "ListItems()", "ListJobs(" + filter + ")"},
         R"({"vaults":[],"itemCount":2,"enabledItems":1,"recentErrors":[]})",
         "",
         [](FakeAPI& a) { a.Fail("ListJobs", Error("database locked")); }});
}

TEST_F(CommandTableTest, UnknownKindsAndCase) {
  // Kinds are matched with their case, so "List_Items" is as unknown as a made-up word. The empty
  // kind gives the same text with nothing behind the colon. None of them makes a call.
  for (const char* kind : {"frobnicate", "List_Items", "LIST_DISKS", ""}) {
    Check({kind, kind, "", {}, "", std::string("unbekannter Befehl: ") + kind});
  }
}

// Every command gets a result in order; failures are results too, and the
// commands after them still run.
TEST_F(CommandTableTest, ExecuteCommandsGivesOneResultPerCommandInOrder) {
  FakeAPI api;
  api.Answer("ListItems", Items());
  CommandTable table(api, deps_);
  // Successes and failures alternate on purpose: c-2 fails for its kind and c-4 while decoding,
  // yet c-3 between them still deletes its item.
  auto results = table.executeCommands({Cmd("list_disks", "", "c-1"), Cmd("nope", "", "c-2"),
                                        Cmd("delete_item", R"({"itemId":")" + kA + R"("})", "c-3"),
                                        Cmd("get_item", R"({"itemId":3})", "c-4")});
  ASSERT_EQ(results.size(), 4u);
  // An empty list is a result and is written as []; c-3 below answers nothing, and its JSON has no
  // result key.
  EXPECT_EQ(EncodeJson(results[0]), R"({"id":"c-1","ok":true,"result":[]})");
  EXPECT_EQ(EncodeJson(results[1]), R"({"id":"c-2","ok":false,"error":"unbekannter Befehl: nope"})");
  EXPECT_EQ(EncodeJson(results[2]), R"({"id":"c-3","ok":true})");
  EXPECT_EQ(results[3].OK, false);
  // One call in total: the disk list never asks the API, and the two failing commands end before
  // they would.
  EXPECT_THAT(api.CallTexts(), ElementsAre(R"(DeleteItem(")" + kA + R"("))"));
}

// The commands of one reply run strictly in their order, the long mailbox
// kinds too: an extraction that follows an opening finds its session, and
// every result is there when the call returns.
TEST_F(CommandTableTest, MailboxCommandsRunInTheirTurn) {
  FakeAPI api;
  api.Answer("ListItems", Items());
  api::MailSession session;
  // The commands that follow the opening name this same id, as a server would after reading the
  // first answer.
  session.id = "m-s";
  api.Answer("OpenMailboxSnapshot", session);
  api.Answer("ExtractMailboxMessages", int64_t{3});
  api.Answer("RestoreMailboxToServer", int64_t{2});
  CommandTable table(api, deps_);
  // Stands for the client's lifetime. The first batch runs with it alive; it is cancelled in the
  // middle of the second.
  auto cc = WithCancel(kBg);
  auto results = table.executeCommands(
      {Cmd("open_mailbox", R"({"itemId":")" + kA + R"(","snapshotId":"s1"})", "m-1"),
       Cmd("extract_mail", R"({"sessionId":"m-s","paths":["INBOX/1.eml"],"target":"/restore"})", "m-2"),
       Cmd("restore_mailbox", R"({"sessionId":"m-s","paths":["INBOX/1.eml"],"target":{"host":"h"}})", "m-3"),
       Cmd("close_mailbox", R"({"sessionId":"m-s"})", "m-4")},
      ResultLink{.ctx = cc.ctx});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(EncodeJson(results[0]),
            R"({"id":"m-1","ok":true,"result":{"sessionId":"m-s","folders":[],"account":"anna@imap.example.org"}})");
  EXPECT_EQ(EncodeJson(results[1]), R"({"id":"m-2","ok":true,"result":{"count":3}})");
  EXPECT_EQ(EncodeJson(results[2]), R"({"id":"m-3","ok":true,"result":{"count":2}})");
  EXPECT_EQ(EncodeJson(results[3]), R"({"id":"m-4","ok":true})");
  // Opening also calls ListItems to find the account name. Those calls are left out so that the
  // order of the four mailbox operations can be compared directly.
  std::vector<std::string> mail_ops;
  for (const auto& c : api.Calls()) {
    if (c.op != "ListItems") mail_ops.push_back(c.op);
  }
  EXPECT_THAT(mail_ops, ElementsAre("OpenMailboxSnapshot", "ExtractMailboxMessages", "RestoreMailboxToServer",
                                    "CloseMailboxSnapshot"));

  // The opening runs under the client's context: a client that stops
  // cancels it, its error is the result, and the next command still runs.
  bool cancelled_inside = false;
  // Runs while the opening is in progress. Cancelling the client's context and then asking the
  // context the operation received shows that the two are linked; with an independent context
  // Done() would still be false.
  api.During("OpenMailboxSnapshot", [&](const Context& ctx) {
    cc.cancel();
    cancelled_inside = ctx.Done();
  });
  // The fake does not fail by itself when cancelled, so the error that a cancelled opening would
  // return is scripted.
  api.Fail("OpenMailboxSnapshot", Error("abgebrochen"));
  results = table.executeCommands({Cmd("open_mailbox", R"({"itemId":")" + kA + R"(","snapshotId":"s1"})", "m-5"),
                                   Cmd("list_disks", "", "m-6")},
                                  ResultLink{.ctx = cc.ctx});
  EXPECT_TRUE(cancelled_inside);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(EncodeJson(results[0]), R"({"id":"m-5","ok":false,"error":"abgebrochen"})");
  // The client is already cancelled at this point, yet the command still gets its turn and its
  // result. Each command of a reply is answered, however the one before it ended.
  EXPECT_EQ(EncodeJson(results[1]), R"({"id":"m-6","ok":true,"result":[]})");
}

// A background kind has answered before it ends, so a later failure can
// only reach the log: a verify's as a maintenance's does.
TEST_F(CommandTableTest, BackgroundFailuresReachTheLog) {
  // Created before the table and therefore destroyed after it, so background threads are joined
  // while the capture still exists.
  testkit::LogCapture log;
  FakeAPI api;
  api.Fail("RunVerify", Error("Tresor gesperrt"));
  api.Fail("RunMaintenance", Error("gesperrt"));
  CommandTable table(api, deps_);
  // Success is required although the call behind it is scripted to fail: the answer is given
  // before the outcome is known.
  ASSERT_TRUE(table.runCommand(Cmd("run_verify", R"({"vaultId":")" + kV + R"("})")));
  ASSERT_TRUE(table.runCommand(Cmd("run_maintenance", R"({"vaultId":")" + kV + R"("})")));
  // The warnings are written by the background threads, so the log may be read only after they
  // have ended.
  table.Wait();
  // The two lines also differ in form: a value with a space is logged in quotes, as in "Tresor
  // gesperrt", while the single word gesperrt stands bare.
  EXPECT_THAT(log.text(), HasSubstr("WARN TRELLIS-Prüfung fehlgeschlagen vault=" + kV + " err=\"Tresor gesperrt\""));
  EXPECT_THAT(log.text(), HasSubstr("WARN TRELLIS-Wartung (Aufräumen) fehlgeschlagen vault=" + kV + " err=gesperrt"));
}

// Stop cancels what still runs in the background and waits for it; later
// background kinds start nothing.
TEST_F(CommandTableTest, StopCancelsAndJoinsBackgroundCommands) {
  FakeAPI api;
  // Atomic because the background thread writes it. It and the fake are declared before the table,
  // so the table joins its threads before either goes out of scope.
  std::atomic<bool> cancelled{false};
  // Keeps the maintenance running until its context ends. If Stop waited without cancelling, this
  // loop would never finish and the test would hang instead of failing.
  api.During("RunMaintenance", [&](const Context& ctx) {
    while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancelled = true;
  });
  CommandTable table(api, deps_);
  auto r = table.runCommand(Cmd("run_maintenance", R"({"vaultId":")" + kV + R"("})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, R"({"status":"started"})");
  table.Stop();
  // True directly after Stop shows both halves: the task was cancelled, and Stop returned only
  // once the task had run to its end.
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(api.Calls().size(), 1u);
}

// A text with a NUL byte is cut there by every path, program argument and
// C call it reaches, so it would name another place than the one checked.
// Every payload holding one is refused before its kind runs, naming the
// field; nothing is called.
TEST_F(CommandTableTest, PayloadTextsWithANulAreRefused) {
  // A valid item and snapshot for most rows, so the NUL is the only thing wrong with their
  // payloads. Without them a refusal could come from the id check instead.
  const std::string item = R"("itemId":")" + kA + R"(","snapshotId":"s1")";
  // Six ordinary characters in the payload; the zero byte appears only when JSON decoding turns
  // the escape into one.
  const std::string nul = R"(\u0000)";
  const std::vector<Row> rows = {
      {"restore target", "start_restore", "{" + item + R"(,"target":"/etc)" + nul + R"(/../tmp/x"})", {}, "",
       "target contains a NUL byte"},
      {"restore include", "start_restore", "{" + item + R"(,"toOriginal":true,"includes":["/srv",")" + nul + R"("]})",
       {}, "", "includes[1] contains a NUL byte"},
      {"restore snapshot", "start_restore", R"({"itemId":")" + kA + R"(","snapshotId":"s1)" + nul + R"(","target":"/r"})",
       {}, "", "snapshotId contains a NUL byte"},
      {"linux image", "restore_linuximage", "{" + item + R"(,"target":"/dev/sdb)" + nul + R"(x"})", {}, "",
       "target contains a NUL byte"},
      {"hyper-v", "restore_hyperv", "{" + item + R"(,"target":"C:)" + nul + R"("})", {}, "", "target contains a NUL byte"},
      {"exchange", "restore_exchange", "{" + item + R"(,"target":")" + nul + R"("})", {}, "",
       "target contains a NUL byte"},
      {"pve from vault", "restore_pve_vault", "{" + item + R"(,"targetStorage":"local)" + nul + R"("})", {}, "",
       "targetStorage contains a NUL byte"},
      {"database", "restore_database", "{" + item + R"(,"target":{"engine":"mysql","host":"db)" + nul + R"("}})", {},
       "", "target.host contains a NUL byte"},
      {"browse", "browse_snapshot", "{" + item + R"(,"dir":"/srv)" + nul + R"(/../etc"})", {}, "",
       "dir contains a NUL byte"},
      {"delete snapshots", "delete_snapshots", R"({"vaultId":")" + kV + R"(","ids":["a",")" + nul + R"("]})", {}, "",
       "ids[1] contains a NUL byte"},
      {"create item", "create_item", R"({"name":"Neu","vaultId":")" + kV + R"(","sources":["/srv)" + nul + R"("]})",
       {}, "", "sources[0] contains a NUL byte"},
      {"create vault", "create_vault", R"({"name":"N","type":"local","localPath":"/srv)" + nul + R"(/../etc"})", {}, "",
       "localPath contains a NUL byte"},
      {"update vault", "update_vault", R"({"vaultId":")" + kV + R"(","name":"N","devMountPath":"/mnt)" + nul + R"("})",
       {}, "", "devMountPath contains a NUL byte"},
      {"pve backup", "pve_backup", R"({"vmids":[100],"storage":"local)" + nul + R"(","mode":"snapshot"})", {}, "",
       "storage contains a NUL byte"},
      {"pve restore", "pve_restore", R"({"volid":"local:backup/x)" + nul + R"(","newVmid":100})", {}, "",
       "volid contains a NUL byte"},
      {"pve backups", "list_pve_backups", R"({"storage":"local)" + nul + R"("})", {}, "",
       "storage contains a NUL byte"},
      {"mail extract", "extract_mail", R"({"sessionId":"m","paths":["INBOX/1"],"target":"/srv)" + nul + R"("})", {}, "",
       "target contains a NUL byte"},
      {"mail restore", "restore_mailbox", R"({"sessionId":"m","paths":["INBOX/1"],"target":{"host":"imap)" + nul +
                                              R"("}})",
       {}, "", "target.host contains a NUL byte"},
      {"database probe", "test_database", R"({"engine":"mysql","username":"root)" + nul + R"("})", {}, "",
       "username contains a NUL byte"},
      {"tables", "list_tables", R"({"cfg":{"engine":"mysql"},"db":"shop)" + nul + R"("})", {}, "",
       "db contains a NUL byte"},
      {"mailbox probe", "test_mailbox", R"({"host":"imap","password":"pw)" + nul + R"("})", {}, "",
       "password contains a NUL byte"},
      {"directory", "list_dir", R"({"path":"/home)" + nul + R"(/../etc"})", {}, "", "path contains a NUL byte"},
      {"job log", "get_job_log", R"({"jobId":"../x)" + nul + R"("})", {}, "", "jobId contains a NUL byte"},
      // A key is a text too (a database's table selection).
      {"key", "test_database", R"({"engine":"mysql","tables":{"s)" + nul + R"(":["t"]}})", {}, "",
       "tables.s\\0 contains a NUL byte"},
      // An escaped backslash before "u0000" is no NUL.
      {"escaped backslash", "list_dir", R"({"path":"/srv/\\u0000"})", {R"(browse.ListDir(/srv/\u0000))"},
       R"([{"name":"a","path":"/srv/\\u0000/a","isDir":true,"size":0}])", ""},
  };
  for (const Row& r : rows) Check(r);
}

// The exact payload of the review, through the real command table over the
// real service and engine. Cut at the NUL the target is "/etc", and a root
// agent restored into /etc/tmp/x; with a link the same: "W/l_etc\0/../x"
// reads as W/x but is /etc to restic. Both are refused with the field named,
// and no restore reaches restic (a stand-in here, which would record it and
// refuse to write) nor the history.
TEST(NulInPayloadsOnTheService, RestoreTargetIsRefusedAndNothingIsWritten) {
  testkit::EngineHome home;
  const std::string wrap = home.Join("wrap");
  ASSERT_TRUE(sys::MkdirAll(wrap, 0700));
  // The wrapper is set before the engine starts, so restic calls during the test go to it. It
  // refuses restore runs and keeps a record that the end of the test reads.
  home.Settings([&](model::Settings& s) { s.ResticPath = testkit::WriteRefusingResticWrapper(wrap, "restore"); });
  model::Vault v = home.SharedVault();
  home.Put(v);
  const model::ProtectedItem it = testkit::EngineHome::FilesItem("Web", {"/srv"}, v.ID);
  home.Put(it);
  const std::string w = home.Join("W");
  ASSERT_TRUE(sys::MkdirAll(w, 0700));
  // Creates the link for the second target: l_etc leads out of W to /etc, while W/l_etc/../x read
  // as plain text stays inside W.
  ASSERT_EQ(::symlink("/etc", (w + "/l_etc").c_str()), 0);
  engine::Engine& eng = home.Start();
  auto svc = api::Service::New(home.cfg(), home.secrets(), home.hist(), eng);
  {
    // The block ends the table before the service is dropped, because the table holds only a
    // reference to the API it calls.
    CommandTable table(*svc);
    // Raw strings, so the escape is still JSON text here and becomes a NUL only when the command's
    // payload is decoded.
    for (const std::string& target : {std::string(R"(/etc\u0000/../tmp/x)"), w + R"(/l_etc\u0000/../x)"}) {
      SCOPED_TRACE(target);
      const std::string payload =
          R"({"itemId":")" + it.ID.String() + R"(","snapshotId":"latest","target":")" + target + R"("})";
      auto r = table.runCommand(Cmd("start_restore", payload));
      ASSERT_FALSE(r) << "accepted";
      EXPECT_EQ(r.error().message(), "target contains a NUL byte");
    }
    table.Wait();
  }
  svc.reset();  // waits for any restore it started
  // Looks at the recorded runs and not just at the error, so a restore that was started and then
  // failed would still be noticed.
  for (const std::string& run : testkit::WrapperCalls(wrap)) EXPECT_EQ(run.find("restore"), std::string::npos) << run;
  // A restore that had been accepted would leave a job record; an empty history shows that the
  // refusal came before any job was made.
  EXPECT_THAT(*home.hist().List({}), ::testing::IsEmpty());
  EXPECT_FALSE(sys::PathExists("/etc/tmp/x"));
  EXPECT_FALSE(sys::PathExists(w + "/x"));
}

// One set_policy must not give several items the same schedule ids: the
// next-run times are kept per schedule id, so items would overwrite each
// other's. Shown with the real service, with and without ids in the payload.
TEST(SetPolicyOnTheService, EveryItemGetsSchedulesOfItsOwn) {
  testkit::EngineHome home;
  model::Vault v = home.LocalVault("NAS", home.Join("nas"), "pw");
  home.Put(v);
  home.Put(testkit::EngineHome::FilesItem("Web", {"/srv"}, v.ID));
  home.Put(testkit::EngineHome::FilesItem("Mail", {"/var/mail"}, v.ID));
  engine::Engine& eng = home.Start();
  auto svc = api::Service::New(home.cfg(), home.secrets(), home.hist(), eng);
  CommandTable table(*svc);
  // The first payload has two schedules without ids, the second has one with a fixed id. They run
  // one after the other on the same two items, so the second also has to replace what the first
  // stored.
  for (const std::string payload :
       {R"({"schedules":[{"kind":"daily","at":"02:00","enabled":true},{"kind":"hourly","enabled":true}]})",
        R"({"schedules":[{"id":"00000000-0000-4000-8000-0000000000cc","kind":"daily","at":"02:00","enabled":true}]})"}) {
    SCOPED_TRACE(payload);
    auto r = table.runCommand(Cmd("set_policy", payload));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(**r, R"({"count":2})");
    std::set<Uuid> ids;
    size_t n = 0;
    // Counts every schedule of every item and collects the ids in a set, where equal ids fall
    // together.
    for (const model::ProtectedItem& it : svc->ListItems()) {
      for (const model::Schedule& s : it.Schedules) {
        EXPECT_FALSE(s.ID.IsNil());
        ids.insert(s.ID);
        ++n;
      }
    }
    // Two items times the schedules of the payload: 2 x 2 = 4 for the one with "hourly", 2 x 1 = 2
    // for the other. Any left over from the first round would raise the second count.
    EXPECT_EQ(n, 2 * size_t{payload.find("hourly") != std::string::npos ? 2u : 1u});
    // Equal sizes mean that all ids differ, within one item as well as between items. The fixed id
    // of the second payload, if copied to both items, would give 1 against 2.
    EXPECT_EQ(ids.size(), n) << "two items share a schedule id";
  }
}

// Records stored with a long name (200 characters: by an older version,
// by the server's create_item, by hand) keep working in every remote
// command that leaves the name as it is: set_policy reaches all five items,
// not only those before the long name; set_item_enabled switches it; a
// global vault made earlier with such a name still takes the server's
// changes.
TEST(LongNamesOnTheService, StoredRecordsKeepWorkingInRemoteCommands) {
  testkit::EngineHome home;
  model::Vault v = home.LocalVault("NAS", home.Join("nas"), "pw");
  home.Put(v);
  // "Sicherung " has 10 characters, and 190 more make 200.
  const std::string long_name = "Sicherung " + std::string(190, 'l');  // 200 characters
  std::vector<Uuid> ids;
  // The long name stands third of five, with items before and after it, so a policy that stopped
  // there would show as a count below 5. ids keeps the same order, which makes ids[2] the item
  // with the long name.
  for (const std::string name : {"A", "B", long_name.c_str(), "D", "E"}) {
    model::ProtectedItem it = testkit::EngineHome::FilesItem(name, {"/srv/" + name.substr(0, 1)}, v.ID);
    home.Put(it);
    ids.push_back(it.ID);
  }
  const std::string share = home.Join("share");
  // A vault as an earlier sync would have left it. Its path is the share from the config below
  // plus "/nas1", the name given to the sync as its last argument.
  model::Vault global = home.LocalVault(long_name, share + "/nas1", "pw");
  global.GlobalID = "g-1";
  // Differs from the hash of the config below, so the sync has a change to apply; the check for
  // the new hash at the end shows that it did.
  global.GlobalConfigHash = "applied-before";
  home.Put(global);
  engine::Engine& eng = home.Start();
  auto svc = api::Service::New(home.cfg(), home.secrets(), home.hist(), eng);
  {
    CommandTable table(*svc);
    auto policy = table.runCommand(
        Cmd("set_policy", R"({"schedules":[{"kind":"daily","at":"02:00","enabled":true}],"retention":{"keepLast":7}})"));
    // Compares the result JSON or, if the command failed, its error text, so a failure prints the
    // reason instead of ending the test.
    EXPECT_EQ(policy ? **policy : policy.error().message(), R"({"count":5})");
    for (const Uuid& id : ids) {
      auto it = home.cfg().ItemByID(id);
      ASSERT_TRUE(it);
      SCOPED_TRACE(it->Name.substr(0, 12));
      EXPECT_EQ(it->Schedules.size(), 1u);
      // The size check above does not stop the test, so this guard prevents reading the first
      // element of an empty list.
      if (!it->Schedules.empty()) {
        EXPECT_EQ(it->Schedules[0].At, "02:00");
      }
      EXPECT_EQ(it->Retention.KeepLast, 7);
    }
    // Changes the enabled flag on the long-named item alone; the name must come through unchanged,
    // neither refused nor shortened.
    auto off = table.runCommand(Cmd("set_item_enabled", R"({"itemId":")" + ids[2].String() + R"(","enabled":false})"));
    EXPECT_TRUE(off) << off.error().message();
    EXPECT_FALSE(home.cfg().ItemByID(ids[2])->Enabled);
    EXPECT_EQ(home.cfg().ItemByID(ids[2])->Name, long_name);
    table.Wait();
  }
  GlobalVaultErrors errors;
  // Carries the same long name as the stored vault, so the sync is asked to change the retention
  // and not to rename anything.
  const std::string config = R"({"name":")" + long_name + R"(","type":"local","localPath":")" + share +
                             R"(","retention":{"keepLast":3}})";
  syncGlobalVaults(*svc, {mgmt::GlobalVault{.ID = "g-1", .Name = long_name, .Type = "local", .Config = {config}}},
                   errors, "nas1");
  EXPECT_TRUE(errors.Copy().empty()) << errors.Copy()[0].Error;
  auto updated = home.cfg().VaultByID(global.ID);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->GlobalConfigHash, hashGlobalConfig(config));
  EXPECT_EQ(updated->Retention.KeepLast, 3);
  EXPECT_EQ(updated->Name, long_name);
}

// Where the server gives a name, one longer than a name may be (1024
// characters) is refused with the service's text and stores nothing; a test
// of a vault stores no name and judges none; the server's long real names
// pass.
TEST(LongNamesOnTheService, AreRefusedWhereTheServerGivesOne) {
  testkit::EngineHome home;
  model::Vault v = home.LocalVault("NAS", home.Join("nas"), "pw");
  home.Put(v);
  model::ProtectedItem item = testkit::EngineHome::FilesItem("Web", {"/srv"}, v.ID);
  home.Put(item);
  engine::Engine& eng = home.Start();
  auto svc = api::Service::New(home.cfg(), home.secrets(), home.hist(), eng);
  const std::string share = home.Join("share");
  ASSERT_TRUE(sys::MkdirAll(share, 0700));
  // One character over the limit of 1024, so the cases test the boundary itself.
  const std::string too_long(1025, 'n');
  const std::string item_refusal = "item name must not be longer than 1024 characters";
  const std::string vault_refusal = "vault name must not be longer than 1024 characters";
  // A copy of the whole configuration. Comparing against it after the four cases shows that
  // neither the refusals nor the vault test stored anything.
  const model::Config before = home.cfg().Get();
  {
    CommandTable table(*svc);
    // An empty refusal means that the command must succeed. That holds for test_vault, which gets
    // the same overlong name as the others but does not store it.
    const struct {
      std::string kind;
      std::string payload;
      std::string refusal;
    } cases[] = {
        {"create_item",
         R"({"name":")" + too_long + R"(","vaultId":")" + v.ID.String() + R"(","sources":["/srv"],"enabled":true})",
         item_refusal},
        {"create_vault", R"({"name":")" + too_long + R"(","type":"local","localPath":")" + share + R"("})",
         vault_refusal},
        {"update_vault", R"({"vaultId":")" + v.ID.String() + R"(","name":")" + too_long + R"(","type":"local"})",
         vault_refusal},
        {"test_vault", R"({"name":")" + too_long + R"(","type":"local","localPath":")" + share + R"("})", ""},
    };
    for (const auto& c : cases) {
      auto r = table.runCommand(Cmd(c.kind, c.payload));
      EXPECT_EQ(r ? "" : r.error().message(), c.refusal) << c.kind;
    }
    EXPECT_EQ(home.cfg().Get(), before);
    // 200 characters, well inside the limit, and in contrast to the cases above this item is
    // really created.
    const std::string real(200, 'r');
    auto made = table.runCommand(Cmd("create_item", R"({"name":")" + real + R"(","vaultId":")" + v.ID.String() +
                                                        R"(","sources":["/srv"],"enabled":true})"));
    EXPECT_TRUE(made) << made.error().message();
    table.Wait();
  }
  // A global vault with such a name is reported back and not made; a long
  // real one is made.
  GlobalVaultErrors errors;
  // The name that counts is the one inside the config. The outer "Zentral" stays short in both
  // syncs, yet the first is refused and the vault made by the second bears the config's name.
  auto global = [&](const std::string& name) {
    return mgmt::GlobalVault{.ID = "g-1", .Name = "Zentral", .Type = "local",
                             .Config = {R"({"name":")" + name + R"(","type":"local","localPath":")" + share + R"("})"}};
  };
  syncGlobalVaults(*svc, {global(too_long)}, errors, "nas1");
  ASSERT_EQ(errors.Copy().size(), 1u);
  EXPECT_EQ(errors.Copy()[0].Error, vault_refusal);
  const std::string real(200, 'z');
  // Same global id and same errors object as before: a sync that succeeds must also take back the
  // error reported by the previous one.
  syncGlobalVaults(*svc, {global(real)}, errors, "nas1");
  ASSERT_TRUE(errors.Copy().empty()) << errors.Copy()[0].Error;
  size_t globals = 0;
  for (const model::Vault& x : svc->ListVaults()) {
    // Skips the ordinary vault "NAS", which has no global id. The count of 1 then also shows that
    // the refused attempt left no vault behind.
    if (x.GlobalID.empty()) continue;
    ++globals;
    EXPECT_EQ(x.Name, real);
  }
  EXPECT_EQ(globals, 1u);
}

// On the service, settings change in one step and keep what the command
// does not name (the management credentials above all).
TEST(SetBandwidthOnTheService, KeepsTheLinkAndItsKey) {
  testkit::EngineHome home;
  engine::Engine& eng = home.Start();
  auto svc = api::Service::New(home.cfg(), home.secrets(), home.hist(), eng);
  // Starting values: the link and its key must survive set_bandwidth, while the processor limit of
  // 3 must be reset by it.
  ASSERT_TRUE(svc->UpdateSettings([](model::Settings& s) -> Result<void> {
    s.Management.Enabled = true;
    s.Management.ServerURL = "https://trellis.example";
    s.Management.DeviceKey = "key-1";
    s.MaxCPUs = 3;
    return {};
  }));
  CommandDeps deps;
  // Passes the change to the service's own update, so reading, changing and storing happen in one
  // step. Unset, the table would read with GetSettings and write back with SaveSettings. The
  // lambda holds svc by reference, so the service must outlive the table.
  deps.update_settings = [&](const std::function<Result<void>(model::Settings&)>& f) {
    return svc->UpdateSettings(f);
  };
  CommandTable table(*svc, deps);
  ASSERT_TRUE(table.runCommand(Cmd("set_bandwidth", R"({"rateLimitKB":250})")));
  // The named rate is stored as 250, the unnamed processor limit goes from 3 to 0, and the key is
  // still there. The key is read through ManagementLink.
  EXPECT_EQ(svc->GetSettings().RateLimitKB, 250);
  EXPECT_EQ(svc->GetSettings().MaxCPUs, 0);
  EXPECT_EQ(svc->ManagementLink().DeviceKey, "key-1");
  ASSERT_TRUE(table.runCommand(Cmd("unenroll", "")));
  // Leaving the server empties the whole management record, the key included, but the limit set
  // before it stays at 250.
  EXPECT_EQ(svc->ManagementLink(), model::ManagementConfig{});
  EXPECT_EQ(svc->GetSettings().RateLimitKB, 250);
}

}  // namespace
}  // namespace corvid::mgmtagent
