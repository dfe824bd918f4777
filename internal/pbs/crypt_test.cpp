/*
 * Pins the key derivation, the sealed blob layout and the opening of legacy chunks to fixed values
 * and byte offsets. Keys come from deriveKeys over simple byte patterns, and the resulting
 * CryptKeys feed the digest, seal and open calls. Expected results come from outside the functions
 * under test where possible: precomputed hashes, the crypto primitives called directly, or a
 * Python process that decrypts a sealed blob. The failure cases also fix which check reports
 * first: length, then CRC, then authentication.
 */
#include "pbs/crypt.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "pbs/client.h"
#include "pbs/codec.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/matchers.h"
#include "testing/tempdir.h"

namespace corvid::pbs {
namespace {

using testkit::ErrorMessageIs;
using testkit::IsOk;

// Consecutive byte values starting at first: key(7) holds the bytes 7 to 38, which the Python
// script below rebuilds as range(7, 39).
std::string key(int first) {
  std::string k(32, '\0');
  for (int i = 0; i < 32; ++i) k[i] = static_cast<char>(first + i);
  return k;
}

TEST(Keys, DerivedFromThirtyTwoBytesOnly) {
  EXPECT_FALSE(deriveKeys(std::string(31, 'k')));
  EXPECT_FALSE(deriveKeys(std::string(33, 'k')));
  EXPECT_FALSE(deriveKeys(""));
  auto k = deriveKeys(key(0));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->enc, key(0));
  // Reference values computed with Python's hashlib and hmac.
  EXPECT_EQ(base::HexEncode(k->idKey), "7c2c013efd07f3b25717a485263343cd4d292a4b65c200bb3b18ea227abe225c");
  EXPECT_EQ(base::HexEncode(k->chunkKey), "a8ff183a5d2e2a1244e06ceb463c3aa2bcdb6cdeb6fb2cd480a3a3b92601095f");
  EXPECT_EQ(base::HexEncode(pbkdf2SHA256Once("password", "salt", 1)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(chunkDigestNative("data", *k), crypto::Sha256("data" + k->idKey));
}

TEST(Keys, FingerprintAsTheFormatWritesIt) {
  // Reference value computed with Python: SHA-256 of the SHA-256 of the
  // format's fixed text followed by the id key, in hex pairs.
  EXPECT_EQ(keyFingerprint(*deriveKeys(std::string(32, 'A'))),
            "c3:f0:c1:f4:39:1e:05:74:4c:67:bd:ee:27:ab:58:1d:ca:fd:ae:3c:da:72:eb:6a:59:7d:f2:03:d7:08:de:81");
  EXPECT_NE(keyFingerprint(*deriveKeys(key(0))), keyFingerprint(*deriveKeys(key(1))));
}

TEST(Keys, ClientKeyState) {
  struct Case {
    std::string key;
    bool encrypt;
    bool has_key;
    bool encrypts;
  };
  // A key of the wrong length leaves the client without a key, so it does not encrypt even with
  // Encrypt set. A valid key with Encrypt off is still held, but digests stay plain SHA-256.
  for (const Case& tc : {Case{std::string(31, 'k'), true, false, false}, Case{std::string(33, 'k'), true, false, false},
                         Case{key(0), false, true, false}, Case{key(0), true, true, true}}) {
    Client c(Config{.Host = "h", .Datastore = "d", .EncKey = tc.key, .Encrypt = tc.encrypt});
    EXPECT_EQ(c.HasKey(), tc.has_key);
    EXPECT_EQ(c.encrypts(), tc.encrypts);
    EXPECT_EQ(c.cryptMode(), tc.encrypts ? "encrypt" : "none");
    // deriveKeys is dereferenced only in the encrypting case, since it returns nullopt for the 31-
    // and 33-byte keys.
    EXPECT_EQ(c.chunkDigest("x"), tc.encrypts ? chunkDigestNative("x", *deriveKeys(tc.key)) : crypto::Sha256("x"));
  }
}

TEST(Seal, DeterministicLayoutAndRoundTrip) {
  auto k1 = *deriveKeys(key(0));
  auto k2 = *deriveKeys(key(1));
  const std::string data = "some chunk data";
  auto a = sealChunkNative(data, k1);
  auto b = sealChunkNative(data, k1);
  auto c = sealChunkNative(data, k2);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(*a, *b);
  // The IV depends on the key as well as the data, so the same chunk under another key gets
  // another IV.
  EXPECT_NE(a->substr(12, 16), c->substr(12, 16));
  EXPECT_NE(chunkDigestNative(data, k1), chunkDigestNative(data, k2));
  ASSERT_EQ(a->size(), data.size() + 44);
  EXPECT_EQ(a->substr(0, 8), kEncryptedMagic);
  // The CRC covers the ciphertext alone; the IV and tag at bytes 12 to 43 are outside it.
  EXPECT_EQ(LoadLe32(a->data() + 8), Crc32(a->substr(44)));
  EXPECT_EQ(a->substr(12, 16), crypto::HmacSha256(k1.enc, data).substr(0, 16));
  EXPECT_EQ(*openChunkNative(*a, k1), data);

  // With no data the blob is the bare header: 8 magic + 4 CRC + 16 IV + 16 tag = 44 bytes. It must
  // open to an empty string, not count as too short.
  auto empty = sealChunkNative("", k1);
  ASSERT_EQ(empty->size(), 44u);
  EXPECT_EQ(*openChunkNative(*empty, k1), "");
}

TEST(Seal, OpenFailures) {
  auto k1 = *deriveKeys(key(0));
  auto k2 = *deriveKeys(key(1));
  const std::string blob = *sealChunkNative("payload", k1);
  // One byte less than the 44-byte header.
  EXPECT_THAT(openChunkNative(blob.substr(0, 43), k1), ErrorMessageIs("verschlüsselter Blob zu kurz (43 Bytes)"));
  std::string flipped = blob;
  // Byte 45 is the second ciphertext byte, so the CRC no longer matches and the open stops there.
  flipped[45] ^= 1;
  EXPECT_THAT(openChunkNative(flipped, k1), ErrorMessageIs("verschlüsselter Blob: CRC-Fehler"));
  // The CRC takes no key and still matches here, so only the GCM tag can reveal the wrong key.
  auto wrong = openChunkNative(blob, k2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "Entschlüsselung fehlgeschlagen (falscher Schlüssel oder beschädigt): cipher: message authentication failed");
  EXPECT_TRUE(wrong.error().Is(crypto::ErrAuthFailed));
}

TEST(Seal, ReadableByAnIndependentGcm) {
  // The layout (IV at 12, tag at 28, ciphertext at 44, 16-byte nonce) as
  // Python's cryptography package reads it.
  testkit::TempDir dir;
  auto k = *deriveKeys(key(7));
  const std::string data = "independent check of the sealed layout";
  ASSERT_THAT(sys::WriteFile(dir.Join("blob"), *sealChunkNative(data, k)), IsOk());
  // AESGCM.decrypt expects the tag after the ciphertext, while the blob stores it in front, hence
  // b[44:] + b[28:44].
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "b = open(sys.argv[1], 'rb').read()\n"
      "sys.stdout.write(AESGCM(bytes(range(7, 39))).decrypt(b[12:28], b[44:] + b[28:44], None).decode())\n";
  auto out = sys::RunCapture(Context::Background(),
                             sys::Command{.path = "/usr/bin/python3", .args = {"-c", script, dir.Join("blob")}});
  if (!out || !out->status.ok()) GTEST_SKIP() << "python3 with the cryptography package is not usable here";
  EXPECT_EQ(out->out, data);
}

TEST(Legacy, OpenChunk) {
  auto k = *deriveKeys(key(0));
  auto gcm = crypto::AesGcm::New(k.chunkKey);
  const std::string nonce(12, 'n');
  const std::string payload = nonce + *gcm->Seal(nonce, "legacy plain");
  EXPECT_EQ(*openChunk(payload, k.chunkKey), "legacy plain");
  // Eleven bytes cannot hold the nonce and fail on length. Twelve are a whole nonce with no tag
  // behind it, which gets past that check and fails authentication instead.
  EXPECT_THAT(openChunk(std::string(11, 'x'), k.chunkKey), ErrorMessageIs("verschlüsselter Chunk zu kurz"));
  auto twelve = openChunk(std::string(12, 'x'), k.chunkKey);
  ASSERT_FALSE(twelve);
  EXPECT_TRUE(twelve.error().Is(crypto::ErrAuthFailed));
}

}  // namespace
}  // namespace corvid::pbs
