/*
 * Checks how encoded header words become UTF-8, how mail dates become RFC 3339 text, and how
 * sender, subject and date are taken from a header section. The first tests run strings through
 * tables, so a new case is one more row. The file tests go through ReadHeaderFile, with a size
 * limit and with paths that are no regular files. The last one runs a Python script over the
 * fixture messages and compares its records with what the same functions return.
 */
#include "email/headers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/tempdir.h"

namespace corvid::email {
namespace {

const std::string kFixtures = std::string(CORVID_SOURCE_DIR) + "/internal/email/testdata";

TEST(DecodeHeader, EncodedWords) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"=?ISO-8859-1?Q?Gr=FC=DFe?=", "Gr\u00fc\u00dfe"},
      {"=?iso-8859-1?b?bfxk?=", "m\u00fcd"},
      {"=?UTF-8?B?w5xiZXI=?=", "\u00dcber"},
      {"=?us-ascii?q?a_b?=", "a b"},
      {"=?us-ascii?q?=FF?=", "\ufffd"},  // 8-bit bytes are no ASCII
      // Space between adjacent encoded words goes; other text stays.
      {"=?UTF-8?Q?a?=  \t =?UTF-8?Q?b?=", "ab"},
      {"=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b"},
      {"pre =?UTF-8?Q?a?= post", "pre a post"},
      // A charset outside the three leaves the whole text raw.
      {"=?koi8-r?b?8NLJ18XU?= and =?UTF-8?Q?x?=", "=?koi8-r?b?8NLJ18XU?= and =?UTF-8?Q?x?="},
      {"=?windows-1252?q?x?=", "=?windows-1252?q?x?="},
      // Words that do not decode stay as they are, the rest is decoded.
      {"=?UTF-8?Q?bad=ZZ?= =?UTF-8?Q?ok?=", "=?UTF-8?Q?bad=ZZ?= ok"},
      {"=?UTF-8?B?not base64?=", "=?UTF-8?B?not base64?="},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?UTF-8?Q?unterminated", "=?UTF-8?Q?unterminated"},
      {"=??Q?x?=", "=??Q?x?="},
      {"a =? b ?= c", "a =? b ?= c"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHeader(c.in), c.want) << c.in;
}

TEST(MailDate, RFC3339InItsOwnZone) {
  struct Case {
    std::string in;
    // nullopt marks text that must be refused as a whole; a date that is right up to trailing
    // words or an open comment still gives nothing.
    std::optional<std::string> want;
  } cases[] = {
      {"Tue, 1 Oct 2024 10:00:00 +0200", "2024-10-01T10:00:00+02:00"},
      {"1 Oct 2024 10:00 -0930", "2024-10-01T10:00:00-09:30"},
      {"Tue, 01 Oct 2024 10:00:00 +0000", "2024-10-01T10:00:00Z"},
      {"Tue, 01 Oct 2024 10:00:00 -0000", "2024-10-01T10:00:00Z"},
      {"tue, 01 OCT 2024 10:00:00 gmt", "2024-10-01T10:00:00Z"},
      {"Tue, 1 Oct 2024 10:00:00 PDT", "2024-10-01T10:00:00-07:00"},
      {"Tue, 1 Oct 2024 10:00:00 A", "2024-10-01T10:00:00Z"},  // military zone: unknown, -0000
      {"Tue, 1 Oct 2024 10:00:00 +0200 (CEST)", "2024-10-01T10:00:00+02:00"},
      {" Tue ,\r\n 1 (day) Oct 2024 10 : 00 : 00 +0200 ", "2024-10-01T10:00:00+02:00"},
      {"1 Oct 24 10:00:00 +0200", "2024-10-01T10:00:00+02:00"},
      {"1 Oct 99 10:00:00 +0200", "1999-10-01T10:00:00+02:00"},
      {"1 Oct 102 10:00:00 +0200", "2002-10-01T10:00:00+02:00"},
      {"29 Feb 2024 00:00:00 +0000", "2024-02-29T00:00:00Z"},
      {"29 Feb 2023 00:00:00 +0000", std::nullopt},
      {"31 Apr 2024 00:00:00 +0000", std::nullopt},
      {"1 Oct 2024 24:00:00 +0000", std::nullopt},
      {"1 Oct 2024 10:60:00 +0000", std::nullopt},
      {"1 Oct 2024 10:00:00", std::nullopt},  // no zone
      {"1 Oct 2024 10:00:00 +02", std::nullopt},
      {"1 Oct 2024 10:00:00 CEST", std::nullopt},
      {"Xyz, 1 Oct 2024 10:00:00 +0000", std::nullopt},
      {"1 Okt 2024 10:00:00 +0000", std::nullopt},
      {"1 Oct 2024 10:00:00 +0000 trailing", std::nullopt},
      {"1 Oct 2024 10:00:00 +0000 (open", std::nullopt},
      {"gestern", std::nullopt},
      {"", std::nullopt},
  };
  // The rows with short years pin the century rule: 24 becomes 2024, 99 becomes 1999, and the
  // three-digit 102 counts from 1900 and gives 2002.
  for (const auto& c : cases) EXPECT_EQ(MailDateRFC3339(c.in), c.want) << c.in;
  // For display, text that is no date is passed through unchanged instead of being dropped.
  EXPECT_EQ(ShownMailDate("gestern Abend"), "gestern Abend");
}

