/*
 * Pins the wording of the mail and Telegram texts and the edge values of their formatters. Job
 * records are filled in by hand with fixed times and offsets, so no expected text depends on the
 * clock or the machine's time zone. Where a whole text is compared, a changed label, space or line
 * order fails the test. Tables of cases cover sizes and durations, and the last tests check UTF-16
 * counting and cutting.
 */
#include "notify/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"

namespace corvid::notify {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Offset east of UTC in seconds, two hours.
constexpr int kCest = 2 * 3600;

// Starts at 22:59:30 and lasts 61 seconds, so the finish crosses the hour (23:00:31) and the
// duration needs both minutes and seconds. Counts, snapshot id and error are left for each test to
// set.
model::JobRecord Backup(std::string status) {
  model::JobRecord j;
  j.ID = "b9a1c1de-0000-4000-8000-000000000001";
  j.Type = "backup";
  j.Status = std::move(status);
  j.StartedAt = Time::DateFixed(2024, 5, 1, 22, 59, 30, 0, kCest);
  j.FinishedAt = j.StartedAt.Add(std::chrono::seconds(61));
  return j;
}

TEST(JobMessage, SuccessfulBackupShowsEveryLine) {
  model::JobRecord j = Backup("success");
  j.FilesNew = 3;
  j.FilesChanged = 2;
  j.BytesAdded = 1536;
  // Ten characters, so that the cut to eight shows in the body.
  j.SnapshotID = "0123456789";
  MailText m = JobMessage("Dokumente", "NAS", j);
  EXPECT_EQ(m.subject, "[Kestrel] Dokumente \u2014 erfolgreich");
  EXPECT_EQ(m.body,
            "Vorgang:      Sicherung\n"
            "Sicherung:    Dokumente\n"
            "Speicherziel: NAS\n"
            "Status:       erfolgreich\n"
            "Gestartet:    2024-05-01 22:59:30\n"
            "Beendet:      2024-05-01 23:00:31 (Dauer 1m1s)\n"
            "Neu:          3 Dateien\n"
            "Geändert:     2 Dateien\n"
            "Hinzugefügt:  1.5 KiB\n"
            "Snapshot:     01234567\n");

  // The same record gives a shorter text here: no start time, changed count or snapshot id.
  EXPECT_EQ(JobTelegram("Dokumente", "NAS", j),
            "\u2705 Kestrel \u2014 erfolgreich\n"
            "Sicherung: Dokumente \u2192 NAS\n"
            "Neu: 3 Dateien \u00b7 1.5 KiB\n"
            "Dauer: 1m1s");
}

TEST(JobMessage, FailedBackupHidesCountsAndEndsWithTheError) {
  model::JobRecord j = Backup("error");
  // Set to non-zero values so that the missing lines below are due to the error status and not to
  // empty counts.
  j.FilesNew = 3;
  j.BytesAdded = 99;
  j.SnapshotID = "abc";
  j.Error = "restic: repository is locked";
  MailText m = JobMessage("Dokumente", "NAS", j);
  EXPECT_EQ(m.subject, "[Kestrel] Dokumente \u2014 FEHLGESCHLAGEN");
  EXPECT_THAT(m.body, Not(HasSubstr("Neu:")));
  EXPECT_THAT(m.body, Not(HasSubstr("Geändert:")));
  EXPECT_THAT(m.body, Not(HasSubstr("Hinzugefügt:")));
  EXPECT_THAT(m.body, HasSubstr("Status:       FEHLGESCHLAGEN\n"));
  EXPECT_THAT(m.body, EndsWith("Snapshot:     abc\n\nMeldung:\nrestic: repository is locked\n"));

  EXPECT_EQ(JobTelegram("Dokumente", "NAS", j),
            "\u274c Kestrel \u2014 FEHLGESCHLAGEN\n"
            "Sicherung: Dokumente \u2192 NAS\n"
            "Dauer: 1m1s\n"
            "\n"
            "restic: repository is locked");
}

TEST(JobMessage, MaintenanceWithoutItemUsesTheTypeWord) {
  model::JobRecord j;
  j.Type = "prune";
  j.Status = "warning";
  j.StartedAt = Time::DateFixed(2024, 1, 2, 3, 4, 5, 0, 0);
  // The error brings its own line break. The mail body keeps it and adds another, hence the two at
  // its end.
  j.Error = "1 Sperre entfernt\n";
  MailText m = JobMessage("", "Offsite", j);
  EXPECT_EQ(m.subject, "[Kestrel] Wartung \u2014 mit Warnungen");
  EXPECT_EQ(m.body,
            "Vorgang:      Wartung\n"
            "Sicherung:    \n"
            "Speicherziel: Offsite\n"
            "Status:       mit Warnungen\n"
            "Gestartet:    2024-01-02 03:04:05\n"
            "\nMeldung:\n1 Sperre entfernt\n\n");
  // No finish time: no duration line; trailing line breaks are dropped.
  EXPECT_EQ(JobTelegram("", "Offsite", j),
            "\u26a0\ufe0f Kestrel \u2014 mit Warnungen\n"
            "Wartung: Wartung \u2192 Offsite\n"
            "\n"
            "1 Sperre entfernt");
}

// Neither "pve" nor "queued" is in the word tables, so each appears as it is, with the bullet as
// icon. The empty vault name also drops the arrow.
TEST(JobMessage, UnknownWordsShowAsThemselves) {
  model::JobRecord j;
  j.Type = "pve";
  j.Status = "queued";
  j.StartedAt = Time::DateFixed(2024, 1, 2, 3, 4, 5, 0, 0);
  EXPECT_EQ(JobTelegram("vm-101", "", j), "\u2022 Kestrel \u2014 queued\npve: vm-101");
  EXPECT_EQ(JobMessage("vm-101", "", j).subject, "[Kestrel] vm-101 \u2014 queued");
  j.Status = "cancelled";
  j.Type = "check";
  // With no item name the type word stands on both sides of the colon.
  EXPECT_THAT(JobTelegram("", "NAS", j), StartsWith("\U0001f6ab Kestrel \u2014 abgebrochen\nPrüfung: Prüfung"));
  EXPECT_EQ(TypeWord("restore"), "Wiederherstellung");
}

// 1023 and 1024, and 1048575 and 1048576, sit on either side of a unit change. INT64_MAX becomes
// 2^63 as a double, and divided by 2^60 that is 8.0 in the largest unit.
TEST(HumanBytes, Units) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // rounding of the one decimal, not of the unit
      {1048576, "1.0 MiB"},
      {int64_t{5} << 30, "5.0 GiB"},
      {int64_t{1} << 50, "1.0 PiB"},
      {INT64_MAX, "8.0 EiB"},
      {-5, "-5 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

// 499 and 500 ms lie on either side of the rounding point, and -1500 ms shows that halves move
// away from zero in negative spans too. 90061000 ms is 25 hours, 1 minute and 1 second: hours are
// not folded into days.
TEST(JobDuration, RoundsToWholeSeconds) {
  Time start = Time::DateFixed(2024, 5, 1, 12, 0, 0, 0, 0);
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {0, "0s"},       {499, "0s"},         {500, "1s"},          {42000, "42s"},
      {61000, "1m1s"}, {3600000, "1h0m0s"}, {3725000, "1h2m5s"},  {-42000, "-42s"},
      {-1500, "-2s"},  {90061000, "25h1m1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JobDuration(start, start.Add(std::chrono::milliseconds(c.ms))), c.want) << c.ms;
  }
}

TEST(MailDate, Rfc5322InTheTimesOwnZone) {
  EXPECT_EQ(MailDate(Time::DateFixed(2024, 3, 5, 7, 8, 9, 0, kCest)), "Tue, 05 Mar 2024 07:08:09 +0200");
  // A negative offset with a half hour checks both the sign and the minutes of the zone field.
  EXPECT_EQ(MailDate(Time::DateFixed(2023, 12, 31, 23, 0, 0, 0, -(9 * 3600 + 30 * 60))),
            "Sun, 31 Dec 2023 23:00:00 -0930");
}

// The unit is neither the byte nor the code point: "äöü" is six bytes but three units, U+2705
// three bytes but one unit, and U+1F6AB one code point but two units.
TEST(TelegramText, LengthCountsUtf16Units) {
  EXPECT_EQ(TelegramLength("abc"), 3u);
  EXPECT_EQ(TelegramLength("äöü"), 3u);
  EXPECT_EQ(TelegramLength("\u2705"), 1u);
  EXPECT_EQ(TelegramLength("\U0001f6ab"), 2u);
  EXPECT_EQ(TelegramLength("\xff"), 1u);  // sent as U+FFFD
}

TEST(TelegramText, LongErrorIsShortenedSoTheHeadArrives) {
  model::JobRecord j = Backup("error");
  // Multi-byte and astral characters around the cut must not be split.
  j.Error = "Fehler: " + std::string(3000, 'x') + std::string(2000, 'y') + "\U0001f6ab\u00e4";
  for (int i = 0; i < 600; ++i) j.Error += "\U0001f6ab";
  std::string t = JobTelegram("Dokumente", "NAS", j);
  EXPECT_EQ(TelegramLength(t), kTelegramTextLimit);
  EXPECT_TRUE(Utf8Valid(t));
  EXPECT_THAT(t, StartsWith("\u274c Kestrel \u2014 FEHLGESCHLAGEN\nSicherung: Dokumente \u2192 NAS\nDauer: 1m1s\n\n"
                            "Fehler: xxx"));
  EXPECT_THAT(t, EndsWith("yyy\u2026"));

  // A cut that would halve a surrogate pair leaves the pair out.
  std::string astral = std::string(4094, 'a') + "\U0001f6ab\U0001f6ab";
  std::string s = ShortenTelegramText(astral);
  EXPECT_EQ(s, std::string(4094, 'a') + "\u2026");
  EXPECT_EQ(TelegramLength(s), 4095u);

  // A text of exactly the limit comes back unchanged, without an ellipsis.
  std::string exact(4096, 'z');
  EXPECT_EQ(ShortenTelegramText(exact), exact);
}

}  // namespace
}  // namespace corvid::notify
