// Backup-server snapshots and vaults for the engine's tests, on the test
// server shared by the test program.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/vault.h"
#include "pbs/client.h"
#include "pbs/codec.h"
#include "pbs/index.h"
#include "testing/pbsserver/client_support.h"

namespace corvid::testkit {

// One file of a stored snapshot: an archive name ending in ".pxar.didx"
// (stored as a dynamic index of the bytes) or ".img.fidx" (an image).
struct PbsArchive {
  std::string name;
  std::string data{};
  // A ".pxar.didx" archive of this folder instead of data, with its file
  // list when file_list is set.
  std::string folder{};
  bool file_list = true;
};

// Stores host/<id>/<time> with the archives into the shared server.
inline void StorePbsSnapshot(const std::string& id, int64_t time, const std::vector<PbsArchive>& archives,
                             pbs::Config cfg = SharedPbsConfig()) {
  pbs::Client c(std::move(cfg));
  auto op = c.WithOpContext(Context::Background());
  ASSERT_TRUE(c.Connect("host", id, time));
  for (const auto& a : archives) {
    if (!a.folder.empty()) {
      pbs::DirectoryUploadResult r = c.BackupDirectory(Context::Background(), a.folder, a.name);
      ASSERT_TRUE(r.ok()) << r.err->message();
      if (a.file_list) {
        const std::string base = a.name.substr(0, a.name.size() - 10);
        ASSERT_TRUE(c.UploadFileList(base, r.files));
      }
    } else if (a.name.size() > 10 && a.name.substr(a.name.size() - 10) == ".pxar.didx") {
      auto wid = c.createDynamicIndex(a.name);
      ASSERT_TRUE(wid) << wid.error().message();
      const std::string digest = pbs::DigestHex(c.chunkDigest(a.data));
      ASSERT_TRUE(c.uploadDynamicChunk(*wid, digest, a.data));
      ASSERT_TRUE(c.assignDynamicChunks(*wid, {digest}, {0}));
      const std::vector<pbs::DidxEntry> entries = {pbs::DidxEntry{a.data.size(), digest}};
      ASSERT_TRUE(c.closeDynamicIndex(*wid, pbs::DigestHex(pbs::dynamicIndexChecksum(entries)),
                                      static_cast<int64_t>(a.data.size()), 1));
    } else {
      pbs::UploadResult r = c.BackupImage(Context::Background(), {.Reader = MemoryReader(a.data),
                                                                  .Size = static_cast<int64_t>(a.data.size()),
                                                                  .Archive = a.name});
      ASSERT_TRUE(r.ok()) << r.err->message();
    }
  }
  auto fin = c.FinishSnapshot();
  ASSERT_TRUE(fin) << fin.error().message();
  ASSERT_TRUE(c.Close());
  ASSERT_TRUE(SharedPbsServer().server->WaitIdle(std::chrono::seconds(60)));
}

// A vault of type "pbs" on the shared server; the token sealed with seal.
template <class Seal>
model::Vault SharedPbsVault(Seal&& seal) {
  const pbs::Config cfg = SharedPbsConfig();
  model::Vault v;
  v.ID = Uuid::NewRandom();
  v.Name = "Backup-Server";
  v.Type = "pbs";
  v.PBS = model::PBSVaultCfg{};
  v.PBS->Host = cfg.Host;
  v.PBS->Port = cfg.Port;
  v.PBS->Datastore = cfg.Datastore;
  v.PBS->AuthID = cfg.AuthID;
  v.PBS->Fingerprint = cfg.Fingerprint;
  v.PBS->TokenSealed = seal(cfg.Secret);
  v.Initialized = true;
  return v;
}

}  // namespace corvid::testkit
