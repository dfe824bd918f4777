/*
 * Builds notification strings line by line from a job record, leaving out optional lines whose
 * data is missing or does not apply. JobMessage and JobTelegram share the word tables, the size
 * and duration formatters and the ShowsCounts rule, so both texts agree in wording; only the
 * Telegram text then passes through a length limit. Measuring and cutting both step through the
 * text with FirstCharSize, so they count characters alike. Nothing is kept between calls except
 * constant lookup tables.
 */
#include "notify/message.h"

#include <map>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"

namespace corvid::notify {
namespace {

// Built on first use and kept until the program exits, so the returned reference and the iterators
// taken from it stay valid.
const std::map<std::string, std::pair<std::string, std::string>>& StatusTable() {
  static const std::map<std::string, std::pair<std::string, std::string>> t = {
      {"success", {"erfolgreich", "\u2705"}},
      {"warning", {"mit Warnungen", "\u26A0\uFE0F"}},
      {"error", {"FEHLGESCHLAGEN", "\u274C"}},
      {"cancelled", {"abgebrochen", "\U0001F6AB"}},
  };
  return t;
}

std::string BodyTime(const Time& t) { return t.Format("%Y-%m-%d %H:%M:%S"); }

// A backup that ended with a warning or was cancelled still shows its counts, zeros included.
bool ShowsCounts(const model::JobRecord& job) { return job.Type == "backup" && job.Status != "error"; }

// The bytes of the first character of a non-empty text, and the UTF-16 code
// units Telegram counts for it (an invalid byte counts as one U+FFFD).
std::pair<size_t, size_t> FirstCharSize(std::string_view text) {
  uint32_t cp = 0;
  size_t n = Utf8Decode(text, &cp);
  // Nothing decodable here: stepping over one byte keeps the loops in TelegramLength and
  // ShortenTelegramText moving forward.
  if (n == 0) return {1, 1};
  return {n, cp >= 0x10000 ? 2 : 1};
}

}  // namespace

std::string StatusWord(const std::string& status) {
  auto it = StatusTable().find(status);
  return it == StatusTable().end() ? status : it->second.first;
}

std::string StatusIcon(const std::string& status) {
  auto it = StatusTable().find(status);
  return it == StatusTable().end() ? "\u2022" : it->second.second;
}

std::string TypeWord(const std::string& type) {
  static const std::map<std::string, std::string> t = {
      {"backup", "Sicherung"}, {"restore", "Wiederherstellung"}, {"prune", "Wartung"}, {"check", "Prüfung"}};
  auto it = t.find(type);
  return it == t.end() ? type : it->second;
}

// Divides by 1024 until the quotient drops below 1024; div holds the matching power and exp the
// index of the unit letter. For 5 GiB, q runs 5242880, 5120, 5, so exp ends at 2 ('G'). INT64_MAX
// gives exp 5, the last letter, so the index stays in range. Negative values take the plain byte
// branch.
std::string HumanBytes(int64_t n) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return Sprintf("%d B", n);
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return Sprintf("%.1f %ciB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string JobDuration(const Time& start, const Time& finish) {
  int64_t ns = finish.Sub(start).count();
  // Half a second rounds away from zero.
  int64_t secs = ns / 1000000000;
  // The remainder takes the sign of ns: -1.5 s gives secs -1 and rem -500000000, which the second
  // branch turns into -2.
  int64_t rem = ns % 1000000000;
  if (rem >= 500000000) ++secs;
  else if (rem <= -500000000) --secs;
  return FormatSeconds(secs);
}

std::string MailDate(const Time& t) { return t.Format("%a, %d %b %Y %H:%M:%S %z"); }

MailText JobMessage(const std::string& itemName, const std::string& vaultName, const model::JobRecord& job) {
  MailText m;
  std::string typeWord = TypeWord(job.Type);
  std::string statusWord = StatusWord(job.Status);
  // Without an item name the subject falls back to the type word, while the "Sicherung:" line of
  // the body stays blank after its label.
  m.subject = Sprintf("[Kestrel] %s — %s", itemName.empty() ? typeWord : itemName, statusWord);
  std::string& b = m.body;
  b += Sprintf("Vorgang:      %s\n", typeWord);
  b += Sprintf("Sicherung:    %s\n", itemName);
  b += Sprintf("Speicherziel: %s\n", vaultName);
  b += Sprintf("Status:       %s\n", statusWord);
  b += Sprintf("Gestartet:    %s\n", BodyTime(job.StartedAt));
  if (job.FinishedAt) {
    b += Sprintf("Beendet:      %s (Dauer %s)\n", BodyTime(*job.FinishedAt), JobDuration(job.StartedAt, *job.FinishedAt));
  }
  if (ShowsCounts(job)) {
    b += Sprintf("Neu:          %d Dateien\n", job.FilesNew);
    b += Sprintf("Geändert:     %d Dateien\n", job.FilesChanged);
    b += Sprintf("Hinzugefügt:  %s\n", HumanBytes(job.BytesAdded));
  }
  // An id shorter than eight characters is shown whole, as substr stops at the end.
  if (!job.SnapshotID.empty()) b += Sprintf("Snapshot:     %s\n", job.SnapshotID.substr(0, 8));
  if (!job.Error.empty()) b += Sprintf("\nMeldung:\n%s\n", job.Error);
  return m;
}

std::string JobTelegram(const std::string& itemName, const std::string& vaultName, const model::JobRecord& job) {
  std::string typeWord = TypeWord(job.Type);
  std::string t = Sprintf("%s Kestrel — %s\n", StatusIcon(job.Status), StatusWord(job.Status));
  t += Sprintf("%s: %s", typeWord, itemName.empty() ? typeWord : itemName);
  if (!vaultName.empty()) t += Sprintf(" → %s", vaultName);
  t += '\n';
  if (ShowsCounts(job)) t += Sprintf("Neu: %d Dateien · %s\n", job.FilesNew, HumanBytes(job.BytesAdded));
  if (job.FinishedAt) t += Sprintf("Dauer: %s\n", JobDuration(job.StartedAt, *job.FinishedAt));
  if (!job.Error.empty()) t += Sprintf("\n%s", job.Error);
  while (!t.empty() && t.back() == '\n') t.pop_back();
  // Trailing line breaks are gone by now, so they neither use up the limit nor cause a cut.
  return ShortenTelegramText(std::move(t));
}

size_t TelegramLength(std::string_view text) {
  size_t units = 0;
  while (!text.empty()) {
    auto [bytes, u] = FirstCharSize(text);
    units += u;
    text.remove_prefix(bytes);
  }
  return units;
}

std::string ShortenTelegramText(std::string text, size_t limit) {
  if (TelegramLength(text) <= limit) return text;
  static const std::string kEllipsis = "\u2026";
  size_t budget = limit > 0 ? limit - 1 : 0;  // room left for the ellipsis
  std::string_view rest = text;
  size_t units = 0, bytes = 0;
  while (!rest.empty()) {
    auto [n, u] = FirstCharSize(rest);
    // A two-unit character is left out whole when only one unit remains, so the result can end one
    // unit below the limit.
    if (units + u > budget) break;
    units += u;
    bytes += n;
    rest.remove_prefix(n);
  }
  // rest is a view into text, so text may change only after the loop.
  text.resize(bytes);
  return text + kEllipsis;
}

}  // namespace corvid::notify
