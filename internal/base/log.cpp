/*
 * Builds log records and writes them one at a time, to standard error or to a Writer set in its
 * place. Log filters by level and then formats message and fields; LogLine takes a ready line and
 * does not filter. Both end in Emit, which adds time stamp and newline and does the output under
 * one mutex. Level and output live in one process-wide LogState, built on first use.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/utf8.h"

namespace corvid::base {
namespace {

LogLevel LevelFromEnvironment() {
  const char* v = std::getenv("CORVID_LOG_LEVEL");
  if (v == nullptr) return LogLevel::kInfo;
  // An unknown or empty name falls back to INFO, so a typing error in the variable does not
  // silence the log.
  return ParseLogLevel(v).value_or(LogLevel::kInfo);
}

struct LogState {
  // The environment is read once, when State() first runs; later changes to the variable have no
  // effect. Atomic, so that LogEnabled needs no lock.
  std::atomic<int> level{static_cast<int>(LevelFromEnvironment())};
  std::mutex mu;  // one record at a time, so records never interleave
  // Not owned, guarded by mu; null means standard error.
  Writer* out = nullptr;
};

LogState& State() {
  // Leaked on purpose: threads may still log while statics are destroyed.
  static auto* st = new LogState();
  return *st;
}

void WriteStderr(std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop goes on with the rest.
    ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(std::string_view body) {
  // The stamp is taken before the lock, so records of competing threads can appear slightly out of
  // time order.
  std::string rec = Time::Now().Format("%Y/%m/%d %H:%M:%S ");
  rec.reserve(rec.size() + body.size() + 1);
  rec += body;
  rec += '\n';
  LogState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.out != nullptr) {
    (void)st.out->Write(rec);
  } else {
    WriteStderr(rec);
  }
}

// Keeps a free text on one line and free of terminal control sequences
// (texts may carry names from outside, such as file names).
void AppendOneLine(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      // High half first, so ESC (0x1b) becomes \x1b. Bytes from 0x80 up are not escaped, which
      // leaves UTF-8 text readable.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
}

// ASCII is judged byte by byte; anything above is decoded, and a decoded length of 0 means invalid
// UTF-8, which also asks for quotes.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Decode(s.substr(i), &cp);
    if (n == 0 || !Utf8IsPrint(cp)) return true;
    i += n;
  }
  return false;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only for a value outside the enum, which a cast can produce.
  return "INFO";
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  if (EqualFold(text, "debug")) return LogLevel::kDebug;
  if (EqualFold(text, "info")) return LogLevel::kInfo;
  if (EqualFold(text, "warn") || EqualFold(text, "warning")) return LogLevel::kWarn;
  if (EqualFold(text, "error")) return LogLevel::kError;
  return std::nullopt;
}

void SetLogLevel(LogLevel level) { State().level.store(static_cast<int>(level)); }

LogLevel GetLogLevel() { return static_cast<LogLevel>(State().level.load()); }

// Compares the enum's numbers, which rise with severity: with kWarn (4) as the minimum, kInfo (0)
// is dropped and kError (8) passes.
bool LogEnabled(LogLevel level) { return static_cast<int>(level) >= State().level.load(); }

void SetLogOutput(Writer* w) {
  LogState& st = State();
  // The same mutex as in Emit: once this function returns, no record is still on its way to the
  // previous Writer, so its owner may destroy it.
  std::lock_guard<std::mutex> lock(st.mu);
  st.out = w;
}

std::string LogQuoteIfNeeded(std::string_view text) {
  if (NeedsQuoting(text)) return Quote(text);
  return std::string(text);
}

std::string FormatLogRecord(LogLevel level, std::string_view msg, LogFields fields) {
  std::string out(LogLevelName(level));
  out += ' ';
  AppendOneLine(out, msg);
  for (const auto& f : fields) {
    out += ' ';
    out += LogQuoteIfNeeded(f.key);
    out += '=';
    out += LogQuoteIfNeeded(f.value.text());
  }
  return out;
}

void LogLine(std::string_view line) {
  // Only one newline goes; of two, the first stays and is escaped as \n.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string body;
  body.reserve(line.size());
  AppendOneLine(body, line);
  Emit(body);
}

void Log(LogLevel level, std::string_view msg, LogFields fields) {
  // Tested before formatting, so a dropped record costs no more than the fields its caller has
  // already built.
  if (!LogEnabled(level)) return;
  Emit(FormatLogRecord(level, msg, fields));
}

}  // namespace corvid::base
