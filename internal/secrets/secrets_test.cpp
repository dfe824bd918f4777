/*
 * Runs the secrets store against real key files in temporary directories and checks the file left
 * on disk, the sealed bytes and the errors. The fixture gives its tests a directory of their own,
 * and calling New again on that directory stands for a restart of the program. A Python helper
 * seals and opens with the same key file, so the byte layout is held against a second
 * implementation. The race test starts this binary again as several child processes, which pass
 * their results back as sealed files that the parent then opens.
 */
#include "secrets/secrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "crypto/crypto.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/log.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/start_line.h"

namespace corvid::secrets {
namespace {

using namespace std::chrono_literals;

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = sys::MkdirTemp("", "secrets-test-*");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(sys::RemoveAll(dir_)); }
  // Spells the name out instead of using kKeyFileName, so changing the constant fails these tests:
  // existing installations would no longer find their key.
  std::string KeyPath() const { return sys::JoinPath(dir_, ".devkey"); }

  std::string dir_;
};

TEST_F(SecretsTest, NewCreatesOwnerOnlyKeyFileOnceAndReusesIt) {
  auto s1 = New(dir_);
  ASSERT_TRUE(s1) << s1.error().message();
  struct stat st {};
  // lstat describes the entry itself, so a symbolic link to a regular file would not pass the
  // S_ISREG check.
  ASSERT_EQ(::lstat(KeyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto key = sys::ReadFile(KeyPath());
  ASSERT_TRUE(key);

  auto sealed = (*s1)->Seal("repository password");
  ASSERT_TRUE(sealed);
  auto s2 = New(dir_);  // a second start reads the same key
  ASSERT_TRUE(s2);
  auto opened = (*s2)->Open(*sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "repository password");
  EXPECT_EQ(*sys::ReadFile(KeyPath()), *key);
}

TEST_F(SecretsTest, KeyFileReadableByOthersIsTightenedWithAWarning) {
  auto first = New(dir_);
  ASSERT_TRUE(first);
  auto sealed = (*first)->Seal("pw");
  ASSERT_TRUE(sealed);
  // 0644 & 077 is 044, which is not zero, so the next New has to tighten the mode.
  ASSERT_EQ(::chmod(KeyPath().c_str(), 0644), 0);

  StringWriter log;
  base::SetLogOutput(&log);
  auto again = New(dir_);
  // Reset before the ASSERT below, which returns from the test on failure and would leave the
  // logger pointing at a dead local.
  base::SetLogOutput(nullptr);
  ASSERT_TRUE(again) << again.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(log.str(), ::testing::HasSubstr("WARN"));
  // The warning carries the mode found before the chmod, not the 0600 set by it.
  EXPECT_THAT(log.str(), ::testing::HasSubstr("mode=0644"));
  EXPECT_EQ((*again)->Open(*sealed).value_or(""), "pw") << "the key itself is kept";

  // An owner-only key file gives no warning.
  StringWriter quiet;
  base::SetLogOutput(&quiet);
  auto third = New(dir_);
  base::SetLogOutput(nullptr);
  ASSERT_TRUE(third);
  EXPECT_EQ(quiet.str(), "");
}

TEST_F(SecretsTest, SealedFormAndOpenErrors) {
  auto store = New(dir_);
  ASSERT_TRUE(store);
  // The first * unwraps the Result, the second the shared_ptr inside it.
  const Store& s = **store;

  auto a = s.Seal("hunter2");
  auto b = s.Seal("hunter2");
  ASSERT_TRUE(a && b);
  // 12 bytes of nonce and 16 of tag make 28; GCM adds no padding, so the 7 clear bytes stay 7 and
  // the total is 35.
  EXPECT_EQ(a->size(), 28u + 7u);
  EXPECT_NE(*a, *b);  // fresh nonce every time
  EXPECT_EQ(*s.Open(*a), "hunter2");
  EXPECT_EQ(*s.Open(*b), "hunter2");

  EXPECT_EQ(*s.Seal(""), "");
  EXPECT_EQ(*s.Open(""), "");

  // One byte less than the nonce: the longest input that is turned away before any decryption.
  auto short11 = s.Open(std::string(11, 'x'));
  ASSERT_FALSE(short11);
  EXPECT_TRUE(short11.error().Is(ErrTooShort));
  EXPECT_EQ(short11.error().message(), "secrets: sealed value too short");

  // These lengths pass the nonce check but leave 0, 8 and 15 bytes after it, less than the 16-byte
  // tag, so the error has to come from the cipher.
  for (size_t n : {12u, 20u, 27u}) {
    auto r = s.Open(a->substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().Is(crypto::ErrAuthFailed)) << n << ": " << r.error().message();
  }
  // Positions count bits from the start. With 35 sealed bytes they are 0, 99 and 279: byte 0, bit
  // 3 of byte 12 (the first of the ciphertext) and the top bit of byte 34 (the last of the tag).
  const size_t bits[] = {0, 12 * 8 + 3, (a->size() - 1) * 8 + 7};  // nonce, ciphertext, tag
  for (size_t bit : bits) {
    std::string changed = *a;
    changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
    auto r = s.Open(changed);
    ASSERT_FALSE(r) << bit;
    EXPECT_TRUE(r.error().Is(crypto::ErrAuthFailed));
  }

  // Another machine's key opens nothing.
  auto other_dir = sys::MkdirTemp("", "secrets-test-*");
  ASSERT_TRUE(other_dir);
  auto other = New(*other_dir);
  ASSERT_TRUE(other);
  auto r = (*other)->Open(*a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(crypto::ErrAuthFailed));
  ASSERT_TRUE(sys::RemoveAll(*other_dir));
}

TEST_F(SecretsTest, KeyFileOfWrongLengthIsRefusedAndKept) {
  // One byte short of a key. New creates a key only when the file is missing; replacing this one
  // would make everything sealed with the old key unreadable.
  const std::string bad(31, 'k');
  ASSERT_TRUE(sys::WriteFile(KeyPath(), bad, 0600));
  auto s = New(dir_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "secrets: key file " + KeyPath() + " has invalid length 31");
  EXPECT_EQ(*sys::ReadFile(KeyPath()), bad);
}

TEST_F(SecretsTest, PlantedSymlinkIsNeverFollowed) {
  const std::string target = sys::JoinPath(dir_, "elsewhere");
  ASSERT_EQ(::symlink(target.c_str(), KeyPath().c_str()), 0);
  EXPECT_FALSE(New(dir_));  // dangling: nothing is created through it
  EXPECT_FALSE(sys::PathExists(target));

  // The target now holds a key of valid length, so following the link would give a working store;
  // only refusing the link itself makes New fail.
  ASSERT_TRUE(sys::WriteFile(target, std::string(32, 'k'), 0600));
  EXPECT_FALSE(New(dir_));  // nor is a key read through it
}

// Debian's Python with the cryptography package, as an independent AES-GCM.
constexpr const char* kPythonAead = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = open(sys.argv[1], 'rb').read()
aead = AESGCM(key)
data = bytes.fromhex(sys.argv[3])
if sys.argv[2] == 'open':
    out = aead.decrypt(data[:12], data[12:], None)
else:
    nonce = os.urandom(12)
    out = nonce + aead.encrypt(nonce, data, None)
sys.stdout.write(out.hex())
)";

// Data travels as hex both ways because a command-line argument cannot hold the NUL bytes that
// sealed data may contain. A failed decrypt raises in Python, which ends it with a non-zero status
// and comes back here as an error with its stderr.
Result<std::string> Python(const std::string& key_path, const std::string& op, std::string_view data) {
  auto out = sys::RunCapture(Context::Background(),
                              sys::Command{.path = "/usr/bin/python3",
                                            .args = {"-c", kPythonAead, key_path, op, base::HexEncode(data)}});
  if (!out) return Unexpected(out.error());
  if (!out->status.ok()) return Unexpected(Error("python: " + out->status.String() + ": " + out->err));
  return base::HexDecode(out->out);
}

TEST_F(SecretsTest, InteroperatesWithPythonCryptography) {
  auto store = New(dir_);
  ASSERT_TRUE(store);
  for (std::string clear : {std::string("x"), std::string("pässwörd with spaces"), std::string(5000, '\x01')}) {
    auto sealed = (*store)->Seal(clear);
    ASSERT_TRUE(sealed);
    auto by_python = Python(KeyPath(), "open", *sealed);
    ASSERT_TRUE(by_python) << by_python.error().message();
    EXPECT_EQ(*by_python, clear);

    auto python_sealed = Python(KeyPath(), "seal", clear);
    ASSERT_TRUE(python_sealed) << python_sealed.error().message();
    EXPECT_EQ(python_sealed->size(), clear.size() + 28);
    auto opened = (*store)->Open(*python_sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, clear);
  }
}

// Child side of the start-up race below: waits for the go signal, opens the
// store and leaves a value sealed with the key it got.
TEST(SecretsRaceChild, OpenAndSeal) {
  auto dir = sys::Getenv("CORVID_SECRETS_RACE_DIR");
  auto out = sys::Getenv("CORVID_SECRETS_RACE_OUT");
  if (!dir || !out) GTEST_SKIP() << "only run as a child of the race test";
  // The parent process sets up its StartLine in the directory above the data directory, so the
  // children meet there.
  ASSERT_TRUE(testkit::StartLine::Arrive(sys::JoinPath(*dir, "..")));
  auto store = New(*dir);
  ASSERT_TRUE(store) << store.error().message();
  // Naming the output file in the text makes each child's value different, so the parent can tell
  // whose it opened.
  auto sealed = (*store)->Seal("probe " + *out);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sys::WriteFile(*out, *sealed, 0600));
}

