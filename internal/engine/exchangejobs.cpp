// Exchange jobs: the backup's export of mailboxes into PST files and the
// restore that imports the PST files of a snapshot.
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "engine/hvexjobs.h"
#include "sys/files.h"

namespace corvid::engine::hvexjobs {

namespace {

// The name a listed mailbox is exported under: its primary address, which
// Exchange resolves unambiguously; the display name when it has none.
std::string identityOf(const exchange::Mailbox& m) { return m.PrimarySmtp.empty() ? m.DisplayName : m.PrimarySmtp; }

// Every identity is checked before the first one reaches the server, so a
// bad name further down the list costs no export.
Result<void> checkIdentities(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto v = exchange::ValidIdentity(id); !v) return Unexpected(Errorf("Postfach %q exportieren: %w", id, v.error()));
  }
  return {};
}

}  // namespace

Prepared prepareExchangeSources(JobKit& kit, const Context& ctx, const std::string& log_path,
                                const model::ProtectedItem& item) {
  if (!item.Exchange) return Prepared{.err = Error("keine Exchange-Konfiguration")};
  const std::vector<std::string>& chosen = item.Exchange->Mailboxes;
  if (auto v = checkIdentities(chosen); !v) return Prepared{.err = v.error()};
  PlainLog log(kit, log_path);
  auto made = StagingDir::Create(kit.workDir(), kExchangeStagingPrefix);
  if (!made) return Prepared{.err = made.error()};
  auto folder = std::make_shared<StagingDir>(std::move(*made));
  auto fail = [&](Error err) {
    (void)folder->remove();
    return Prepared{.err = std::move(err)};
  };

  exchange::Platform& ex = kit.exchangeServer();
  std::vector<std::string> ids = chosen;
  if (ids.empty()) {
    log("=== Exchange — alle Postfächer werden aufgelistet (%s) ===\n", logStamp(kit));
    auto listed = ex.ListMailboxes(ctx);
    if (!listed) return fail(Errorf("Postfächer auflisten: %w", listed.error()));
    if (listed->empty()) return fail(Error("keine Postfächer auf dem Exchange-Server gefunden"));
    for (const auto& m : *listed) ids.push_back(identityOf(m));
    if (auto v = checkIdentities(ids); !v) return fail(v.error());
  }

  std::vector<std::string> sources;
  // Identities that make the same file name (after the replacements, or in
  // another case) keep a file each.
  std::set<std::string> taken;
  for (const std::string& id : ids) {
    if (auto err = ctx.Err()) return fail(*err);
    const std::string name = uniqueFileName(taken, exchangeExportFileName(id));
    const std::string file = sys::JoinPath(folder->path(), name);
    log("=== Exchange %q — Export nach %s (%s) ===\n", id, name, logStamp(kit));
    if (auto r = ex.ExportMailbox(ctx, id, file); !r) return fail(Errorf("Postfach %q exportieren: %w", id, r.error()));
    sources.push_back(file);
    log("Postfach %q exportiert.\n", id);
  }
  // A backup server archives folders, one per source: there the folder that
  // holds the files is the source.
  if (auto v = kit.vault(item.VaultID); v && v->Type == "pbs") sources = {folder->path()};
  return Prepared{.sources = std::move(sources), .cleanup = [folder] { (void)folder->remove(); }};
}

Result<RestorePlan> planExchangeRestore(JobKit& kit, const Uuid& item_id, const std::string& target) {
  CORVID_ASSIGN_OR_RETURN(model::ProtectedItem item, kit.item(item_id));
  if (item.Kind() != "exchange") return Unexpected(Error("das ist keine Exchange-Sicherung"));
  CORVID_ASSIGN_OR_RETURN(model::Vault vault, kit.vault(item.VaultID));
  std::string t(base::TrimSpace(target));
  if (!t.empty()) CORVID_TRY(exchange::ValidIdentity(t));
  return RestorePlan{.item = std::move(item), .vault = std::move(vault), .target = std::move(t)};
}

Result<void> runExchangeRestore(JobKit& kit, const Context& ctx, const std::string& snapshot_id,
                                const std::string& log_path, const RestorePlan& plan) {
  CORVID_ASSIGN_OR_RETURN(Releaser unlock, kit.lockVault(ctx, plan.vault.ID));
  PlainLog log(kit, log_path);
  exchange::Platform& ex = kit.exchangeServer();
  // Nothing is read out of the vault for a snapshot of another item. The
  // server is first asked when the first file is imported, so a snapshot
  // that holds no PST file says so on any host.
  CORVID_TRY(checkSnapshotOwner(kit, ctx, snapshot_id, plan.item, plan.vault));

  CORVID_ASSIGN_OR_RETURN(StagingDir work, StagingDir::CreateNamed(kit.workDir(), std::string(kExchangeRestorePrefix) +
                                                                                  Uuid::NewRandom().String()));
  log("=== Exchange-Restore — Snapshot wird extrahiert … ===\n");
  if (auto x = extractSnapshot(kit, ctx, snapshot_id, work.path(), plan.vault); !x) {
    return Unexpected(Errorf("Snapshot extrahieren: %w", x.error()));
  }
  CORVID_ASSIGN_OR_RETURN(std::vector<RestoredFile> files, walkRestored(work.path(), nullptr));
  struct Import {
    RestoredFile file;
    std::string mailbox;
  };
  std::vector<Import> imports;
  for (const auto& f : files) {
    if (f.name.size() < 4 || base::ToLowerAscii(f.name.substr(f.name.size() - 4)) != ".pst") continue;
    imports.push_back({f, plan.target.empty() ? f.name.substr(0, f.name.size() - 4) : plan.target});
  }
  if (imports.empty()) return Unexpected(Error("keine PST-Datei im Snapshot gefunden (*.pst)"));
  // A name taken from a file of the snapshot is checked like any other
  // identity, every one before the first import.
  for (const auto& im : imports) {
    if (auto v = exchange::ValidIdentity(im.mailbox); !v) {
      return Unexpected(Errorf("Import von %s in %q: %w", im.file.name, im.mailbox, v.error()));
    }
  }
  for (const auto& im : imports) {
    log("Importiere %s → Postfach %q%s …\n", im.file.name, im.mailbox,
        Sprintf(" (Ordner %s)", exchange::kRestoreFolder));
    if (auto r = ex.ImportMailbox(ctx, im.mailbox, im.file.path, exchange::kRestoreFolder); !r) {
      return Unexpected(Errorf("Import von %s in %q: %w", im.file.name, im.mailbox, r.error()));
    }
    log("%s importiert.\n", im.file.name);
  }
  log("%d Postfach-PST(s) wiederhergestellt.\n", imports.size());
  return {};
}

}  // namespace corvid::engine::hvexjobs
