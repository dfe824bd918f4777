/*
 * Checks the blob framing, CRC-32, hex digests, zstd decoding and the choice between a compressed
 * and a plain chunk. Expected values come from outside the code under test where that is possible:
 * published check values, a slow bitwise CRC, and frames built by calling the zstd library
 * directly. The blob tests pin the 12-byte header, eight bytes of magic and a little-endian CRC,
 * on which the chunk tests then rely when they cut a blob apart. The chunk tests fix
 * CORVID_PBS_COMPRESS before they create a client, because the environment decides whether
 * compression is on.
 */
#include "pbs/codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "pbs/client.h"
#include "testing/env.h"
#include "testing/matchers.h"
#include "testing/noise.h"

namespace corvid::pbs {
namespace {

using testkit::ErrorMessageIs;
using testkit::IsOk;

TEST(Blob, PlainLayoutAndDecode) {
  // 17 bytes are 8 of magic, 4 of CRC and the 5 of "hello".
  const std::string blob = encodeBlob("hello");
  ASSERT_EQ(blob.size(), 17u);
  EXPECT_EQ(blob.substr(0, 8), kUncompressedMagic);
  EXPECT_EQ(LoadLe32(blob.data() + 8), 0x3610a686u);  // CRC-32 of "hello"
  ZstdDecoder dec(1 << 20);
  EXPECT_EQ(*decodeBlob(blob, dec), "hello");
}

TEST(Blob, DecodeEdges) {
  ZstdDecoder dec(1 << 20);
  // The CRC-32 of no data is 0, so four zero bytes are a correct checksum and the bare 12-byte
  // header is a valid blob with an empty payload.
  EXPECT_EQ(*decodeBlob(std::string(kUncompressedMagic) + std::string(4, '\0'), dec), "");
  // Eight bytes of magic and three more make 11, one short of the header.
  EXPECT_THAT(decodeBlob(std::string(kUncompressedMagic) + "abc", dec), ErrorMessageIs("Blob zu kurz (11 Bytes)"));
  // An encrypted blob and an unknown magic get the same message. "1234" sits in the CRC field, yet
  // the error expected is the one about the magic. The view needs its explicit length to count as
  // exactly eight bytes.
  for (std::string_view magic : {kEncryptedMagic, std::string_view("\1\2\3\4\5\6\7\x08", 8)}) {
    EXPECT_THAT(decodeBlob(std::string(magic) + "1234data", dec),
                ErrorMessageIs("Blob: unbekannte/verschlüsselte Magic"));
  }
  ZstdCompressor comp;
  auto frame = comp.Compress("file list payload");
  ASSERT_THAT(frame, IsOk());
  EXPECT_EQ(*decodeBlob(encodeCompressedBlob(*frame), dec), "file list payload");
}

// The CRC-32 bit by bit, as the definition gives it.
uint32_t slowCrc32(std::string_view data) {
  // The register starts with all ones and is inverted at the end, so empty input gives ~~0 = 0.
  uint32_t crc = ~0u;
  for (unsigned char b : data) {
    crc ^= b;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only when a one is shifted out.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(Crc32, MatchesTheDefinitionAtEveryLengthAndAlignment) {
  // This is the standard check value of CRC-32 for the nine digits.
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
  // Lengths around the 16- and 64-byte steps of the folding and the tail
  // it leaves to the tables, at every offset within a vector.
  const std::string noise = testkit::Noise(4096 + 64, 5);
  // The furthest piece ends at 15 + 4096 = 4111, inside the 4160 bytes of noise, so substr never
  // shortens a piece without notice.
  for (size_t off = 0; off < 16; ++off) {
    for (size_t len : {1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 191, 255, 256, 1000, 4095, 4096}) {
      const std::string_view piece = std::string_view(noise).substr(off, len);
      ASSERT_EQ(Crc32(piece), slowCrc32(piece)) << "offset " << off << ", length " << len;
    }
  }
  // The 13 extra bytes leave a tail shorter than one 16-byte step after a long run.
  const std::string big = testkit::Noise((4 << 20) + 13, 6);
  EXPECT_EQ(Crc32(big), slowCrc32(big));
  EXPECT_EQ(Crc32(std::string(1 << 20, '\0')), slowCrc32(std::string(1 << 20, '\0')));
  // Continued over pieces it is the CRC of the whole.
  const std::string_view all(big);
  // Crc32Update takes the finished CRC of what came before. The cuts at 100 and 70100 are no
  // multiples of 16, so the later pieces do not start on a step of the first one.
  EXPECT_EQ(Crc32Update(Crc32Update(Crc32(all.substr(0, 100)), all.substr(100, 70000)), all.substr(70100)),
            Crc32(big));
}

TEST(Hex, HexTo32) {
  const std::string good(64, 'a');
  EXPECT_TRUE(hexTo32(good));
  // Upper case is accepted as input.
  EXPECT_TRUE(hexTo32(std::string(64, 'F')));
  EXPECT_FALSE(hexTo32(std::string(63, 'a')));
  EXPECT_FALSE(hexTo32(std::string(65, 'a')));
  EXPECT_FALSE(hexTo32(std::string(63, 'a') + "g"));
  // 62 digits and a line break are 64 characters, so a check of the length alone would let this
  // pass.
  EXPECT_FALSE(hexTo32(std::string(62, 'a') + "\r\n"));
  // DigestHex writes lower case, so only a lower-case input comes back unchanged.
  EXPECT_EQ(DigestHex(*hexTo32(good)), good);
}

TEST(Zstd, DecoderCapsOutput) {
  ZstdCompressor comp;
  const std::string zeros(1 << 20, '\0');
  auto frame = comp.Compress(zeros);
  ASSERT_THAT(frame, IsOk());
  // The frame is tiny while its content is 1 MiB, so the cap has to apply to the output and not to
  // the input.
  EXPECT_LT(frame->size(), 1000u);
  ZstdDecoder exact(1 << 20);
  EXPECT_EQ(*exact.Decode(*frame), zeros);
  // One byte less than the content: the limit is inclusive, as the exact decoder above shows.
  ZstdDecoder small((1 << 20) - 1);
  EXPECT_FALSE(small.Decode(*frame));

  // A frame that does not declare its size is stopped while it streams.
  std::string streamed(ZSTD_compressBound(zeros.size()), '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Without the content size in the frame header the decoder cannot refuse up front and has to
  // count while it writes.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_outBuffer out{streamed.data(), streamed.size(), 0};
  ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
  // With ZSTD_e_end a return of 0 means the frame is complete and flushed; a buffer of
  // ZSTD_compressBound bytes is enough to get there in one call.
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  streamed.resize(out.pos);
  // Confirms the premise of the next checks: the header really declares no size.
  ASSERT_EQ(ZSTD_getFrameContentSize(streamed.data(), streamed.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(*exact.Decode(streamed), zeros);
  auto capped = small.Decode(streamed);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().message().find("größer als"), std::string::npos);

  EXPECT_FALSE(exact.Decode(frame->substr(0, frame->size() - 3)));  // truncated
  EXPECT_FALSE(exact.Decode("not a zstd frame at all"));
  EXPECT_FALSE(exact.Decode(""));
}

TEST(Chunk, CompressOnlyWhenSmaller) {
  // The variable is removed before the client exists, so a value from the outer environment cannot
  // switch compression off here.
  testkit::ScopedEnv env("CORVID_PBS_COMPRESS", std::nullopt);
  Client c(Config{.Host = "h", .Datastore = "d"});
  c.ensureEncoder();
  const std::string zeros(4 << 20, '\0');
  const std::string noise = testkit::Noise(4 << 20);
  const std::string z = c.encodeChunk(zeros);
  EXPECT_EQ(z.substr(0, 8), kCompressedMagic);
  EXPECT_EQ(LoadLe32(z.data() + 8), Crc32(std::string_view(z).substr(12)));  // CRC over the frame
  const std::string r = c.encodeChunk(noise);
  EXPECT_EQ(r.substr(0, 8), kUncompressedMagic);
  // Noise is stored as it is and costs just the 12 header bytes.
  EXPECT_EQ(r.size(), noise.size() + 12);
  EXPECT_EQ(LoadLe32(r.data() + 8), Crc32(noise));
}

// Words picked by a seeded generator: text that shrinks like text.
std::string words(size_t n, uint64_t seed) {
  static const char* w[] = {"backup ", "archive ", "chunk ", "server ", "folder ", "file ", "index ", "\n"};
  std::string out;
  // An xorshift generator stays at zero forever once its state is zero; mixing the seed into a
  // large constant keeps the small seeds used here away from that.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += w[x % 8];
  }
  // The last word may run past n, so the text is cut to the exact length.
  out.resize(n);
  return out;
}

TEST(Chunk, IncompressibleJudgedFromSamplesSpreadOverTheChunk) {
  ZstdCompressor z;
  const size_t n = 4 << 20;
  const std::string noise = testkit::Noise(n, 7);
  std::string half = noise;  // text in the second half only
  half.replace(n / 2, n / 2, words(n / 2, 1));
  std::string stripe = noise;  // text in 1/8 of the middle, which half the samples miss
  // The text covers 512 KiB starting at 2 MiB, with noise on both sides.
  stripe.replace(n / 2, n / 8, words(n / 8, 2));
  struct Case {
    const char* name;
    std::string data;
    bool incompressible;
  };
  // The two last cases differ by one byte in length: just below kSampledSize even noise is not
  // called incompressible, and from that size on it is.
  for (const Case& tc : {Case{"noise", noise, true}, Case{"zeros", std::string(n, '\0'), false},
                         Case{"text", words(n, 3), false}, Case{"half text", half, false},
                         Case{"a text stripe", stripe, false},
                         Case{"small noise", testkit::Noise(ZstdCompressor::kSampledSize - 1, 8), false},
                         Case{"noise at the sampled size", testkit::Noise(ZstdCompressor::kSampledSize, 8), true}}) {
    EXPECT_EQ(z.LooksIncompressible(tc.data), tc.incompressible) << tc.name;
  }
}

TEST(Chunk, CompressionSwitch) {
  const std::string zeros(1 << 20, '\0');
  struct Case {
    std::optional<std::string> value;
    bool compressed;
  };
  // Only an exact "0" switches compression off; "no", an empty value and an unset variable leave
  // it on.
  for (const Case& tc : {Case{"0", false}, Case{"1", true}, Case{"no", true}, Case{"", true}, Case{std::nullopt, true}}) {
    testkit::ScopedEnv env("CORVID_PBS_COMPRESS", tc.value);
    Client c(Config{.Host = "h", .Datastore = "d"});
    c.ensureEncoder();
    EXPECT_EQ(c.encodeChunk(zeros).substr(0, 8) == kCompressedMagic, tc.compressed) << tc.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace corvid::pbs
