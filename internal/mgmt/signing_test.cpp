/*
 * Pins down the signed byte layouts, the key parser and both verify functions. The layout tests
 * compare with bytes written out by hand. The CommandCheck fixture makes two key pairs for the
 * whole suite, one acting as the server or release key and one as a foreign key; its tests sign
 * real bytes, change something and look at the outcome. Comparing error texts, not just success,
 * also pins the order in which the checks run.
 */
#include "mgmt/signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "testing/ed25519_signer.h"

namespace corvid::mgmt {
namespace {

// A fixed present handed to the checks, so that no time case depends on the machine's clock.
constexpr int64_t kNow = 1800000000;

// Turns success into "ok", so one string comparison covers both outcomes.
std::string Msg(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }

// The layout byte for byte: domain, four length-prefixed fields, two
// big-endian signed 64-bit times.
TEST(SigningBytes, CommandAndArtifactLayouts) {
  // The times show sign and byte order: -2 must end in fe after seven ff bytes, and 258 in 01 02.
  // The odd spaces in the payload must survive unchanged.
  const SignedCommand cmd{.id = "c1", .kind = "backup", .payload = "{ \"a\":1 }", .issued_at = -2, .expiry = 258};
  // The literals hold NUL bytes, so each needs its length spelled out: four prefix bytes plus
  // "dev" make 7, and four plus the nine payload characters make 13.
  const std::string want = std::string(kCommandDomain) + std::string("\0\0\0\3dev", 7) + std::string("\0\0\0\2c1", 6) +
                           std::string("\0\0\0\6backup", 10) + std::string("\0\0\0\x09{ \"a\":1 }", 13) +
                           std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8) + std::string("\0\0\0\0\0\0\x01\x02", 8);
  EXPECT_EQ(base::HexEncode(CommandSigningBytes("dev", cmd)), base::HexEncode(want));
  // No payload: a zero-length field; zero times: eight zero bytes each.
  const std::string bare = CommandSigningBytes("", SignedCommand{.id = "x", .kind = "k"});
  // 78 and 6b are the letters x and k. The empty device id and payload still take up their four
  // length bytes.
  EXPECT_EQ(base::HexEncode(bare.substr(kCommandDomain.size())),
            "00000000" "0000000178" "000000016b" "00000000" "0000000000000000" "0000000000000000");

  const std::string digest(32, '\xab');
  // The name is 24 characters long, hence the prefix 0x18, and the digest 32 bytes, hence 0x20.
  const std::string art = ArtifactSigningBytes("corvid-agent-linux-amd64", digest);
  EXPECT_EQ(art, std::string(kArtifactDomain) + std::string("\0\0\0\x18", 4) + "corvid-agent-linux-amd64" +
                     std::string("\0\0\0\x20", 4) + digest);
}

TEST(SigningKeys, ParsePubKey) {
  const std::string key(32, '\x07');
  EXPECT_EQ(*parsePubKey("  " + base::Base64Encode(key) + "\n"), key);
  // Msg takes a Result<void>, so transform drops the key and keeps the error. The lengths 31 and
  // 33 lie on either side of the one accepted.
  EXPECT_EQ(Msg(parsePubKey(base::Base64Encode(std::string(31, 'k'))).transform([](auto&&) {})),
            "falsche Schlüssellänge 31");
  EXPECT_EQ(Msg(parsePubKey(base::Base64Encode(std::string(33, 'k'))).transform([](auto&&) {})),
            "falsche Schlüssellänge 33");
  EXPECT_FALSE(parsePubKey("not base64 !"));
}

// The signers are static because gtest builds a new fixture object for each test, while the key
// pairs are to be made just once per suite.
class CommandCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer_ = new testkit::OpensslEd25519Signer();
    other_ = new testkit::OpensslEd25519Signer();
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete other_;
  }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine whose openssl lacks Ed25519
    // reports skips instead of failures.
    if (!signer_->ok() || !other_->ok()) GTEST_SKIP() << "openssl cannot make Ed25519 keys here";
  }
  // The command signed by the server's key for device "dev-1".
  static std::string Signed(SignedCommand c, const testkit::OpensslEd25519Signer& by, std::string_view device = "dev-1") {
    // The signing bytes leave out the sig field, so it does not matter what c.sig holds here.
    return by.SignBase64(CommandSigningBytes(device, c));
  }

  static testkit::OpensslEd25519Signer* signer_;
  static testkit::OpensslEd25519Signer* other_;
};
testkit::OpensslEd25519Signer* CommandCheck::signer_ = nullptr;
testkit::OpensslEd25519Signer* CommandCheck::other_ = nullptr;

