// The engine's side of backup-server vaults: client settings from a vault,
// reader sessions on one snapshot, and the engine's entries into the PBS job
// kinds (pbsjobs.h), each with a guard that turns an exception inside the
// kind into the end of its row.
#include <exception>

#include "base/log.h"
#include "engine/enginekit.h"
#include "engine/engine.h"
#include "engine/pbsjobs.h"

namespace corvid::engine {

namespace {

// Runs a job kind that ends its row through finish; an exception thrown
// inside it ends the row as "error" and comes back as the job's error, so
// it never reaches the task that runs the job.
Result<void> guarded(const char* what, const FinishFunc& finish, const std::function<Result<void>()>& body) {
  std::string text;
  try {
    return body();
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
    text = "unbekannte Ausnahme";
  }
  base::LogError("job kind panicked", {{"kind", what}, {"panic", text}, {"stack", stackTrace()}});
  Error err = Errorf("interner Fehler (abgefangen): %v", text);
  finish("error", err.message());
  return Unexpected(err);
}

}  // namespace

Result<pbs::Config> Engine::pbsConfigFor(const model::Vault& vault) {
  if (!vault.PBS) return Unexpected(Errorf("vault %q hat keine PBS-Konfiguration", vault.Name));
  const model::PBSVaultCfg& p = *vault.PBS;
  auto token = sec_->Open(p.TokenSealed);
  if (!token) return Unexpected(Errorf("PBS-Token entsiegeln: %w", token.error()));
  pbs::Config cfg;
  cfg.Host = p.Host;
  cfg.Port = static_cast<int>(p.Port);
  cfg.Datastore = p.Datastore;
  cfg.Namespace = p.Namespace;
  cfg.AuthID = p.AuthID;
  cfg.Fingerprint = p.Fingerprint;
  cfg.Secret = std::move(*token);
  if (p.EncKeySealed.empty()) return cfg;
  auto key = sec_->Open(p.EncKeySealed);
  if (!key) return Unexpected(Errorf("PBS-Verschlüsselungsschlüssel entsiegeln: %w", key.error()));
  // Kept also with encryption off, so encrypted snapshots stay readable.
  cfg.EncKey = std::move(*key);
  cfg.Encrypt = p.EncryptAtRest;
  return cfg;
}

Result<void> Engine::pbsOpenRead(pbs::Client& client, const std::string& type, const std::string& id, int64_t time) {
  CORVID_TRY(client.OpenReader(type, id, time));
  auto manifest = client.DownloadFile(std::string(pbs::kManifestName));
  if (!manifest) return Unexpected(Errorf("PBS-Manifest laden: %w", manifest.error()));
  const bool encrypted = pbs::ManifestEncrypted(*manifest, client.blobDecoder());
  if (encrypted && !client.HasKey()) {
    return Unexpected(Error("dieser Snapshot ist verschlüsselt, aber für das Speicherziel ist kein Schlüssel "
                            "hinterlegt — Wiederherstellung nicht möglich"));
  }
  client.SetDecrypt(encrypted);
  return {};
}

Result<void> Engine::runBackupPBS(const Context& ctx, model::JobRecord& rec, const std::string& job_id,
                                  const FinishFunc& finish, const model::ProtectedItem& item,
                                  const model::Vault& vault) {
  EngineKit kit(*this);
  return guarded("pbs-backup", finish,
                 [&] { return pbsjobs::runBackupPBS(kit, ctx, rec, job_id, finish, item, vault); });
}

Result<void> Engine::restorePBSFiles(const Context& ctx, model::JobRecord& rec, const FinishFunc& finish,
                                     const model::Vault& vault, const RestoreRequest& req) {
  EngineKit kit(*this);
  return guarded("pbs-restore", finish, [&] { return pbsjobs::restorePBSFiles(kit, ctx, rec, finish, vault, req); });
}

Result<std::vector<restic::Snapshot>> Engine::pbsSnapshots(const Context& ctx, const model::Vault& vault,
                                                           const model::ProtectedItem& item) {
  EngineKit kit(*this);
  return pbsjobs::pbsSnapshots(kit, ctx, vault, item);
}

Result<std::vector<restic::Node>> Engine::browsePBSFiles(const Context& ctx, const std::string& snapshot_id,
                                                         const std::string& dir, const model::Vault& vault) {
  EngineKit kit(*this);
  return pbsjobs::browsePBSFiles(kit, ctx, snapshot_id, dir, vault);
}

}  // namespace corvid::engine
