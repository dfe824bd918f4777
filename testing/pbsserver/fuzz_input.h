// One fuzz input for the client's decoders of server answers: the first
// byte picks the decoder, the rest is what the server would have sent. Used
// by the libFuzzer target and by the test that replays its seed corpus, so
// both exercise the same paths. Nothing may crash, hang or allocate without
// bound; results are only checked for consistency.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "pbs/client.h"
#include "pbs/index.h"
#include "pbs/manifest.h"
#include "pbs/snapshot.h"

namespace corvid::testkit {

// The key of the fuzzed client: 32 bytes of 'F'.
inline void FuzzPbsInput(std::string_view in) {
  if (in.empty()) return;
  static pbs::Client plain(pbs::Config{.Host = "h", .Datastore = "d"});
  static pbs::Client keyed(pbs::Config{.Host = "h", .Datastore = "d", .EncKey = std::string(32, 'F')});
  static pbs::ZstdDecoder decoder(1 << 20);
  const unsigned char which = static_cast<unsigned char>(in[0]) % 7;
  const std::string_view data = in.substr(1);
  switch (which) {
    case 0:
      if (auto idx = pbs::parseFixedIndex(data, "f.fidx")) {
        if (idx->Digests.size() * static_cast<uint64_t>(idx->ChunkSize) < static_cast<uint64_t>(idx->Size)) std::abort();
      }
      break;
    case 1:
      if (auto e = pbs::parseDynamicIndex(data, "d.didx")) {
        for (size_t i = 1; i < e->size(); ++i) {
          if ((*e)[i].End <= (*e)[i - 1].End) std::abort();
        }
      }
      break;
    case 2:
      if (auto b = pbs::decodeBlob(data, decoder); b && b->size() > decoder.limit() + data.size()) std::abort();
      break;
    case 3:
    case 4: {
      // 32 raw digest bytes, then the chunk blob.
      if (data.size() < 32) return;
      pbs::Client& c = which == 3 ? plain : keyed;
      if (auto chunk = c.decodeChunk(pbs::DigestHex(data.substr(0, 32)), data.substr(32));
          chunk && chunk->size() > pbs::kMaxChunkSize + data.size()) {
        std::abort();
      }
      break;
    }
    case 5:
      (void)pbs::ManifestEncrypted(data, decoder);
      (void)pbs::summarizeManifest(data, decoder);
      break;
    case 6:
      (void)pbs::parseSnapshotList(data);
      (void)pbs::ParseSnapshotID(data);
      break;
  }
}

}  // namespace corvid::testkit