TEST_F(CommandCheck, ChecksInOrderWithTheirTexts) {
  const SignedCommand base{.id = "cmd-7", .kind = "run_backup", .payload = R"({"itemId":"x","n":"\u00e4"})",
                           .issued_at = kNow - 10, .expiry = kNow + 600};
  struct Case {
    const char* name;
    SignedCommand signed_as;  // what the server signed
    // Runs after signing, so an edit made here is tampering, while an edit in signed_as is
    // something the server itself signed.
    std::function<void(SignedCommand&, std::string&)> change;  // what arrives
    std::string want;
  };
  auto same = [](SignedCommand&, std::string&) {};
  // Takes the command by value, so base stays as it is for the other cases.
  auto with = [](SignedCommand c, auto f) {
    f(c);
    return c;
  };
  // The time cases sit on both sides of the 120-second slack: expiry kNow - 120 is not less than
  // kNow - 120 and passes, kNow - 121 is less and fails.
  const Case cases[] = {
      {"authentic", base, same, "ok"},
      {"no signature", base, [](SignedCommand&, std::string& s) { s.clear(); }, "keine Signatur"},
      {"not base64", base, [](SignedCommand&, std::string& s) { s = "%%%"; }, "Signatur unlesbar"},
      {"63 bytes", base, [](SignedCommand&, std::string& s) { s = base::Base64Encode(std::string(63, 's')); },
       "Signatur unlesbar"},
      {"expired exactly at the slack", with(base, [](SignedCommand& c) { c.expiry = kNow - 120; }), same, "ok"},
      {"expired a second beyond", with(base, [](SignedCommand& c) { c.expiry = kNow - 121; }), same,
       "Befehl abgelaufen"},
      {"issued at the slack ahead", with(base, [](SignedCommand& c) { c.issued_at = kNow + 120; }), same, "ok"},
      {"issued beyond the slack", with(base, [](SignedCommand& c) { c.issued_at = kNow + 121; }), same,
       "Ausstellzeit liegt in der Zukunft"},
      {"expiry and signature both bad: time first", with(base, [](SignedCommand& c) { c.expiry = kNow - 500; }),
       [](SignedCommand&, std::string& s) { s = base::Base64Encode(std::string(64, 's')); }, "Befehl abgelaufen"},
      {"no issue time", with(base, [](SignedCommand& c) { c.issued_at = 0; }), same, "ok"},
      // Without an expiry a command never expires; without an issue time
      // nothing is checked against it. Both still count as signed bytes.
      {"no expiry", with(base, [](SignedCommand& c) { c.expiry = 0; }), same, "ok"},
      {"neither issue time nor expiry", with(base, [](SignedCommand& c) { c.issued_at = 0, c.expiry = 0; }), same,
       "ok"},
      {"no expiry, issued beyond the slack", with(base, [](SignedCommand& c) { c.issued_at = kNow + 121, c.expiry = 0; }),
       same, "Ausstellzeit liegt in der Zukunft"},
      {"valid for a year", with(base, [](SignedCommand& c) { c.expiry = kNow + 365 * 24 * 3600; }), same, "ok"},
      {"extreme times", with(base, [](SignedCommand& c) {
         // Both ends of the range at once: a check that added the slack to the expiry or took it
         // from the issue time would overflow here.
         c.issued_at = std::numeric_limits<int64_t>::min();
         c.expiry = std::numeric_limits<int64_t>::max();
       }),
       same, "ok"},
      {"most negative expiry", with(base, [](SignedCommand& c) { c.expiry = std::numeric_limits<int64_t>::min(); }),
       same, "Befehl abgelaufen"},
      {"expiry 0 arrives as a time", with(base, [](SignedCommand& c) { c.expiry = 0; }),
       [](SignedCommand& c, std::string&) { c.expiry = kNow + 600; }, "ungültige Signatur"},
      {"a time arrives as expiry 0", base, [](SignedCommand& c, std::string&) { c.expiry = 0; }, "ungültige Signatur"},
      {"payload tampered", base, [](SignedCommand& c, std::string&) { c.payload = R"({"itemId":"y","n":"\u00e4"})"; },
       "ungültige Signatur"},
      {"payload re-encoded", base, [](SignedCommand& c, std::string&) { c.payload = R"({"itemId":"x","n":"ä"})"; },
       "ungültige Signatur"},
      {"kind changed", base, [](SignedCommand& c, std::string&) { c.kind = "wipe_vault"; }, "ungültige Signatur"},
      {"id changed", base, [](SignedCommand& c, std::string&) { c.id = "cmd-8"; }, "ungültige Signatur"},
      {"expiry moved", base, [](SignedCommand& c, std::string&) { c.expiry += 1; }, "ungültige Signatur"},
  };
  for (const Case& c : cases) {
    std::string sig = Signed(c.signed_as, *signer_);
    // An empty signature would turn the results into "keine Signatur" and hide that signing itself
    // had failed.
    ASSERT_FALSE(sig.empty());
    SignedCommand got = c.signed_as;
    c.change(got, sig);
    // got.sig is only a view of sig, so it is set after the change has finished with the string.
    got.sig = sig;
    EXPECT_EQ(Msg(VerifyCommand(signer_->RawPublicKey(), "dev-1", kNow, got)), c.want) << c.name;
  }

  // Another device's command, and a foreign key's signature.
  SignedCommand other = base;
  // Kept in a named string because sig is a view; a temporary would be gone before the check reads
  // it.
  const std::string for_other_device = Signed(base, *signer_, "dev-2");
  other.sig = for_other_device;
  EXPECT_EQ(Msg(VerifyCommand(signer_->RawPublicKey(), "dev-1", kNow, other)), "ungültige Signatur");
  const std::string foreign = Signed(base, *other_);
  other.sig = foreign;
  EXPECT_EQ(Msg(VerifyCommand(signer_->RawPublicKey(), "dev-1", kNow, other)), "ungültige Signatur");
  // The same signature passes under its own key, so the refusal just above was due to the key
  // alone.
  EXPECT_EQ(Msg(VerifyCommand(other_->RawPublicKey(), "dev-1", kNow, other)), "ok");
}

