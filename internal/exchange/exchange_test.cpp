/*
 * Checks the identity filter and the platform's refusal without any server. The filter runs over a
 * table of names through both of its entry points, then its message is compared word for word. The
 * refusal is gathered from the free functions, the platform object and the error maker, and each
 * result must carry the same text and cause. The last test covers the JSON form of a mailbox.
 */
#include "exchange/exchange.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace corvid::exchange {
namespace {

TEST(ValidIdentity, PassesAndRefusals) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The NUL case gives its length, 8, because a string built from the bare literal would stop at
  // "nul", which passes and would test nothing.
  const Case cases[] = {
      {"", true},
      {"Max Mustermann", true},
      {"O'Brien", true},                  // plain apostrophe
      {"a\tb", true},                     // tab is allowed
      {"del\x7f", true},                  // DEL is not below U+0020
      {"Jürgen Müller", true},
      {"bad\xff byte", true},             // undecodable byte reads as U+FFFD
      {"O\u2019Brien", false},            // typographic apostrophe
      {"\u2018quoted\u2019", false},
      {"low\u201Aquote", false},
      {"rev\u201Bquote", false},
      {"full\uFF07width", false},
      {"line\nfeed", false},
      {"carriage\rreturn", false},
      {std::string("nul\0byte", 8), false},
      {"esc\x1b[0m", false},
  };
  for (const auto& c : cases) {
    auto r = ValidIdentity(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << Quote(c.name);
    EXPECT_EQ(validPSArg(c.name).has_value(), c.ok) << Quote(c.name);
  }
}

TEST(ValidIdentity, MessageQuotesTheName) {
  auto r = ValidIdentity("Anna\nSet-Mailbox");
  ASSERT_FALSE(r);
  // The line feed must come out as a visible \n, keeping the message on one line, whereas the
  // typographic apostrophe below is printed unchanged.
  EXPECT_EQ(r.error().message(), "ungültiges Zeichen im Exchange-Namen \"Anna\\nSet-Mailbox\"");
  r = ValidIdentity("O\u2019Brien");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ungültiges Zeichen im Exchange-Namen \"O\u2019Brien\"");
}

TEST(Platform, EveryCallAnswersItsFixedText) {
  const std::string text = "Exchange on-premises ist nur unter Windows verfügbar";
  auto ctx = Context::Background();
  std::vector<Error> errs;
  auto list = ListMailboxes(ctx);
  ASSERT_FALSE(list);
  errs.push_back(list.error());
  auto exp = ExportMailbox(ctx, "anna@example.org", "/tmp/anna.pst");
  ASSERT_FALSE(exp);
  errs.push_back(exp.error());
  // Leaves the folder out to use the free function's default argument; the virtual method declares
  // none, so the later call through the platform names kRestoreFolder itself.
  auto imp = ImportMailbox(ctx, "anna@example.org", "/tmp/anna.pst");
  ASSERT_FALSE(imp);
  errs.push_back(imp.error());
  errs.push_back(errNotWindows());
  Platform& p = LinuxPlatform();
  auto av = p.Available(ctx);
  ASSERT_FALSE(av);
  errs.push_back(av.error());
  auto pimp = p.ImportMailbox(ctx, "anna@example.org", "/tmp/anna.pst", kRestoreFolder);
  ASSERT_FALSE(pimp);
  errs.push_back(pimp.error());
  for (const auto& e : errs) {
    EXPECT_EQ(e.message(), text);
    EXPECT_TRUE(e.Is(ErrNotWindows));
  }
  // Each call makes its own value, so wrapping one never changes another.
  EXPECT_FALSE(errs[0].SameAs(errs[1]));
  // Wrapping with %w puts the caller's words in front and keeps the fixed text whole at the end.
  EXPECT_EQ(Errorf("Postfach %q exportieren: %w", "anna", errs[1]).message(),
            "Postfach \"anna\" exportieren: " + text);
}

TEST(Mailbox, JsonKeys) {
  Mailbox m{.DisplayName = "Anna", .PrimarySmtp = "anna@example.org", .Database = "DB01"};
  EXPECT_EQ(EncodeJson(m), R"({"displayName":"Anna","primarySmtp":"anna@example.org","database":"DB01"})");
  // Starts with empty fields, so equality after decoding shows that each of them was really read
  // back.
  Mailbox back;
  ASSERT_TRUE(DecodeJson(EncodeJson(m), back));
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace corvid::exchange