TEST(SecretsRaceTest, ProcessesStartingTogetherShareOneKey) {
  auto self = sys::Executable();
  ASSERT_TRUE(self);
  auto root = sys::MkdirTemp("", "secrets-race-*");
  ASSERT_TRUE(root);
  // A failed ASSERT returns early from the test; the destructor removes the tree on that path too.
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { (void)sys::RemoveAll(path); }
  } cleanup{*root};
  constexpr int kRounds = 8;
  constexpr int kChildren = 4;
  for (int round = 0; round < kRounds; ++round) {
    // A new directory each round means the key is missing again, so every round repeats the race
    // to create it.
    const std::string base_dir = sys::JoinPath(*root, std::to_string(round));
    const std::string dir = sys::JoinPath(base_dir, "data");
    ASSERT_TRUE(sys::MkdirAll(dir, 0700));
    testkit::StartLine line(base_dir);
    ASSERT_TRUE(line.ok());
    std::vector<std::unique_ptr<sys::Process>> procs;
    std::vector<std::string> outs;
    for (int c = 0; c < kChildren; ++c) {
      outs.push_back(sys::JoinPath(base_dir, "out" + std::to_string(c)));
      auto env = sys::Environ();
      env.push_back("CORVID_SECRETS_RACE_DIR=" + dir);
      env.push_back("CORVID_SECRETS_RACE_OUT=" + outs.back());
      auto p = sys::Process::Start(
          Context::Background(),
          sys::Command{.path = *self, .args = {"--gtest_filter=SecretsRaceChild.OpenAndSeal"}, .env = env});
      ASSERT_TRUE(p) << p.error().message();
      procs.push_back(std::move(*p));
    }
    // Releasing before all children have arrived would let an early one create the key alone, and
    // the rest would merely read it.
    ASSERT_TRUE(line.WaitReady(kChildren)) << "round " << round << ": not every child came to the start";
    line.Release();
    for (auto& p : procs) {
      auto st = p->Wait();
      ASSERT_TRUE(st);
      // EXPECT rather than ASSERT, so the remaining children are still waited for after one fails.
      EXPECT_TRUE(st->ok()) << st->String();
    }
    // Opened after the children have exited, this store holds the key that ended up on disk. A
    // child that sealed with any other key fails the tag check below.
    auto store = New(dir);
    ASSERT_TRUE(store);
    for (const auto& out : outs) {
      auto sealed = sys::ReadFile(out);
      ASSERT_TRUE(sealed) << out;
      auto opened = (*store)->Open(*sealed);
      ASSERT_TRUE(opened) << "round " << round << ": a child used another key";
      EXPECT_EQ(*opened, "probe " + out);
    }
  }
}

}  // namespace
}  // namespace corvid::secrets
