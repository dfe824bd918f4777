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
  const std::string blob = encodeBlob("hello");
  ASSERT_EQ(blob.size(), 17u);
  EXPECT_EQ(blob.substr(0, 8), kUncompressedMagic);
  EXPECT_EQ(LoadLe32(blob.data() + 8), 0x3610a686u);  // CRC-32 of "hello"
  ZstdDecoder dec(1 << 20);
  EXPECT_EQ(*decodeBlob(blob, dec), "hello");
}

TEST(Blob, DecodeEdges) {
  ZstdDecoder dec(1 << 20);
  EXPECT_EQ(*decodeBlob(std::string(kUncompressedMagic) + std::string(4, '\0'), dec), "");
  EXPECT_THAT(decodeBlob(std::string(kUncompressedMagic) + "abc", dec), ErrorMessageIs("Blob zu kurz (11 Bytes)"));
  for (std::string_view magic : {kEncryptedMagic, std::string_view("\1\2\3\4\5\6\7\x08", 8)}) {
    EXPECT_THAT(decodeBlob(std::string(magic) + "1234data", dec),
                ErrorMessageIs("Blob: unbekannte/verschlüsselte Magic"));
  }
  ZstdCompressor comp;
  auto frame = comp.Compress("file list payload");
  ASSERT_THAT(frame, IsOk());
  EXPECT_EQ(*decodeBlob(encodeCompressedBlob(*frame), dec), "file list payload");
}

TEST(Hex, HexTo32) {
  const std::string good(64, 'a');
  EXPECT_TRUE(hexTo32(good));
  EXPECT_TRUE(hexTo32(std::string(64, 'F')));
  EXPECT_FALSE(hexTo32(std::string(63, 'a')));
  EXPECT_FALSE(hexTo32(std::string(65, 'a')));
  EXPECT_FALSE(hexTo32(std::string(63, 'a') + "g"));
  EXPECT_FALSE(hexTo32(std::string(62, 'a') + "\r\n"));
  EXPECT_EQ(DigestHex(*hexTo32(good)), good);
}

TEST(Zstd, DecoderCapsOutput) {
  ZstdCompressor comp;
  const std::string zeros(1 << 20, '\0');
  auto frame = comp.Compress(zeros);
  ASSERT_THAT(frame, IsOk());
  EXPECT_LT(frame->size(), 1000u);
  ZstdDecoder exact(1 << 20);
  EXPECT_EQ(*exact.Decode(*frame), zeros);
  ZstdDecoder small((1 << 20) - 1);
  EXPECT_FALSE(small.Decode(*frame));

  // A frame that does not declare its size is stopped while it streams.
  std::string streamed(ZSTD_compressBound(zeros.size()), '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_outBuffer out{streamed.data(), streamed.size(), 0};
  ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  streamed.resize(out.pos);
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
  EXPECT_EQ(r.size(), noise.size() + 12);
  EXPECT_EQ(LoadLe32(r.data() + 8), Crc32(noise));
}

TEST(Chunk, CompressionSwitch) {
  const std::string zeros(1 << 20, '\0');
  struct Case {
    std::optional<std::string> value;
    bool compressed;
  };
  for (const Case& tc : {Case{"0", false}, Case{"1", true}, Case{"no", true}, Case{"", true}, Case{std::nullopt, true}}) {
    testkit::ScopedEnv env("CORVID_PBS_COMPRESS", tc.value);
    Client c(Config{.Host = "h", .Datastore = "d"});
    c.ensureEncoder();
    EXPECT_EQ(c.encodeChunk(zeros).substr(0, 8) == kCompressedMagic, tc.compressed) << tc.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace corvid::pbs