TEST_F(CommandCheck, ArtifactSignatures) {
  const std::string digest = crypto::Sha256("the agent program");
  const std::string name = "corvid-agent-linux-amd64";
  const std::string sig = signer_->SignBase64(ArtifactSigningBytes(name, digest));
  const std::string key = signer_->RawPublicKey();
  // Line ends and blanks around the signature text are trimmed before it is decoded.
  EXPECT_EQ(Msg(VerifyArtifact(key, name, digest, sig + "\n")), "ok");
  EXPECT_EQ(Msg(VerifyArtifact(key, name, digest, "  " + sig + " \r\n")), "ok");
  EXPECT_EQ(Msg(VerifyArtifact("", name, digest, sig)), "kein Release-Schlüssel hinterlegt");
  // Dropping one byte leaves 31, which is reported like a missing key.
  EXPECT_EQ(Msg(VerifyArtifact(key.substr(1), name, digest, sig)), "kein Release-Schlüssel hinterlegt");
  EXPECT_EQ(Msg(VerifyArtifact(key, name, digest, " \n")), "keine Signatur zum Artefakt gefunden");
  EXPECT_EQ(Msg(VerifyArtifact(key, name, digest, "abc")), "Signatur unlesbar");
  const std::string bad = "ungültige Signatur — Artefakt stammt nicht vom Release-Schlüssel";
  // In this and the next two checks the signature decodes, and just one thing differs from what
  // was signed: the name, the digest or the key.
  EXPECT_EQ(Msg(VerifyArtifact(key, "corvid-cli-linux-amd64", digest, sig)), bad);
  EXPECT_EQ(Msg(VerifyArtifact(key, name, crypto::Sha256("another program"), sig)), bad);
  EXPECT_EQ(Msg(VerifyArtifact(other_->RawPublicKey(), name, digest, sig)), bad);
  // A command signature never passes as an artifact signature of the same
  // fields, nor the other way round.
  const SignedCommand cmd{.id = name, .kind = digest, .issued_at = kNow, .expiry = kNow + 60};
  // The command carries the artifact's name and digest as its id and kind, yet its domain, device
  // id and times make the signed bytes differ.
  EXPECT_EQ(Msg(VerifyArtifact(key, name, digest, Signed(cmd, *signer_))), bad);
  SignedCommand as_cmd = cmd;
  as_cmd.sig = sig;
  // The command's times are within bounds at kNow, so the refusal can only come from the
  // signature.
  EXPECT_EQ(Msg(VerifyCommand(key, "dev-1", kNow, as_cmd)), "ungültige Signatur");
}

}  // namespace
}  // namespace corvid::mgmt
