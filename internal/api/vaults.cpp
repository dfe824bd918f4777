// The vault operations, driven by one table of vault types: which request
// fields each type needs, where they go in its block (trimmed or as sent,
// replaced on update only when set or always), which of them make up the
// address its secret was given for, and what the export shows.
#include <functional>
#include <vector>

#include "api/service.h"
#include "api/textcheck.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "model/config.h"

namespace corvid::api {
namespace {

using Req = NewVaultRequest;

// Read on update alone; a new vault takes each field as the request has it. kIfSet suits a field
// the vault cannot do without: an empty one means "unchanged", so it cannot be cleared this way.
// kAlways lets an optional field be emptied: an update with an empty smbSubdir clears the stored
// folder, while an empty SMB host leaves the stored host alone.
enum class Keep { kIfSet, kAlways };

// One text of a type's block. The member pointers and the accessor let create, update, address
// comparison and export run as plain loops over the table, with no branch per type.
struct TextField {
  std::string Req::*req;
  std::function<std::string&(model::Vault&)> at;
  bool trim;
  Keep keep;
  bool address;                     // part of the address the secret was given for
  std::string VaultSecret::*out;    // where the export shows it, or nullptr
};

// Ports have no address mark because AddressOf takes in each port of a type, so a changed port
// counts as a changed address.
struct PortField {
  int64_t Req::*req;
  std::function<int64_t&(model::Vault&)> at;
  Keep keep;  // kIfSet: only a port above 0 replaces the stored one
  bool exported;
};

// A bool has no "not sent" state, so create and update both copy it as it stands: an update that
// means to leave a flag on must send it as true again.
struct FlagField {
  bool Req::*req;
  std::function<bool&(model::Vault&)> at;
};

// The request and the export hold this value in clear, while the accessor reaches the sealed bytes
// in the block. Whatever is written through it must have gone through Seal first.
struct SecretField {
  std::string Req::*req;
  std::function<Bytes&(model::Vault&)> at;
  std::string_view name;  // for messages
  std::string VaultSecret::*out;
};

// One row of the table. A type without a credential of its own leaves secret empty, as local and
// nfs do; callers test it before use.
struct VaultType {
  std::string_view type;
  std::string_view label;  // in "vault %q has no %s config"
  // Checked when a vault is built, not on update, where an empty field of this kind stands for the
  // stored value.
  std::vector<std::string Req::*> required;
  // Returned whole whichever required field is missing, so it has to name them all.
  std::string_view required_msg;
  // Must hold before any accessor of the row is called, since the accessors dereference the block
  // unchecked.
  std::function<bool(const model::Vault&)> has_block;
  std::function<void(model::Vault&)> make_block;
  std::vector<TextField> texts;
  std::vector<PortField> ports;
  std::vector<FlagField> flags;
  std::optional<SecretField> secret;
  bool absolute_path = false;  // the block's path names a local folder
  bool pbs_key = false;        // client-side encryption key of a backup server
};

// Builds the accessor for one field of one block. Calling it on a vault whose block is absent
// dereferences an empty optional, which is undefined behaviour: make_block or has_block has to
// come first.
template <class B, class T>
std::function<T&(model::Vault&)> In(std::optional<B> model::Vault::*block, T B::*field) {
  return [block, field](model::Vault& v) -> T& { return (*(v.*block)).*field; };
}
template <class B>
std::function<bool(const model::Vault&)> Has(std::optional<B> model::Vault::*block) {
  return [block](const model::Vault& v) { return (v.*block).has_value(); };
}
// emplace replaces a block that is already there with a fresh one, so this belongs to building a
// vault and not to updating it.
template <class B>
std::function<void(model::Vault&)> Make(std::optional<B> model::Vault::*block) {
  return [block](model::Vault& v) { (v.*block).emplace(); };
}

// The table is built on the first call and lives until the program ends, so the pointers TypeOf
// hands out into it stay valid between calls.
const std::vector<VaultType>& VaultTypes() {
  using V = model::Vault;
  using L = model::LocalVaultCfg;
  using SMB = model::SMBVaultCfg;
  using NFS = model::NFSVaultCfg;
  using PBS = model::PBSVaultCfg;
  using S3 = model::S3VaultCfg;
  using AZ = model::AzureVaultCfg;
  using GCS = model::GCSVaultCfg;
  using SFTP = model::SFTPVaultCfg;
  using X = VaultSecret;
  // Rows are filled by position. A text reads: request member, accessor, trim, keep, address,
  // export member. The two bools that close a row are absolute_path and pbs_key. Swapping two
  // neighbouring bools still compiles, so check the order against the structs when adding a row.
  constexpr Keep kIf = Keep::kIfSet, kAll = Keep::kAlways;
  // Several types share one export member: the S3, Azure and GCS prefixes come out as Subdir, just
  // like the SMB and NFS subfolders. Within a single row each export member should appear once, or
  // the later field overwrites the earlier one.
  static const std::vector<VaultType> types = {
      {"local", "local", {&Req::LocalPath}, "local vault needs a path", Has(&V::Local), Make(&V::Local),
       {{&Req::LocalPath, In(&V::Local, &L::Path), false, kIf, true, &X::Path}}, {}, {}, std::nullopt, true, false},
      {"smb", "SMB", {&Req::SMBHost, &Req::SMBShare}, "SMB vault needs host and share", Has(&V::SMB), Make(&V::SMB),
       {{&Req::SMBHost, In(&V::SMB, &SMB::Host), false, kIf, true, &X::Host},
        {&Req::SMBShare, In(&V::SMB, &SMB::Share), false, kIf, true, &X::Share},
        {&Req::SMBSubdir, In(&V::SMB, &SMB::Subdir), false, kAll, false, &X::Subdir},
        {&Req::SMBDomain, In(&V::SMB, &SMB::Domain), false, kAll, true, &X::Domain},
        {&Req::SMBUsername, In(&V::SMB, &SMB::Username), false, kIf, true, &X::Username},
        {&Req::DevMountPath, In(&V::SMB, &SMB::DevMountPath), false, kIf, false, nullptr}},
       {}, {}, SecretField{&Req::SMBPassword, In(&V::SMB, &SMB::PasswordSealed), "SMB password", &X::Password},
       false, false},
      {"nfs", "NFS", {&Req::NFSHost, &Req::NFSExport}, "NFS vault needs host and export path", Has(&V::NFS),
       Make(&V::NFS),
       {{&Req::NFSHost, In(&V::NFS, &NFS::Host), false, kIf, true, &X::Host},
        {&Req::NFSExport, In(&V::NFS, &NFS::Export), false, kIf, true, &X::Export},
        {&Req::NFSSubdir, In(&V::NFS, &NFS::Subdir), false, kAll, false, &X::Subdir},
        {&Req::DevMountPath, In(&V::NFS, &NFS::DevMountPath), false, kIf, false, nullptr}},
       {}, {}, std::nullopt, false, false},
      {"pbs", "PBS", {&Req::PBSHost, &Req::PBSDatastore, &Req::PBSAuthID},
       "PBS-Ziel braucht Host, Datastore und Token-ID", Has(&V::PBS), Make(&V::PBS),
       {{&Req::PBSHost, In(&V::PBS, &PBS::Host), false, kIf, true, &X::Host},
        {&Req::PBSDatastore, In(&V::PBS, &PBS::Datastore), false, kIf, false, &X::Datastore},
        {&Req::PBSNamespace, In(&V::PBS, &PBS::Namespace), false, kAll, false, &X::Namespace},
        {&Req::PBSAuthID, In(&V::PBS, &PBS::AuthID), false, kIf, true, &X::AuthID},
        {&Req::PBSFingerprint, In(&V::PBS, &PBS::Fingerprint), false, kIf, true, &X::Fingerprint}},
       {{&Req::PBSPort, In(&V::PBS, &PBS::Port), kAll, true}},
       {{&Req::PBSEncryptAtRest, In(&V::PBS, &PBS::EncryptAtRest)}},
       SecretField{&Req::PBSToken, In(&V::PBS, &PBS::TokenSealed), "PBS token", &X::Token}, false, true},
      {"s3", "S3", {&Req::S3Endpoint, &Req::S3Bucket, &Req::S3AccessKey},
       "S3-Ziel braucht Endpunkt, Bucket und Access-Key", Has(&V::S3), Make(&V::S3),
       {{&Req::S3Endpoint, In(&V::S3, &S3::Endpoint), true, kIf, true, &X::Endpoint},
        {&Req::S3Bucket, In(&V::S3, &S3::Bucket), true, kIf, true, &X::Bucket},
        {&Req::S3Prefix, In(&V::S3, &S3::Prefix), true, kAll, false, &X::Subdir},
        {&Req::S3Region, In(&V::S3, &S3::Region), true, kAll, false, &X::Region},
        {&Req::S3AccessKey, In(&V::S3, &S3::AccessKeyID), true, kIf, true, &X::AccessKey}},
       {}, {{&Req::S3UseHTTP, In(&V::S3, &S3::UseHTTP)}},
       SecretField{&Req::S3SecretKey, In(&V::S3, &S3::SecretKeySealed), "S3 secret key", &X::SecretKey}, false,
       false},
      {"azure", "Azure", {&Req::AzContainer, &Req::AzAccountName}, "Azure-Ziel braucht Container und Kontonamen",
       Has(&V::Azure), Make(&V::Azure),
       {{&Req::AzContainer, In(&V::Azure, &AZ::Container), true, kIf, true, &X::AzContainer},
        {&Req::AzPrefix, In(&V::Azure, &AZ::Prefix), true, kAll, false, &X::Subdir},
        {&Req::AzEndpointSuffix, In(&V::Azure, &AZ::EndpointSuffix), true, kAll, true, nullptr},
        {&Req::AzAccountName, In(&V::Azure, &AZ::AccountName), true, kIf, true, &X::AzAccount}},
       {}, {}, SecretField{&Req::AzAccountKey, In(&V::Azure, &AZ::AccountKeySealed), "Azure account key", &X::AzKey},
       false, false},
      {"gcs", "GCS", {&Req::GcsBucket}, "GCS-Ziel braucht einen Bucket", Has(&V::GCS), Make(&V::GCS),
       {{&Req::GcsBucket, In(&V::GCS, &GCS::Bucket), true, kIf, true, &X::GcsBucket},
        {&Req::GcsPrefix, In(&V::GCS, &GCS::Prefix), true, kAll, false, &X::Subdir},
        {&Req::GcsProjectId, In(&V::GCS, &GCS::ProjectID), true, kAll, true, &X::GcsProjectId}},
       {}, {},
       SecretField{&Req::GcsCredentials, In(&V::GCS, &GCS::CredentialsSealed), "GCS credentials", &X::GcsCreds},
       false, false},
      {"sftp", "SFTP", {&Req::SftpHost, &Req::SftpUser, &Req::SftpPath, &Req::SftpKey},
       "SFTP-Ziel braucht Host, Benutzer, Pfad und privaten SSH-Schlüssel", Has(&V::SFTP), Make(&V::SFTP),
       {{&Req::SftpHost, In(&V::SFTP, &SFTP::Host), true, kIf, true, &X::Host},
        {&Req::SftpUser, In(&V::SFTP, &SFTP::User), true, kIf, true, &X::SftpUser},
        {&Req::SftpPath, In(&V::SFTP, &SFTP::Path), true, kIf, false, &X::Path},
        {&Req::SftpHostKey, In(&V::SFTP, &SFTP::HostKey), true, kAll, false, nullptr}},
       {{&Req::SftpPort, In(&V::SFTP, &SFTP::Port), kIf, false}}, {},
       SecretField{&Req::SftpKey, In(&V::SFTP, &SFTP::PrivateKeySealed), "SSH private key", &X::SftpKey}, false,
       false},
  };
  return types;
}

// The match is exact, so "PBS" does not find "pbs". An unknown type gives nullptr: buildVault
// refuses it, while update and export go on with the fields common to all vaults.
const VaultType* TypeOf(std::string_view type) {
  for (const VaultType& t : VaultTypes()) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// Create and update both store through this, so a trimmed field gets the same form either way: "
// bucket " is kept as "bucket" for S3, whereas an SMB share keeps its blanks.
std::string Stored(const TextField& f, const Req& req) {
  const std::string& v = req.*(f.req);
  return f.trim ? std::string(base::TrimSpace(v)) : v;
}

// The values that make up the address of the vault's secret.
std::vector<std::string> AddressOf(const VaultType& t, model::Vault& v) {
  // Values come in table order, texts before ports, so two results for the same type can be
  // compared as whole vectors. An SMB vault gives host, share, domain, username; a PBS vault gives
  // host, token ID, fingerprint, port.
  std::vector<std::string> out;
  for (const TextField& f : t.texts) {
    if (f.address) out.push_back(f.at(v));
  }
  for (const PortField& p : t.ports) out.push_back(std::to_string(p.at(v)));
  return out;
}

// Looks at the vault after the request's fields were written into it, so on update a path that was
// kept is judged as well. It reads the first text of the row, hence a type with absolute_path must
// list its path first.
Result<void> CheckLocalPath(const VaultType& t, model::Vault& v) {
  if (!t.absolute_path) return {};
  const std::string& path = t.texts.front().at(v);
  if (path.empty() || path[0] != '/') return Unexpected(Errorf("local vault path must be absolute: %q", path));
  return {};
}

// Makes 32 random bytes and returns them sealed; the clear key does not leave this function. If
// the random source fails, the error is returned instead of a key of zero bytes.
Result<Bytes> NewEncryptionKey(const secrets::Store& sec) {
  std::string key(32, '\0');
  if (auto r = base::RandomBytes(key.data(), key.size()); !r) {
    return Unexpected(Errorf("Verschlüsselungsschlüssel erzeugen: %w", r.error()));
  }
  CORVID_ASSIGN_OR_RETURN(std::string sealed, sec.Seal(key));
  return Bytes(std::move(sealed));
}

// The pointer leads into the given configuration's own list, so writes through it change that
// configuration. Adding or removing vaults may leave it dangling.
model::Vault* FindVault(model::Config& c, const Uuid& id) {
  for (auto& v : c.Vaults) {
    if (v.ID == id) return &v;
  }
  return nullptr;
}

// Wraps config::ErrNotFound, so a caller can tell a missing vault from other failures without
// reading the text.
Error VaultNotFound(const Uuid& id) { return Errorf("vault %s: %w", id.String(), config::ErrNotFound); }

// For the export: a value that cannot be opened comes out empty, just like one that was not
// stored, so a single unreadable secret does not stop the rest. RevealVaultPassword reports such a
// failure instead.
std::string Opened(const secrets::Store& sec, const Bytes& sealed) {
  if (sealed.empty()) return {};
  auto clear = sec.Open(sealed);
  return clear ? *clear : std::string();
}

// The paths and folders of a request, which the vault keeps in the
// configuration file.
Result<void> requireUtf8Paths(const Req& r) {
  // All of these are checked whatever the request's type, so a local vault request with a
  // malformed sftpPath is refused too. The names are the JSON keys the client sent.
  return RequireUtf8({{"localPath", r.LocalPath},
                      {"devMountPath", r.DevMountPath},
                      {"smbSubdir", r.SMBSubdir},
                      {"nfsExport", r.NFSExport},
                      {"nfsSubdir", r.NFSSubdir},
                      {"sftpPath", r.SftpPath},
                      {"s3Prefix", r.S3Prefix},
                      {"azPrefix", r.AzPrefix},
                      {"gcsPrefix", r.GcsPrefix}});
}

}  // namespace

// Turns a request into a complete vault without storing it, for both test and create. ID,
// Initialized and the repository password are left for the caller to set.
Result<model::Vault> Service::buildVault(const NewVaultRequest& req) {
  CORVID_TRY(json::RefuseNulIn(req));
  CORVID_TRY(requireUtf8Paths(req));
  const std::string name(base::TrimSpace(req.Name));
  if (name.empty()) return Unexpected(Error("vault name must not be empty"));
  model::Vault v;
  v.Name = name;
  v.Type = req.Type;
  v.Retention = req.Retention;
  v.VerifyCron = req.VerifyCron;
  v.GlobalID = req.GlobalID;
  v.GlobalConfigHash = req.GlobalConfigHash;
  v.AppendOnly = req.AppendOnly;
  v.CreatedAt = Time::Now();
  // In cron order this is minute 0, hour 3, on Sundays. It is a fixed start value; the request has
  // no say in it here.
  v.MaintenanceCron = "0 3 * * 0";
  const VaultType* t = TypeOf(req.Type);
  if (t == nullptr) return Unexpected(Errorf("unknown vault type %q", req.Type));
  // Tested before the block is made, on the texts as sent.
  for (auto field : t->required) {
    if ((req.*field).empty()) return Unexpected(Error(std::string(t->required_msg)));
  }
  // Has to precede the loops below: their accessors write into the block this creates.
  t->make_block(v);
  for (const TextField& f : t->texts) f.at(v) = Stored(f, req);
  // A new vault takes the port as sent, 0 included; keep has no part in it.
  for (const PortField& p : t->ports) p.at(v) = req.*(p.req);
  for (const FlagField& f : t->flags) f.at(v) = req.*(f.req);
  CORVID_TRY(CheckLocalPath(*t, v));
  if (t->secret) {
    // Sealed as sent, also when empty.
    CORVID_ASSIGN_OR_RETURN(std::string sealed, sec_->Seal(req.*(t->secret->req)));
    t->secret->at(v) = Bytes(std::move(sealed));
  }
  // The key is made once, at creation, and kept sealed in the block. The block is known to exist,
  // as make_block ran for this row.
  if (t->pbs_key && req.PBSEncryptAtRest) {
    CORVID_ASSIGN_OR_RETURN(v.PBS->EncKeySealed, NewEncryptionKey(*sec_));
    v.PBS->EncryptAtRest = true;
  }
  return v;
}

// Seals the secrets like a create would, so the engine gets the same kind of vault as from the
// configuration. Nothing is stored, and the vault has no ID of its own yet.
Result<void> Service::TestVault(const Context& ctx, const NewVaultRequest& req) {
  CORVID_ASSIGN_OR_RETURN(model::Vault v, buildVault(req));
  return eng_.TestVault(ctx, v);
}

// Runs against the vault as stored, for a client that does not hold the secrets and so cannot send
// a full request.
Result<void> Service::TestExistingVault(const Context& ctx, const Uuid& vault_id) {
  CORVID_ASSIGN_OR_RETURN(model::Vault v, cfg_.VaultByID(vault_id));
  return eng_.TestVault(ctx, v);
}

// Two orders of work. A PBS vault is tested first and stored only when the test passes. Any other
// type is stored first, then its repository is initialized by ID, and the entry is taken out again
// if that fails.
Result<CreatedVault> Service::CreateVault(const Context& ctx, const NewVaultRequest& req) {
  CORVID_ASSIGN_OR_RETURN(model::Vault v, buildVault(req));
  // Judged where a name is given; a test stores none.
  CORVID_TRY(model::CheckNameLength("vault", v.Name));
  // No repository password is made for this type, so the one returned is empty and
  // RevealVaultPassword later gives an empty text as well.
  if (v.Type == "pbs") {
    v.ID = Uuid::NewRandom();
    CORVID_TRY(eng_.TestVault(ctx, v));
    // Set before the push, so that the stored copy carries it too.
    v.Initialized = true;
    CORVID_TRY(cfg_.Update([&](model::Config& c) -> Result<void> {
      c.Vaults.push_back(v);
      return {};
    }));
    configChanged();
    return CreatedVault{v, ""};
  }
  // The random bytes are turned into Base64 text before sealing, so the password sealed here is
  // the very text returned to the caller.
  std::string raw(32, '\0');
  CORVID_TRY(base::RandomBytes(raw.data(), raw.size()));
  const std::string password = base::Base64UrlEncode(raw);
  CORVID_ASSIGN_OR_RETURN(std::string sealed, sec_->Seal(password));
  v.RepoPasswordSealed = Bytes(std::move(sealed));
  v.ID = Uuid::NewRandom();
  CORVID_TRY(cfg_.Update([&](model::Config& c) -> Result<void> {
    c.Vaults.push_back(v);
    return {};
  }));
  // The engine gets just the ID, which is why the vault is already in the configuration at this
  // point.
  if (auto r = eng_.InitVault(ctx, v.ID); !r) {
    // The undo filters by ID on the configuration as it is now, so vaults added by others during
    // the initialization stay. Its own result is dropped: the caller needs to hear why the
    // initialization failed.
    const Uuid id = v.ID;
    (void)cfg_.Update([&](model::Config& c) -> Result<void> {
      List<model::Vault> keep;
      keep.set_empty();
      for (auto& x : c.Vaults) {
        if (x.ID != id) keep.push_back(x);
      }
      c.Vaults = std::move(keep);
      return {};
    });
    return Unexpected(Errorf("initializing repository: %w", r.error()));
  }
  configChanged();
  v.Initialized = true;
  return CreatedVault{v, password};
}

// Changes a stored vault in place. The type is the stored one; the request's type is not looked
// at, nor are its fields for other types. Empty name, empty GlobalConfigHash and empty secret each
// mean "keep", whereas retention, verify schedule and append-only are overwritten every time.
Result<void> Service::UpdateVault(const Uuid& vault_id, const NewVaultRequest& req) {
  // New secrets are sealed before the transaction; the keep-or-refuse
  // decision is taken inside it, against the vault as stored then.
  CORVID_TRY(json::RefuseNulIn(req));
  CORVID_TRY(requireUtf8Paths(req));
  const std::string name(base::TrimSpace(req.Name));
  std::optional<std::string> new_secret_sealed;
  CORVID_TRY(cfg_.Update([&](model::Config& c) -> Result<void> {
    model::Vault* v = FindVault(c, vault_id);
    if (v == nullptr) return Unexpected(VaultNotFound(vault_id));
    // Only a new name is judged: a vault stored with a longer one (a global
    // vault among them) keeps taking updates that send its name unchanged.
    if (!name.empty() && name != v->Name) CORVID_TRY(model::CheckNameLength("vault", name));
    if (!name.empty()) v->Name = name;
    v->Retention = req.Retention;
    v->VerifyCron = req.VerifyCron;
    v->AppendOnly = req.AppendOnly;
    if (!req.GlobalConfigHash.empty()) v->GlobalConfigHash = req.GlobalConfigHash;
    const VaultType* t = TypeOf(v->Type);
    // A type the table does not know still takes the common fields set above; there is no block to
    // fill.
    if (t == nullptr) return {};
    if (!t->has_block(*v)) {
      // A local vault without a block is accepted with its common fields changed, and a path in
      // the request is not stored. For other types a missing block is an error.
      if (t->type == "local") return {};
      return Unexpected(Errorf("vault %q has no %s config", v->Name, t->label));
    }
    // Must be taken before the loops below overwrite the fields; the secret check compares it with
    // the address afterwards.
    const std::vector<std::string> before = AddressOf(*t, *v);
    for (const TextField& f : t->texts) {
      if (f.keep == Keep::kAlways || !(req.*(f.req)).empty()) f.at(*v) = Stored(f, req);
    }
    // With a stored port of 2222 and 0 in the request, an SFTP vault keeps 2222, while a PBS vault
    // is set to 0, which also counts as a change of address.
    for (const PortField& p : t->ports) {
      if (p.keep == Keep::kAlways || req.*(p.req) > 0) p.at(*v) = req.*(p.req);
    }
    for (const FlagField& f : t->flags) f.at(*v) = req.*(f.req);
    // Comes after the fields are merged, so it judges the path the vault will have, not merely the
    // one sent.
    CORVID_TRY(CheckLocalPath(*t, *v));
    if (t->secret) {
      const std::string& clear = req.*(t->secret->req);
      Bytes& stored = t->secret->at(*v);
      // A secret that is sent replaces the stored one whatever the address; an empty one cannot
      // erase it.
      if (!clear.empty()) {
        CORVID_ASSIGN_OR_RETURN(std::string sealed, sec_->Seal(clear));
        stored = Bytes(std::move(sealed));
      } else if (!stored.empty() && AddressOf(*t, *v) != before) {
        return Unexpected(Errorf("vault %q: the %s was stored for another address or user; send it again",
                                 v->Name, t->secret->name));
      }
    }
    // Reads the flag just copied from the request. A key is made only if there is none: replacing
    // one would leave data encrypted under the old key unreadable.
    if (t->pbs_key && v->PBS->EncryptAtRest && v->PBS->EncKeySealed.empty()) {
      CORVID_ASSIGN_OR_RETURN(v->PBS->EncKeySealed, NewEncryptionKey(*sec_));
    }
    return {};
  }));
  // Reached only when the update succeeded, as CORVID_TRY returns early on an error.
  configChanged();
  return {};
}

// The search for items using the vault and the removal work on the same configuration inside one
// update, so no item can be left pointing at a vault removed here.
Result<void> Service::DeleteVault(const Uuid& vault_id) {
  CORVID_TRY(cfg_.Update([&](model::Config& c) -> Result<void> {
    for (const auto& it : c.Items) {
      if (it.VaultID == vault_id) return Unexpected(Errorf("vault is still used by protected item %q", it.Name));
    }
    List<model::Vault> keep;
    keep.set_empty();
    bool found = false;
    for (auto& v : c.Vaults) {
      if (v.ID == vault_id) {
        found = true;
      } else {
        keep.push_back(v);
      }
    }
    // Found out during the copy, so an unknown ID ends in an error and the list is not replaced.
    if (!found) return Unexpected(VaultNotFound(vault_id));
    c.Vaults = std::move(keep);
    return {};
  }));
  configChanged();
  return {};
}

// Switching off is the one change that gets through; a request to switch on ends in an error, even
// for a PBS vault.
Result<void> Service::SetVaultEncryption(const Uuid& vault_id, bool on) {
  return cfg_.Update([&](model::Config& c) -> Result<void> {
    model::Vault* v = FindVault(c, vault_id);
    if (v == nullptr) return Unexpected(VaultNotFound(vault_id));
    // The block is tested along with the type because it is dereferenced below.
    if (v->Type != "pbs" || !v->PBS) {
      return Unexpected(Error("Verschlüsselung wird nur für PBS-Speicherziele unterstützt"));
    }
    if (on) return Unexpected(Error("PBS-At-Rest-Verschlüsselung ist noch in Entwicklung und derzeit nicht aktivierbar"));
    // Clears the flag alone. The sealed key stays, so a later UpdateVault with the flag on finds
    // it and goes on using it instead of making another.
    v->PBS->EncryptAtRest = false;
    return {};
  });
}

// The result holds repository passwords, credentials and encryption keys in clear, so it must be
// handled as a secret as a whole.
Result<std::vector<VaultSecret>> Service::ExportVaultSecrets() {
  // A non-const copy, since the table's accessors take a mutable vault; the stored configuration
  // is not touched.
  model::Config c = cfg_.Get();
  std::vector<VaultSecret> out;
  for (model::Vault& v : c.Vaults) {
    VaultSecret s;
    s.VaultID = v.ID.String();
    s.Name = v.Name;
    s.Type = v.Type;
    s.RepoPassword = Opened(*sec_, v.RepoPasswordSealed);
    const VaultType* t = TypeOf(v.Type);
    // A vault of unknown type or without its block is still listed, with ID, name, type and
    // repository password.
    if (t != nullptr && t->has_block(v)) {
      for (const TextField& f : t->texts) {
        if (f.out != nullptr) s.*(f.out) = f.at(v);
      }
      for (const PortField& p : t->ports) {
        // The SFTP port is not marked for export, so Port keeps its initial value for such a
        // vault.
        if (p.exported) s.Port = p.at(v);
      }
      if (t->secret) s.*(t->secret->out) = Opened(*sec_, t->secret->at(v));
      if (t->pbs_key && !v.PBS->EncKeySealed.empty()) {
        auto key = sec_->Open(v.PBS->EncKeySealed);
        // The key is raw bytes, not text, hence the Base64 form. If it cannot be opened, EncKey
        // stays as it was and the vault is exported without it.
        if (key) s.EncKey = base::Base64Encode(*key);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Returns the vaults as the configuration holds them: secrets stay sealed, unlike in
// ExportVaultSecrets.
std::vector<model::Vault> Service::ListVaults() {
  std::vector<model::Vault> out;
  for (auto& v : cfg_.Get().Vaults) out.push_back(v);
  return out;
}

Result<std::string> Service::RevealVaultPassword(const Uuid& vault_id) {
  CORVID_ASSIGN_OR_RETURN(model::Vault v, cfg_.VaultByID(vault_id));
  // No stored password is a success with an empty text, the normal case for PBS vaults. A password
  // that is there but cannot be opened is returned as an error.
  if (v.RepoPasswordSealed.empty()) return std::string();
  return sec_->Open(v.RepoPasswordSealed);
}

std::map<std::string, engine::VaultUsage> Service::VaultUsage() { return eng_.VaultUsageSnapshot(); }
std::vector<engine::VaultDriftError> Service::VaultDrift() { return eng_.VaultDriftSnapshot(); }

}  // namespace corvid::api
