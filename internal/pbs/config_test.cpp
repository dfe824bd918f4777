/*
 * Checks the settings rules, the URL encodings, and the parsing of snapshot ids and of the
 * server's snapshot list. Stream counts are tested through the functions that take the value as an
 * argument, because the wrappers that read the environment keep their first answer for the life of
 * the process. Error texts are compared literally, so a change of wording has to be made here too.
 */
#include "pbs/config.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "pbs/snapshot.h"
#include "testing/matchers.h"

namespace corvid::pbs {
namespace {

using testkit::ErrorMessageIs;
using testkit::IsOk;

TEST(StreamCount, Rule) {
  struct Case {
    const char* value;
    int want;
  };
  // 64 and 65 stand on both sides of the upper limit, and "0032" is read as decimal despite its
  // leading zeros. The twenty nines do not fit into 64 bits and must be refused, not wrapped into
  // some valid number.
  for (const Case& tc : {Case{nullptr, 8}, Case{"", 8}, Case{"1", 1}, Case{"64", 64}, Case{"65", 8}, Case{"0", 8},
                         Case{"-3", 8}, Case{"abc", 8}, Case{"4x", 8}, Case{"+16", 16}, Case{"0032", 32},
                         Case{"99999999999999999999", 8}}) {
    // Streaming a null char pointer is undefined, so the unset case gets a name of its own.
    EXPECT_EQ(parseStreamCount(tc.value), tc.want) << (tc.value ? tc.value : "<unset>");
  }
  // Without a usable value the caller's default holds; a usable one wins.
  EXPECT_EQ(parseStreamCount(nullptr, 3), 3);
  // "0" is a number but out of range, and it yields the caller's 3, not the usual 8.
  EXPECT_EQ(parseStreamCount("0", 3), 3);
  EXPECT_EQ(parseStreamCount("12", 3), 12);
}

TEST(StreamCount, UploadStreamsFollowTheCpus) {
  // One CPU is raised to 2 and 64 are cut to 8; between these limits the count is taken over as it
  // is.
  for (auto [cpus, want] : {std::pair{1, 2}, {2, 2}, {3, 3}, {6, 6}, {8, 8}, {64, 8}}) {
    EXPECT_EQ(uploadStreamsForCpus(cpus), want) << cpus << " CPUs";
  }
}

TEST(Addresses, BaseURL) {
  EXPECT_EQ(baseURL(Config{.Host = "pbs.example", .Port = 0}), "https://pbs.example:8007");
  EXPECT_EQ(baseURL(Config{.Host = "10.0.0.5", .Port = 8443}), "https://10.0.0.5:8443");
  // With or without brackets, the address leads to the same URL.
  EXPECT_EQ(baseURL(Config{.Host = "fd00::1"}), "https://[fd00::1]:8007");
  EXPECT_EQ(baseURL(Config{.Host = "[fd00::1]"}), "https://[fd00::1]:8007");
  EXPECT_EQ(hostForURL("fd00::1"), "[fd00::1]");
  EXPECT_EQ(hostForURL("pbs"), "pbs");
}

TEST(Encoding, QueryAndPath) {
  // Keys come out in the order of the map, not as written here. The line break in the value turns
  // into %0D%0A and the colon into %3A, so the value cannot begin a header line of its own.
  EXPECT_EQ(encodeQuery({{"store", {"a b"}}, {"backup-id", {"x&y=z"}}, {"ns", {"r\r\nHost: evil"}}}),
            "backup-id=x%26y%3Dz&ns=r%0D%0AHost%3A+evil&store=a+b");
  EXPECT_EQ(encodeQuery({}), "");
  // A blank is %20 in a path but '+' in a query, and the escaped slash keeps the text a single
  // segment.
  EXPECT_EQ(pathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(pathEscape("store_1-x.y~"), "store_1-x.y~");
}

TEST(Validate, KeepsOutsideTextOutOfRequests) {
  const Config good{.Host = "pbs.example", .Datastore = "store1", .AuthID = "root@pam!corvid", .Secret = "abc-123"};
  EXPECT_FALSE(validateConfig(good));
  // A configuration without token id and secret passes as well.
  EXPECT_FALSE(validateConfig(Config{.Host = "[fd00::1]", .Datastore = "s"}));
  struct Case {
    Config cfg;
    std::string message;
  };
  // Each case breaks a single setting, because validateConfig returns at the first problem and a
  // second one would go unseen. Refused values appear quoted with their control characters
  // escaped; the two token cases share one message that quotes nothing.
  const Case cases[] = {
      {Config{.Host = "pbs\r\nX-Evil: 1", .Datastore = "s"}, "PBS: ungültiger Servername \"pbs\\r\\nX-Evil: 1\""},
      {Config{.Host = "pbs/path", .Datastore = "s"}, "PBS: ungültiger Servername \"pbs/path\""},
      {Config{.Host = "pbs host", .Datastore = "s"}, "PBS: ungültiger Servername \"pbs host\""},
      {Config{.Host = "user@pbs", .Datastore = "s"}, "PBS: ungültiger Servername \"user@pbs\""},
      {Config{.Host = "", .Datastore = "s"}, "PBS: ungültiger Servername \"\""},
      {Config{.Host = "pbs", .Port = 70000, .Datastore = "s"}, "PBS: ungültiger Port 70000"},
      {Config{.Host = "pbs", .Datastore = ""}, "PBS: ungültiger Datastore-Name \"\""},
      {Config{.Host = "pbs", .Datastore = "s\n"}, "PBS: ungültiger Datastore-Name \"s\\n\""},
      {Config{.Host = "pbs", .Datastore = "s", .Namespace = "a\rb"}, "PBS: ungültiger Namespace \"a\\rb\""},
      {Config{.Host = "pbs", .Datastore = "s", .AuthID = "id\r\n"},
       "PBS: Token-ID oder Token-Secret enthält unzulässige Zeichen"},
      {Config{.Host = "pbs", .Datastore = "s", .AuthID = "id", .Secret = "top\nsecret"},
       "PBS: Token-ID oder Token-Secret enthält unzulässige Zeichen"},
  };
  for (const Case& tc : cases) EXPECT_THAT(validateConfig(tc.cfg), ErrorMessageIs(tc.message));
}

TEST(SnapshotID, Parse) {
  auto ok = ParseSnapshotID("host/db01/1700000000");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->BackupType, "host");
  EXPECT_EQ(ok->BackupID, "db01");
  EXPECT_EQ(ok->BackupTime, 1700000000);
  // The round trip shows that ID() joins the fields as the parser splits them. The extra
  // parentheses are needed because the macro would otherwise take the commas inside the braces as
  // separators of its arguments.
  EXPECT_EQ((Snapshot{ok->BackupType, ok->BackupID, ok->BackupTime}.ID()), "host/db01/1700000000");
  EXPECT_THAT(ParseSnapshotID("host/db01"), ErrorMessageIs("ungültige PBS-Snapshot-ID \"host/db01\""));
  EXPECT_THAT(ParseSnapshotID(""), ErrorMessageIs("ungültige PBS-Snapshot-ID \"\""));
  // Type and id are present here, so the complaint is about the time and not about the whole id.
  // "1/2" counts as the time because whatever follows the second slash belongs to it. The last
  // value is one more than the largest signed 64-bit number.
  for (std::string bad : {"host/db01/x", "host/db01/ 17", "host/db01/17x", "host/db01/-1", "host/db01/+1",
                          "host/db01/", "host/db01/1/2", "host/db01/99999999999999999999", "host/db01/9223372036854775808"}) {
    auto r = ParseSnapshotID(bad);
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 tests for a prefix, which leaves the reason after the colon open.
    EXPECT_EQ(r.error().message().rfind("ungültige Zeit in \"" + bad + "\": ", 0), 0u) << r.error().message();
  }
}

TEST(SnapshotList, ParsesServerAnswer) {
  // The list of files may hold objects with a filename or bare strings, and both give plain names.
  // A missing size becomes 0. The server's order is kept: the entry with time 20 stays ahead of
  // the one with time 10.
  auto list = parseSnapshotList(R"({"data":[
      {"backup-type":"host","backup-id":"b","backup-time":20,"size":123,"comment":"c",
       "files":[{"filename":"index.json.blob","size":1},{"filename":"drive-c.img.fidx"}],"protected":true},
      {"backup-type":"vm","backup-id":"a","backup-time":10,"files":["x.pxar.didx"]}]})");
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID(), "host/b/20");
  EXPECT_EQ((*list)[0].Size, 123);
  EXPECT_EQ((*list)[0].Comment, "c");
  EXPECT_EQ((*list)[0].Files, (std::vector<std::string>{"index.json.blob", "drive-c.img.fidx"}));
  EXPECT_EQ((*list)[1].Size, 0);
  EXPECT_EQ((*list)[1].Files, (std::vector<std::string>{"x.pxar.didx"}));
  // A null list means no snapshots and is not an error.
  EXPECT_TRUE(parseSnapshotList(R"({"data":null})")->empty());
  // One entry with a time of the wrong type, or without an id as in the next line, fails the whole
  // list.
  EXPECT_FALSE(parseSnapshotList(R"({"data":[{"backup-type":"host","backup-id":"b","backup-time":"x"}]})"));
  EXPECT_FALSE(parseSnapshotList(R"({"data":[{"backup-type":"host","backup-time":1}]})"));
  EXPECT_FALSE(parseSnapshotList("not json"));
}

}  // namespace
}  // namespace corvid::pbs
