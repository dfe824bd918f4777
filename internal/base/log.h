// The process log: one record per line on standard error, each starting with
// the local time as "YYYY/MM/DD HH:MM:SS ".
//
//   Logf("restic %s found", path);          plain line, always written
//   LogInfo("heartbeat sent", {{"status", code}, {"err", err}});
//     -> 2024/05/01 12:00:00 INFO heartbeat sent status=200 err="connection refused"
//
// Leveled records below the minimum level (INFO unless CORVID_LOG_LEVEL says
// otherwise, or SetLogLevel) are dropped. Values are quoted like Go's %q when
// empty or when they hold spaces, '=', '"', control or other non-printable
// characters, so a record never spans two lines and stays machine-readable.
//
// NEVER pass secrets (passwords, tokens, keys, sealed values, full URLs with
// credentials) as messages or values: the log is not protected.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/format.h"
#include "base/io.h"
#include "base/time.h"
#include "base/uuid.h"

namespace corvid::base {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LogLevelName(LogLevel level);
// Case-insensitive "debug", "info", "warn"/"warning", "error"; nullopt else.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

// The text form of one record value.
class LogValue {
 public:
  LogValue(const char* s) : text_(s == nullptr ? "<nil>" : s) {}
  LogValue(std::string_view s) : text_(s) {}
  LogValue(const std::string& s) : text_(s) {}
  LogValue(bool b) : text_(b ? "true" : "false") {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>, int> = 0>
  LogValue(T v) : text_(std::to_string(v)) {}
  LogValue(double v) : text_(FormatFloat(v)) {}
  LogValue(const Error& e) : text_(e.message()) {}
  // An absent error logs as "<nil>".
  LogValue(const std::optional<Error>& e) : text_(e ? e->message() : "<nil>") {}
  LogValue(const Time& t) : text_(t.FormatRFC3339()) {}
  LogValue(const Uuid& id) : text_(id.String()) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct LogField {
  LogField(std::string_view k, LogValue v) : key(k), value(std::move(v)) {}
  std::string key;
  LogValue value;
};

using LogFields = std::initializer_list<LogField>;

void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
bool LogEnabled(LogLevel level);

// Sends records to w instead of standard error (tests); nullptr restores
// standard error. w must outlive its use; writes to it are serialised.
void SetLogOutput(Writer* w);

// Writes "PREFIX line\n" as one write; a trailing newline of line is dropped,
// and inner line breaks and other control characters but tab are escaped
// (\n, \r, \x1b) so one record stays one harmless line. Messages of leveled
// records are treated the same way.
void LogLine(std::string_view line);

template <class... A>
void Logf(std::string_view fmt, const A&... args) {
  LogLine(Sprintf(fmt, args...));
}

void Log(LogLevel level, std::string_view msg, LogFields fields = {});
inline void LogDebug(std::string_view msg, LogFields fields = {}) { Log(LogLevel::kDebug, msg, fields); }
inline void LogInfo(std::string_view msg, LogFields fields = {}) { Log(LogLevel::kInfo, msg, fields); }
inline void LogWarn(std::string_view msg, LogFields fields = {}) { Log(LogLevel::kWarn, msg, fields); }
inline void LogError(std::string_view msg, LogFields fields = {}) { Log(LogLevel::kError, msg, fields); }

// "LEVEL msg key=value ..." without time prefix or newline.
std::string FormatLogRecord(LogLevel level, std::string_view msg, LogFields fields);
// A key or value as it appears in a record (quoted when needed).
std::string LogQuoteIfNeeded(std::string_view text);

}  // namespace corvid::base
