/*
 * Compares the server's list with the local vaults by global ID, deletes what is no longer listed,
 * then creates or updates the rest. A hash of the received text, stored with each vault, decides
 * whether a definition has to be applied again. Before it is applied, its path is narrowed to this
 * device's own folder. Problems are collected along the way and handed over in one step at the
 * end.
 */
#include "mgmtagent/globalvaults.h"

#include <map>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "sys/files.h"

namespace corvid::mgmtagent {

std::string hashGlobalConfig(std::string_view config) { return base::HexEncode(crypto::Sha256(config)); }

// Slashes at both ends go first, so the path stays relative and a leading ".." remains visible
// after cleaning. "a/../b" with host "nas1" becomes "b/nas1", while "../x" becomes "../x/nas1" and
// is refused.
Result<std::string> joinRel(std::string_view subdir, std::string_view host) {
  std::string s(subdir);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::string(host);
  const std::string joined = sys::CleanPath(s + "/" + std::string(host));
  // Cleaning resolves ".." against what precedes it; what still starts with
  // ".." leaves the share.
  if (joined == ".." || joined.rfind("../", 0) == 0) {
    return Unexpected(Errorf("Unterordner %q führt aus der Freigabe heraus", subdir));
  }
  return joined;
}

// Rewrites the path field of the request's type in place; other types pass unchanged. With an
// empty host the shared path is kept as it is.
Result<void> isolatePerClient(api::NewVaultRequest& req, std::string_view host) {
  if (host.empty()) return {};
  if (req.Type == "nfs") {
    CORVID_ASSIGN_OR_RETURN(req.NFSSubdir, joinRel(req.NFSSubdir, host));
  } else if (req.Type == "smb") {
    CORVID_ASSIGN_OR_RETURN(req.SMBSubdir, joinRel(req.SMBSubdir, host));
  } else if (req.Type == "local") {
    req.LocalPath = sys::JoinPath(req.LocalPath, host);
  }
  return {};
}

void syncGlobalVaults(api::API& api, const std::vector<mgmt::GlobalVault>& list, GlobalVaultErrors& errors,
                      std::string_view host) {
  std::map<std::string, const mgmt::GlobalVault*> wanted;
  for (const auto& g : list) {
    // The map points into list, which must outlive it. If an ID occurs twice, the later entry
    // wins.
    if (!g.ID.empty()) wanted[g.ID] = &g;
  }
  std::map<std::string, model::Vault> local;
  for (const model::Vault& v : api.ListVaults()) {
    if (!v.GlobalID.empty()) local[v.GlobalID] = v;
  }
  // Without a single usable ID nothing is deleted, so an empty list cannot wipe the device's
  // global vaults. Old problems are still cleared.
  if (wanted.empty()) {
    errors.Set({});
    return;
  }
  for (const auto& [gid, v] : local) {
    if (wanted.count(gid) != 0) continue;
    // A failed removal is only logged. The vault keeps its global ID, so the next non-empty list
    // without it tries again.
    if (auto r = api.DeleteVault(v.ID); r) {
      base::LogInfo("globales Speicherziel entfernt", {{"vault", v.Name}});
    } else {
      base::LogWarn("globales Speicherziel entfernen fehlgeschlagen", {{"vault", v.Name}, {"err", r.error()}});
    }
  }

  std::vector<mgmt::GlobalVaultError> problems;
  auto problem = [&](const mgmt::GlobalVault& g, const std::string& text) {
    problems.push_back(mgmt::GlobalVaultError{.ID = g.ID, .Name = g.Name, .Error = text});
  };
  for (const auto& [gid, g] : wanted) {
    const std::string hash = hashGlobalConfig(g->Config.text);
    auto existing = local.find(gid);
    if (existing != local.end() && existing->second.GlobalConfigHash == hash) continue;
    api::NewVaultRequest req;
    if (auto decoded = DecodeJson(g->Config.text, req); !decoded) {
      base::LogWarn("globales Speicherziel: ungültige Config", {{"name", g->Name}, {"err", decoded.error()}});
      problem(*g, "ungültige Konfiguration");
      continue;
    }
    // Set after decoding, so the definition's own text cannot override the ID and hash that the
    // next comparison relies on.
    req.GlobalID = gid;
    req.GlobalConfigHash = hash;
    if (auto r = isolatePerClient(req, host); !r) {
      base::LogWarn("globales Speicherziel: ungültige Config", {{"name", g->Name}, {"err", r.error()}});
      problem(*g, r.error().message());
      continue;
    }
    if (existing != local.end()) {
      if (auto r = api.UpdateVault(existing->second.ID, req); !r) {
        base::LogWarn("globales Speicherziel aktualisieren fehlgeschlagen",
                      {{"vault", existing->second.Name}, {"err", r.error()}});
        problem(*g, r.error().message());
      } else {
        base::LogInfo("globales Speicherziel aktualisiert (TRELLIS-Änderung übernommen)",
                      {{"vault", existing->second.Name}});
      }
      continue;
    }
    if (req.Type == "local" && !req.LocalPath.empty()) {
      // The device's own folder: no other user of the machine reads it.
      if (auto r = sys::MkdirAll(req.LocalPath, 0700); !r) {
        base::LogWarn("globales Speicherziel: Zielordner anlegen fehlgeschlagen",
                      {{"path", req.LocalPath}, {"err", r.error()}});
      }
    }
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(45));
    ScopedCancel guard(ctx.cancel);
    if (auto r = api.CreateVault(ctx.ctx, req); !r) {
      base::LogWarn("globales Speicherziel anlegen fehlgeschlagen (Retry folgt)", {{"name", g->Name}, {"err", r.error()}});
      problem(*g, r.error().message());
    } else {
      base::LogInfo("globales Speicherziel angelegt", {{"name", g->Name}, {"type", req.Type}});
    }
  }
  // Replaces the old problems even when there are none now, which clears those that have been
  // solved.
  errors.Set(std::move(problems));
}

}  // namespace corvid::mgmtagent
