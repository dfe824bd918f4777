/*
 * Mailbox operations all end in one refusal: the free functions forward to a single shared
 * platform object, whose methods return a freshly made error. The identity check stands apart from
 * that path and is not run by the forwarding functions, so callers apply it beforehand. No call
 * leaves state that a later one depends on.
 */
#include "exchange/exchange.h"

#include <cstdint>

#include "base/format.h"
#include "base/utf8.h"

namespace corvid::exchange {

// The sentinel goes in as the cause beside its own text, so Is(ErrNotWindows) matches although
// each call builds a separate value.
Error errNotWindows() { return Error(ErrNotWindows.message(), ErrNotWindows); }

namespace {

// No Exchange management shell on this platform: each answer is the fixed
// text, without looking at the arguments or touching anything.
class Linux final : public Platform {
 public:
  Result<void> Available(const Context&) override { return Unexpected(errNotWindows()); }
  Result<std::vector<Mailbox>> ListMailboxes(const Context&) override { return Unexpected(errNotWindows()); }
  Result<void> ExportMailbox(const Context&, std::string_view, std::string_view) override {
    return Unexpected(errNotWindows());
  }
  Result<void> ImportMailbox(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Unexpected(errNotWindows());
  }
};

}  // namespace

Platform& LinuxPlatform() {
  // Built on the first call, thread-safely by the language's rule for local statics, so the
  // returned reference stays valid until program exit.
  static Linux linux_platform;
  return linux_platform;
}

Result<std::vector<Mailbox>> ListMailboxes(const Context& ctx) { return LinuxPlatform().ListMailboxes(ctx); }

Result<void> ExportMailbox(const Context& ctx, std::string_view mailbox, std::string_view pst_path) {
  return LinuxPlatform().ExportMailbox(ctx, mailbox, pst_path);
}

Result<void> ImportMailbox(const Context& ctx, std::string_view mailbox, std::string_view pst_path,
                           std::string_view folder) {
  return LinuxPlatform().ImportMailbox(ctx, mailbox, pst_path, folder);
}

Result<void> ValidIdentity(std::string_view name) { return validPSArg(name); }

Result<void> validPSArg(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = Utf8Decode(s.substr(i), &cp);
    if (n == 0) {  // an undecodable byte reads as U+FFFD, which passes
      ++i;
      continue;
    }
    i += n;
    // For "O’Brien" the second step decodes three bytes to 0x2019, inside the first range, and the
    // name is refused.
    bool quote = (cp >= 0x2018 && cp <= 0x201B) || cp == 0xFF07;
    bool control = cp < 0x20 && cp != '\t';
    if (quote || control) return Unexpected(Errorf("ungültiges Zeichen im Exchange-Namen %q", s));
  }
  return {};
}

}  // namespace corvid::exchange
