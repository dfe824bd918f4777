/*
 * Checks the crypto functions in three ways: against published vectors, against a second
 * implementation (OpenSSL's SipHash), and by properties such as round trips, refusal of altered
 * input and wiped memory. Expected values are kept as hex and either decoded with Unhex or
 * compared after encoding the result. The AES-GCM buffer tests take Seal as their reference, which
 * the vector test pins down first. Random keys and data appear only where the expected result does
 * not depend on their value.
 */
#include "crypto/crypto.h"

#include <algorithm>
#include "base/random.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "base/encoding.h"

namespace corvid::crypto {
namespace {

std::string Unhex(std::string_view h) { return base::HexDecode(h).value(); }

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(base::HexEncode(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  const char* million_digest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(base::HexEncode(Sha256(million)), million_digest);
  Sha256Hasher h;  // the same in uneven pieces
  for (size_t at = 0; at < million.size();) {
    // 7919 is not a multiple of SHA-256's 64-byte block (it leaves 47), so pieces end inside
    // blocks and the hasher must carry the partial block over. The last piece is 2206 bytes.
    size_t n = std::min<size_t>(7919, million.size() - at);
    h.Update(std::string_view(million).substr(at, n));
    at += n;
  }
  EXPECT_EQ(base::HexEncode(h.Finish()), million_digest);
}

// The 131-byte key is longer than the 64-byte hash block, so HMAC has to hash it first. The last
// row covers an empty key with an empty message.
TEST(HmacSha256Test, Rfc4231) {
  struct {
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::HexEncode(HmacSha256(c.key, c.data)), c.mac);
}

// 64 output bytes need two 32-byte PBKDF2 blocks, while the 32-byte cases need one, so both the
// joining of blocks and the iteration count are covered.
TEST(Pbkdf2Test, KnownVectors) {
  // RFC 7914, section 11.
  EXPECT_EQ(base::HexEncode(Pbkdf2Sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(base::HexEncode(Pbkdf2Sha256("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  EXPECT_EQ(base::HexEncode(Pbkdf2Sha256("password", "salt", 1, 32)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(base::HexEncode(Pbkdf2Sha256("password", "salt", 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
}

TEST(AesGcmTest, GcmSpecVectors) {
  struct {
    const char *key, *iv, *plain, *aad, *cipher, *tag;
  } cases[] = {
      // Test cases 13, 14 and 16 of McGrew and Viega's GCM test vectors (256-bit keys).
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba"
       "7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  // The rows grow in steps: no plaintext at all, one whole AES block, then 60 bytes (not a
  // multiple of 16) together with associated data.
  for (const auto& c : cases) {
    auto gcm = AesGcm::New(Unhex(c.key));
    ASSERT_TRUE(gcm);
    auto sealed = gcm->Seal(Unhex(c.iv), Unhex(c.plain), Unhex(c.aad));
    ASSERT_TRUE(sealed);
    // Seal appends the tag to the ciphertext, so the expected value is the two joined; in the
    // first row it is the tag alone.
    EXPECT_EQ(base::HexEncode(*sealed), std::string(c.cipher) + c.tag);
    auto opened = gcm->Open(Unhex(c.iv), *sealed, Unhex(c.aad));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, Unhex(c.plain));
  }
}

TEST(AesGcmTest, TamperingFailsAuthentication) {
  std::string key = base::RandomString(32).value();
  std::string nonce = base::RandomString(AesGcm::kNonceSize).value();
  auto gcm = AesGcm::New(key).value();
  const std::string plain = "repository password";
  std::string sealed = gcm.Seal(nonce, plain).value();
  // 19 bytes of text plus the 16-byte tag give 35, and the loop below alters each of those once.
  ASSERT_EQ(sealed.size(), plain.size() + AesGcm::kTagSize);
  EXPECT_EQ(*gcm.Open(nonce, sealed), plain);

  for (size_t i = 0; i < sealed.size(); ++i) {  // every ciphertext and tag byte
    std::string bad = sealed;
    // A single flipped bit must be enough, whether it falls in the ciphertext or in the tag.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = gcm.Open(nonce, bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().Is(ErrAuthFailed));
  }
  std::string other_nonce = nonce;
  other_nonce[0] = static_cast<char>(other_nonce[0] ^ 0x80);
  EXPECT_TRUE(gcm.Open(other_nonce, sealed).error().Is(ErrAuthFailed));
  // The block was sealed without associated data, so offering some on opening must fail too.
  EXPECT_TRUE(gcm.Open(nonce, sealed, "aad").error().Is(ErrAuthFailed));
  // 15 bytes is less than a tag and is refused by the size check. The 16 bytes on the next line
  // pass that check as a tag with no ciphertext, and are refused by the tag comparison instead.
  EXPECT_TRUE(gcm.Open(nonce, sealed.substr(0, 15)).error().Is(ErrAuthFailed));
  EXPECT_TRUE(gcm.Open(nonce, sealed.substr(0, 16)).error().Is(ErrAuthFailed));
  std::string other_key = key;
  // Changing the very last key byte shows that the key is used to its full length.
  other_key[31] = static_cast<char>(other_key[31] ^ 1);
  EXPECT_TRUE(AesGcm::New(other_key)->Open(nonce, sealed).error().Is(ErrAuthFailed));

  // The nonce has 5 bytes instead of 12.
  EXPECT_FALSE(gcm.Seal("short", plain));
  EXPECT_EQ(AesGcm::New(std::string(31, 'k')).error().message(), "crypto/aes: invalid key size 31");
}

// One buffer sealed into again and again, at an offset, for blocks of
// falling and rising size: each time exactly what Seal gives, and nothing
// around the block is touched.
TEST(AesGcmTest, SealIntoACallersBuffer) {
  auto gcm = AesGcm::New(std::string(32, 'k')).value();
  const std::string nonce(AesGcm::kNonceSize, 'n');
  std::string buf(8000, '#');
  for (size_t n : {size_t{100}, size_t{7}, size_t{0}, size_t{5000}, size_t{100}}) {
    SCOPED_TRACE(n);
    const std::string plain(n, static_cast<char>('a' + n % 26));
    // Refilled each round, or the sealed bytes of a longer earlier block would be mistaken for a
    // write outside the current one.
    std::fill(buf.begin(), buf.end(), '#');
    // The offset leaves 12 marker bytes in front. The largest block ends at 12 + 5000 + 16 = 5028,
    // well inside the 8000 bytes, so there are marker bytes behind it as well.
    ASSERT_TRUE(gcm.SealInto(buf.data() + 12, nonce, plain, "aad"));
    const std::string sealed = buf.substr(12, n + AesGcm::kTagSize);
    EXPECT_EQ(sealed, gcm.Seal(nonce, plain, "aad").value());
    EXPECT_EQ(gcm.Open(nonce, sealed, "aad").value(), plain);
    EXPECT_EQ(buf.substr(0, 12), std::string(12, '#'));
    // Everything after the tag must still be marker bytes, which catches a write that runs past n
    // + kTagSize.
    EXPECT_EQ(buf.substr(12 + sealed.size()), std::string(buf.size() - 12 - sealed.size(), '#'));
  }
  EXPECT_FALSE(gcm.SealInto(buf.data(), "short", "x"));

  // In place: the plain bytes where the ciphertext goes, a nonce before
  // them, as a chunk file is made in one buffer. Sizes around AES blocks.
  for (size_t n : {size_t{1}, size_t{16}, size_t{33}, size_t{65536}, size_t{65536 + 7}}) {
    SCOPED_TRACE(n);
    std::string plain(n, '\0');
    // As 7 is odd, the pattern repeats only after 256 bytes, so neighbouring 16-byte AES blocks
    // differ and a mixed-up block would show.
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7 + n);
    // The layout is nonce, plaintext, then room for the tag: for n = 33 that is 12 + 33 + 16 = 61
    // bytes.
    std::string file = nonce + plain + std::string(AesGcm::kTagSize, '\0');
    // The output pointer and the plaintext view both start at offset 12, so each byte is read and
    // overwritten in the same place.
    ASSERT_TRUE(gcm.SealInto(file.data() + 12, std::string_view(file).substr(0, 12), std::string_view(file).substr(12, n)));
    // The reference is sealed from the separate plain string, as the copy in file is gone by now.
    EXPECT_EQ(file.substr(12), gcm.Seal(nonce, plain).value());
    EXPECT_EQ(file.substr(0, 12), nonce);
  }
}

// One output buffer opened into again and again, for blocks of falling and
// rising size: each time exactly the plaintext (no bytes of an earlier,
// longer block left behind), and a tampered block fails.
TEST(AesGcmTest, OpenIntoReusesTheCallersBuffer) {
  auto gcm = AesGcm::New(std::string(32, 'k')).value();
  const std::string nonce(AesGcm::kNonceSize, 'n');
  std::string out;
  for (size_t n : {size_t{5000}, size_t{100}, size_t{0}, size_t{7}, size_t{65536 + 7}}) {
    SCOPED_TRACE(n);
    const std::string plain(n, static_cast<char>('a' + n % 26));
    const std::string sealed = gcm.Seal(nonce, plain, "aad").value();
    // out still holds the previous round's bytes here. Going from 5000 to 100 and then to 0 shows
    // that it shrinks to the new length.
    ASSERT_TRUE(gcm.OpenInto(out, nonce, sealed, "aad"));
    EXPECT_EQ(out, plain);
    std::string bad = sealed;
    // The last byte belongs to the tag, so the ciphertext itself is intact.
    bad[bad.size() - 1] ^= 1;
    // Only the result is checked, because out is unspecified after a failure. The next round opens
    // into it all the same.
    EXPECT_FALSE(gcm.OpenInto(out, nonce, bad, "aad"));
  }
}

TEST(RandomTest, BytesDiffer) {
  auto a = base::RandomString(32), b = base::RandomString(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte values agree with a chance of 1 in 2^256, so a match means the source
  // repeats itself.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(base::RandomString(0));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // The shorter string is a prefix of the longer one, so it is the length that must decide.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace corvid::crypto

namespace corvid::crypto {
namespace {

TEST(WipeSecretTest, OverwritesTheWholeBuffer) {
  std::string secret = "correct horse battery staple, long enough for the heap";
  // Shrinking keeps the buffer and its capacity, so most of the old text remains in memory beyond
  // the new size.
  secret.resize(10);  // the rest stays in the buffer until overwritten
  // Pointer and capacity are noted before the wipe, so that the checks below look at the original
  // buffer.
  const char* buf = secret.data();
  const size_t cap = secret.capacity();
  WipeSecret(secret);
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), buf) << "the buffer must be wiped in place, not given back";
  for (size_t i = 0; i < cap; ++i) ASSERT_EQ(buf[i], '\0') << "byte " << i;
}

// Moving copies the text and then wipes the source, so the target must keep its text while the
// source ends up empty. The constructor is tried first, then the assignment.
TEST(SecretTextTest, MovedFromIsWiped) {
  SecretText a = std::string("hunter2 hunter2 hunter2 hunter2");
  SecretText b = std::move(a);
  EXPECT_EQ(b, "hunter2 hunter2 hunter2 hunter2");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  SecretText c;
  c = std::move(b);
  EXPECT_EQ(c.str(), "hunter2 hunter2 hunter2 hunter2");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
}

// SipHash-2-4 through OpenSSL's MAC interface: an independent implementation
// to compare with.
uint64_t OpenSslSipHash(std::string_view key, std::string_view data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL's SipHash gives 16 bytes unless told otherwise, and the 64-bit variant is a different
  // function, not a cut-off version of the longer one.
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  unsigned char out[8] = {};
  size_t out_len = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out, &out_len, sizeof out), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  uint64_t v = 0;
  // Starts at the highest index, so out[0] ends up as the lowest byte: the little-endian reading
  // that SipHash24's number is compared with.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

TEST(SipHashTest, PaperVectorsAndOpenSsl) {
  // Key 00..0f; the paper's worked example hashes the 15 bytes 00..0e.
  const uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  std::string msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  // 15 bytes make one whole 8-byte word and a tail of 7, the longest tail there is.
  EXPECT_EQ(SipHash24(k0, k1, msg), 0xa129ca6149be45e5ull);
  // With no input, the only word mixed in is the final one that carries the length.
  EXPECT_EQ(SipHash24(k0, k1, ""), 0x726fdb47dd0e0e31ull);
  // Every tail length, against OpenSSL, under another key.
  const std::string key = "\xdb\x50\xb4\xfb\x1c\x3f\xac\x83\xbd\x9f\x36\x79\x68\x1b\x4f\xaa";
  std::string data(80, '\0');
  base::RandomBytesOrDie(data.data(), data.size());
  // Lengths 0 to 80 meet each tail size from 0 to 7 behind a varying number of whole words.
  for (size_t n = 0; n <= data.size(); ++n) {
    // The two numbers are the key string's halves read as little-endian: the bytes db 50 b4 fb 1c
    // 3f ac 83 become 0x83ac3f1cfbb450db.
    EXPECT_EQ(SipHash24(0x83ac3f1cfbb450dbull, 0xaa4f1b6879369fbdull, data.substr(0, n)),
              OpenSslSipHash(key, data.substr(0, n)))
        << "length " << n;
  }
}

// RFC 8032 section 7.1, tests 1 to 3, and what must fail: another message,
// a flipped bit, another key, wrong lengths.
TEST(Ed25519Test, Rfc8032VectorsAndForgeries) {
  struct Vector {
    const char* key;
    const char* msg;
    const char* sig;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    auto key = Ed25519PublicKey::FromRaw(Unhex(v.key));
    ASSERT_TRUE(key) << v.key;
    const std::string msg = Unhex(v.msg);
    const std::string sig = Unhex(v.sig);
    EXPECT_TRUE(key->Verify(msg, sig)) << v.key;
    EXPECT_FALSE(key->Verify(msg + "x", sig));
    std::string flipped = sig;
    // Byte 10 lies in the first half of the signature, the encoded point R.
    flipped[10] ^= 1;
    EXPECT_FALSE(key->Verify(msg, flipped));
    EXPECT_FALSE(key->Verify(msg, sig.substr(0, 63)));
    // This compares pointers, not text, which works because v refers to an element of the array
    // itself. The first vector is checked against the second key and the others against the first
    // key, so never against their own.
    auto other = Ed25519PublicKey::FromRaw(Unhex(vectors[v.key == vectors[0].key ? 1 : 0].key));
    EXPECT_FALSE(other->Verify(msg, sig));
  }
  EXPECT_FALSE(Ed25519PublicKey::FromRaw(std::string(31, 'k')));
  EXPECT_FALSE(Ed25519PublicKey::FromRaw(std::string(33, 'k')));
  // The signature has the right length, so it is the missing key that must cause the refusal.
  EXPECT_FALSE(Ed25519PublicKey().Verify("m", std::string(64, 's')));
}

}  // namespace
}  // namespace corvid::crypto