// The input packs several rules into one section: names match in any case, a blank may stand
// before the colon, a folded line joins with one space, the first of two Subject fields wins, and
// the From after the empty line is body text.
TEST(HeaderSection, FirstFieldsUnfolded) {
  auto h = ParseHeaderSection(
      "Received: x\r\n\tmore\r\nfrom: a\r\n b\r\nSubject: s1\r\nSubject: s2\r\nDATE : d\r\n\r\nFrom: body\r\n");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->From, "a b");
  EXPECT_EQ(h->Subject, "s1");
  EXPECT_EQ(h->Date, "d");
  // No empty line: the whole text is the section.
  auto only = ParseHeaderSection("Subject: nur Kopf");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->Subject, "nur Kopf");
  // A body line that looks like a field does not count.
  auto body = ParseHeaderSection("X: 1\n\nSubject: nein\n");
  ASSERT_TRUE(body);
  // Bare LF ends lines as well as CRLF does, and an absent field reads as an empty string, not as
  // an error.
  EXPECT_EQ(body->Subject, "");
}

TEST(HeaderSection, RefusesWhatIsNoHeader) {
  // In order: a continuation with no field before it, an mbox separator line, a line without a
  // colon, an empty name, and a name with a space in it. One such line refuses the whole section,
  // even when a good field precedes it.
  for (std::string_view bad : {" continued: first\r\n\r\n", "From sender@x Tue Oct 1 2024\r\nSubject: x\r\n\r\n",
                               "Subject: x\r\nno colon here\r\n\r\n", ": empty name\r\n\r\n",
                               "Bad Name: x\r\n\r\n"}) {
    EXPECT_FALSE(ParseHeaderSection(bad)) << bad;
  }
}

TEST(HeaderFile, ReadsOnlyTheSectionOfRegularFiles) {
  testkit::TempDir dir;
  // A long body after the header is not needed; a section longer than the
  // limit is refused.
  const std::string big = dir.Join("big.eml");
  // The body is 3 MiB against a limit of 64 KiB, so reading succeeds only if the limit applies to
  // the header section and not to the file.
  ASSERT_TRUE(sys::WriteFile(big, "Subject: gro\xc3\x9f\r\n\r\n" + std::string(3 << 20, 'x')));
  auto h = ReadHeaderFile(big, 64 << 10);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Subject, "gro\xc3\x9f");
  const std::string endless = dir.Join("endless.eml");
  std::string fields;
  // The 10000 fields come to about 149 KB with no empty line, so the section is still open when
  // the limit of 65536 bytes is reached.
  for (int i = 0; i < 10000; ++i) fields += "X-Field: " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(sys::WriteFile(endless, fields));
  EXPECT_FALSE(ReadHeaderFile(endless, 64 << 10));
  // A link to a message is not followed.
  ASSERT_EQ(::symlink(big.c_str(), dir.Join("link.eml").c_str()), 0);
  EXPECT_FALSE(ReadHeaderFile(dir.Join("link.eml")));
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(dir.Join("fifo.eml").c_str(), 0600), 0);
  EXPECT_FALSE(ReadHeaderFile(dir.Join("fifo.eml")));
}

// The fixture messages read by Python's email package and by this parser:
// sender, subject and date agree on every one.
TEST(HeaderFile, AgreesWithPythonsEmailPackage) {
  auto python = sys::LookPath("python3");
  if (!python) GTEST_SKIP() << "python3 not installed";
  std::vector<std::string> files;
  DIR* d = ::opendir((kFixtures + "/headers").c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.ends_with(".eml")) files.push_back(kFixtures + "/headers/" + name);
  }
  ::closedir(d);
  std::sort(files.begin(), files.end());
  // Keeps a moved or emptied fixture directory from passing as full agreement over no messages.
  ASSERT_GE(files.size(), 12u);

  sys::Command cmd{.path = *python, .args = {kFixtures + "/headers_oracle.py"}};
  cmd.args.insert(cmd.args.end(), files.begin(), files.end());
  auto out = sys::RunCapture(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().message();
  // The script ends each record with 0x1e, so splitting n records yields n + 1 pieces, the last
  // one to be dropped. Fields within a record are parted by 0x1f.
  std::vector<std::string> records = base::Split(out->out, "\x1e");
  ASSERT_FALSE(records.empty());
  records.pop_back();  // after the last separator
  ASSERT_EQ(records.size(), files.size()) << out->err;
  for (const std::string& rec : records) {
    std::vector<std::string> f = base::Split(rec, "\x1f");
    // The fields are path, sender, subject and date. The path comes back with the record, so the
    // comparison does not lean on the order of the output.
    ASSERT_EQ(f.size(), 4u) << rec;
    auto h = ReadHeaderFile(f[0]);
    ASSERT_TRUE(h) << f[0] << ": " << h.error().message();
    EXPECT_EQ(DecodeHeader(h->From), f[1]) << f[0];
    EXPECT_EQ(DecodeHeader(h->Subject), f[2]) << f[0];
    EXPECT_EQ(ShownMailDate(h->Date), f[3]) << f[0];
  }
}

}  // namespace
}  // namespace corvid::email
