// The operation set through which the management link drives the agent,
// with the request and reply records only it uses. The service facade is
// its one implementation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "base/uuid.h"
#include "engine/engine.h"
#include "history/history.h"
#include "hyperv/hyperv.h"
#include "json/json.h"
#include "linuximage/linuximage.h"
#include "model/model.h"
#include "restic/client.h"

namespace corvid::api {

// What an operation answers that has no behaviour in this build (wrapped
// with the operation's name).
inline const Error ErrNotSupported = Error("in diesem Build nicht unterstützt");

// A request to create, test or update a vault; credentials in clear.
struct NewVaultRequest {
  // The record is flat: the members for one kind of storage share a prefix, and Type is the text
  // that names the kind. Members of the other kinds simply stay empty.
  std::string Name;
  std::string Type;
  std::string LocalPath;
  std::string SMBHost, SMBShare, SMBSubdir, SMBDomain, SMBUsername, SMBPassword;
  std::string DevMountPath;
  std::string NFSHost, NFSExport, NFSSubdir;
  std::string PBSHost;
  int64_t PBSPort = 0;
  std::string PBSDatastore, PBSNamespace, PBSAuthID, PBSToken, PBSFingerprint;
  bool PBSEncryptAtRest = false;
  std::string S3Endpoint, S3Bucket, S3Prefix, S3Region, S3AccessKey, S3SecretKey;
  bool S3UseHTTP = false;
  std::string AzContainer, AzPrefix, AzAccountName, AzAccountKey, AzEndpointSuffix;
  std::string GcsBucket, GcsPrefix, GcsProjectId, GcsCredentials;
  std::string SftpHost;
  int64_t SftpPort = 0;
  std::string SftpUser, SftpPath, SftpKey, SftpHostKey;
  model::Retention Retention;
  std::string VerifyCron;
  std::string GlobalID, GlobalConfigHash;
  bool AppendOnly = false;

  // Pairs each JSON key with its member. A new member needs an entry here as well, or it stays out
  // of the JSON without any build error. The keys are written out by hand, so S3UseHTTP is
  // "s3UseHttp" and PBSAuthID is "pbsAuthId"; renaming a member does not change its key.
  static constexpr auto JsonFields() {
    using S = NewVaultRequest;
    using json::Field;
    using json::OmitEmpty;
    // Name, type and retention use Field and are written whatever they hold. The rest use
    // OmitEmpty, so a request for a local vault carries no keys for the other kinds.
    return std::tuple(
        Field("name", &S::Name), Field("type", &S::Type), OmitEmpty("localPath", &S::LocalPath),
        OmitEmpty("smbHost", &S::SMBHost), OmitEmpty("smbShare", &S::SMBShare), OmitEmpty("smbSubdir", &S::SMBSubdir),
        OmitEmpty("smbDomain", &S::SMBDomain), OmitEmpty("smbUsername", &S::SMBUsername),
        OmitEmpty("smbPassword", &S::SMBPassword), OmitEmpty("devMountPath", &S::DevMountPath),
        OmitEmpty("nfsHost", &S::NFSHost), OmitEmpty("nfsExport", &S::NFSExport), OmitEmpty("nfsSubdir", &S::NFSSubdir),
        OmitEmpty("pbsHost", &S::PBSHost), OmitEmpty("pbsPort", &S::PBSPort),
        OmitEmpty("pbsDatastore", &S::PBSDatastore), OmitEmpty("pbsNamespace", &S::PBSNamespace),
        OmitEmpty("pbsAuthId", &S::PBSAuthID), OmitEmpty("pbsToken", &S::PBSToken),
        OmitEmpty("pbsFingerprint", &S::PBSFingerprint), OmitEmpty("pbsEncryptAtRest", &S::PBSEncryptAtRest),
        OmitEmpty("s3Endpoint", &S::S3Endpoint), OmitEmpty("s3Bucket", &S::S3Bucket),
        OmitEmpty("s3Prefix", &S::S3Prefix), OmitEmpty("s3Region", &S::S3Region),
        OmitEmpty("s3AccessKey", &S::S3AccessKey), OmitEmpty("s3SecretKey", &S::S3SecretKey),
        OmitEmpty("s3UseHttp", &S::S3UseHTTP), OmitEmpty("azContainer", &S::AzContainer),
        OmitEmpty("azPrefix", &S::AzPrefix), OmitEmpty("azAccountName", &S::AzAccountName),
        OmitEmpty("azAccountKey", &S::AzAccountKey), OmitEmpty("azEndpointSuffix", &S::AzEndpointSuffix),
        OmitEmpty("gcsBucket", &S::GcsBucket), OmitEmpty("gcsPrefix", &S::GcsPrefix),
        OmitEmpty("gcsProjectId", &S::GcsProjectId), OmitEmpty("gcsCredentials", &S::GcsCredentials),
        OmitEmpty("sftpHost", &S::SftpHost), OmitEmpty("sftpPort", &S::SftpPort), OmitEmpty("sftpUser", &S::SftpUser),
        OmitEmpty("sftpPath", &S::SftpPath), OmitEmpty("sftpKey", &S::SftpKey),
        OmitEmpty("sftpHostKey", &S::SftpHostKey), Field("retention", &S::Retention),
        OmitEmpty("verifyCron", &S::VerifyCron), OmitEmpty("globalId", &S::GlobalID),
        OmitEmpty("globalConfigHash", &S::GlobalConfigHash), OmitEmpty("appendOnly", &S::AppendOnly));
  }
};

// One vault with its credentials opened, for the explicit export.
struct VaultSecret {
  // Members such as Host and Password carry no storage prefix here and must be read together with
  // Type. The vault id is a string, not the Uuid that the operations take.
  std::string VaultID, Name, Type, RepoPassword, Path, Host, Share, Export, Subdir, Domain, Username, Password;
  int64_t Port = 0;
  std::string Datastore, Namespace, AuthID, Fingerprint, Token, EncKey, Endpoint, Bucket, Region, AccessKey,
      SecretKey, AzContainer, AzAccount, AzKey, GcsBucket, GcsProjectId, GcsCreds, SftpUser, SftpKey;

  // Compares member by member, so a new member takes part by itself, while JsonFields has to be
  // extended by hand.
  friend bool operator==(const VaultSecret&, const VaultSecret&) = default;
  static constexpr auto JsonFields() {
    using S = VaultSecret;
    using json::Field;
    using json::OmitEmpty;
    // Id, name and type are written for every record. An empty secret leaves no key behind, so a
    // reader must take a missing key as empty.
    return std::tuple(
        Field("vaultId", &S::VaultID), Field("name", &S::Name), Field("type", &S::Type),
        OmitEmpty("repoPassword", &S::RepoPassword), OmitEmpty("path", &S::Path), OmitEmpty("host", &S::Host),
        OmitEmpty("share", &S::Share), OmitEmpty("export", &S::Export), OmitEmpty("subdir", &S::Subdir),
        OmitEmpty("domain", &S::Domain), OmitEmpty("username", &S::Username), OmitEmpty("password", &S::Password),
        OmitEmpty("port", &S::Port), OmitEmpty("datastore", &S::Datastore), OmitEmpty("namespace", &S::Namespace),
        OmitEmpty("authId", &S::AuthID), OmitEmpty("fingerprint", &S::Fingerprint), OmitEmpty("token", &S::Token),
        OmitEmpty("encKey", &S::EncKey), OmitEmpty("endpoint", &S::Endpoint), OmitEmpty("bucket", &S::Bucket),
        OmitEmpty("region", &S::Region), OmitEmpty("accessKey", &S::AccessKey), OmitEmpty("secretKey", &S::SecretKey),
        OmitEmpty("azContainer", &S::AzContainer), OmitEmpty("azAccount", &S::AzAccount),
        OmitEmpty("azKey", &S::AzKey), OmitEmpty("gcsBucket", &S::GcsBucket),
        OmitEmpty("gcsProjectId", &S::GcsProjectId), OmitEmpty("gcsCreds", &S::GcsCreds),
        OmitEmpty("sftpUser", &S::SftpUser), OmitEmpty("sftpKey", &S::SftpKey));
  }
};

// A created vault and its repository password in clear (empty for PBS).
struct CreatedVault {
  model::Vault vault;
  std::string password;
};

// An opened image browse session: its id and its volumes, each a key and
// the number of entries it lists (the engine's record).
using ImageVolume = engine::ImageVolume;
// The id is what BrowseImageSession, ExtractImageFiles and CloseImageSession take as session_id,
// and a volume's key is what the first two take as volume.
struct ImageSession {
  std::string id;
  std::vector<ImageVolume> volumes;
};
// A mailbox snapshot opened for browsing: its folders with their messages.
using MailFolder = engine::MailFolder;
// The id is the session_id of ExtractMailboxMessages, RestoreMailboxToServer and
// CloseMailboxSnapshot. Image sessions have plain string ids too, so the compiler does not catch a
// mix-up between the two kinds.
struct MailSession {
  std::string id;
  std::vector<MailFolder> folders;
};
// How many of an item's snapshots a keep policy would keep and remove.
using RetentionPreviewResult = engine::RetentionPreviewResult;

using TableMap = std::map<std::string, std::vector<std::string>>;

// The operation set, in slot order (by name).
class API {
 public:
  virtual ~API() = default;
  // Every operation is pure virtual, so a class that lacks one of them cannot be instantiated.
  // Those that answer with a plain value instead of a Result, like this one, have no way to report
  // an error: an empty list is all the caller sees.
  virtual std::vector<model::Progress> ActiveJobs() = 0;                                              // 1
  // Works on an open session, so item and snapshot are not named again; OpenImageSession was given
  // them.
  virtual Result<std::vector<restic::Node>> BrowseImageSession(const std::string& session_id,
                                                               const std::string& volume,
                                                               const std::string& dir) = 0;           // 2
  // Needs no session: item and snapshot are named on each call. The Context lets the caller cancel
  // or set a time limit; operations without one offer the caller no such handle.
  virtual Result<std::vector<restic::Node>> BrowseSnapshotByItem(const Context& ctx, const Uuid& item_id,
                                                                 const std::string& snapshot_id,
                                                                 const std::string& dir) = 0;         // 3
  virtual bool Busy() = 0;                                                                            // 4
  // Job ids are strings here and in JobLog and MoveQueued, unlike items and vaults, which go by
  // Uuid.
  virtual bool CancelJob(const std::string& job_id) = 0;                                              // 5
  virtual Result<void> ClearHistory() = 0;                                                            // 6
  virtual Result<void> CloseImageSession(const std::string& session_id) = 0;                          // 7
  virtual Result<void> CloseMailboxSnapshot(const std::string& session_id) = 0;                       // 8
  // The request brings credentials in clear and the answer carries the repository password in
  // clear, so neither belongs in a log.
  virtual Result<CreatedVault> CreateVault(const Context& ctx, const NewVaultRequest& req) = 0;       // 9
  virtual Result<std::vector<model::DumpDatabase>> DatabaseDumpTree(const Uuid& item_id,
                                                                    const std::string& snapshot_id) = 0;  // 10
  virtual Result<void> DeleteItem(const Uuid& item_id) = 0;                                           // 11
  virtual Result<void> DeleteSnapshot(const Context& ctx, const Uuid& vault_id,
                                      const std::string& snapshot_id) = 0;                            // 12
  // The batch form: one call takes many ids, and the caller decides about prune, a choice that
  // DeleteSnapshot does not offer.
  virtual Result<void> DeleteSnapshots(const Context& ctx, const Uuid& vault_id,
                                       const std::vector<std::string>& snapshot_ids, bool prune) = 0;  // 13
  virtual Result<void> DeleteVault(const Uuid& vault_id) = 0;                                         // 14
  // As a std::map, tables holds a key once and is walked in sorted order; several entries under
  // one key go into its vector.
  virtual Result<std::string> DownloadDatabaseDump(const Uuid& item_id, const std::string& snapshot_id,
                                                   const TableMap& tables, const std::string& target) = 0;  // 15
  // There is no argument to narrow the export to one vault, and the credentials in it are in
  // clear, so the whole list has to be handled as a secret.
  virtual Result<std::vector<VaultSecret>> ExportVaultSecrets() = 0;                                  // 16
  // volume is a key from the open session, the same one BrowseImageSession takes. Unlike
  // keep_tree, overwrite is a text, so it can name more than two behaviours.
  virtual Result<void> ExtractImageFiles(const Context& ctx, const std::string& session_id,
                                         const std::string& volume, const std::vector<std::string>& paths,
                                         const std::string& target, bool keep_tree,
                                         const std::string& overwrite) = 0;                           // 17
  virtual Result<int64_t> ExtractMailboxMessages(const std::string& session_id,
                                                 const std::vector<std::string>& paths,
                                                 const std::string& target) = 0;                      // 18
  // Returns the settings by value: changing the copy has no effect until it is handed to
  // SaveSettings.
  virtual model::Settings GetSettings() = 0;                                                          // 19
  virtual bool HyperVAvailable() = 0;                                                                 // 20
  virtual Result<std::string> JobLog(const std::string& job_id, int64_t limit) = 0;                   // 21
  virtual Result<std::string> JobLogFull(const std::string& job_id, int64_t limit) = 0;               // 22
  virtual Result<std::vector<linuximage::BlockDevice>> ListBlockDevices() = 0;                        // 23
  // Takes the connection settings themselves rather than an item id, so a database can be queried
  // before an item for it is saved. ListTables, ListMailFolders, TestDatabase and TestMailbox are
  // built the same way.
  virtual Result<std::vector<std::string>> ListDatabases(const model::DatabaseCfg& db) = 0;           // 24
  virtual Result<std::vector<hyperv::VM>> ListHyperVVMs() = 0;                                        // 25
  virtual std::vector<model::ProtectedItem> ListItems() = 0;                                          // 26
  virtual Result<std::vector<model::JobRecord>> ListJobs(const history::Filter& filter) = 0;          // 27
  virtual Result<std::vector<model::FolderInfo>> ListMailFolders(const model::EmailCfg& mail) = 0;    // 28
  virtual Result<std::vector<restic::Snapshot>> ListSnapshots(const Context& ctx, const Uuid& item_id) = 0;  // 29
  virtual Result<std::vector<model::TableInfo>> ListTables(const model::DatabaseCfg& db,
                                                           const std::string& database) = 0;          // 30
  virtual std::vector<model::Vault> ListVaults() = 0;                                                 // 31
  virtual bool MoveQueued(const std::string& job_id, bool to_front) = 0;                              // 32
  // Begins a session that the caller ends with CloseImageSession. A snapshot is named together
  // with its item here, but together with its vault in DeleteSnapshot, so a caller needs to keep
  // both ids at hand.
  virtual Result<ImageSession> OpenImageSession(const Context& ctx, const Uuid& item_id,
                                                const std::string& snapshot_id) = 0;                  // 33
  virtual Result<MailSession> OpenMailboxSnapshot(const Context& ctx, const Uuid& item_id,
                                                  const std::string& snapshot_id) = 0;                // 34
  virtual std::vector<engine::QueuedJob> QueuedJobs() = 0;                                            // 35
  // Returns nothing, so the caller gets no error from here; the figures are read through
  // VaultUsage. max_age is a duration, not a point in time.
  virtual void RefreshVaultUsage(const Context& ctx, Clock::duration max_age) = 0;                    // 36
  virtual Result<void> RepairVault(const Context& ctx, const Uuid& vault_id) = 0;                     // 37
  // target is optional: nullopt says that the caller names no target, which stays distinct from a
  // configuration that is present but empty.
  virtual Result<std::string> RestoreDatabase(const Uuid& item_id, const std::string& snapshot_id,
                                              const std::optional<model::DatabaseCfg>& target,
                                              const TableMap& tables) = 0;                            // 38
  virtual Result<std::string> RestoreExchange(const Uuid& item_id, const std::string& snapshot_id,
                                              const std::string& target) = 0;                         // 39
  virtual Result<void> RestoreFilesZip(const Context& ctx, const Uuid& item_id, const std::string& snapshot_id,
                                       const std::vector<std::string>& paths,
                                       const std::string& target) = 0;                                // 40
  virtual Result<std::string> RestoreHyperV(const Uuid& item_id, const std::string& snapshot_id,
                                            const std::string& target) = 0;                           // 41
  virtual Result<std::string> RestoreImageAsVHD(const Context& ctx, const Uuid& item_id,
                                                const std::string& snapshot_id,
                                                const std::string& target) = 0;                       // 42
  virtual Result<std::string> RestoreLinuxImage(const Uuid& item_id, const std::string& snapshot_id,
                                                const std::string& target, bool to_device) = 0;       // 43
  // server is passed in rather than looked up by item, so messages can go to a mailbox other than
  // the one they came from.
  virtual Result<int64_t> RestoreMailboxToServer(const std::string& session_id,
                                                 const std::vector<std::string>& paths,
                                                 const model::EmailCfg& server) = 0;                  // 44
  virtual Result<std::string> RestorePVEFromVault(const Uuid& item_id, const std::string& snapshot_id,
                                                  int64_t new_vmid, const std::string& storage) = 0;  // 45
  // keep is handed in, so a policy can be tried out on one item without being stored;
  // SetVaultRetention is the call that takes one for a vault.
  virtual Result<RetentionPreviewResult> RetentionPreview(const Context& ctx, const Uuid& item_id,
                                                          const model::Retention& keep) = 0;          // 46
  virtual Result<std::string> RevealVaultPassword(const Uuid& vault_id) = 0;                          // 47
  virtual Result<void> RunMaintenance(const Context& ctx, const Uuid& vault_id) = 0;                  // 48
  virtual Result<void> RunVerify(const Context& ctx, const Uuid& vault_id) = 0;                       // 49
  // Writes the ids given to new schedules back into item.Schedules.
  virtual Result<model::ProtectedItem> SaveItem(model::ProtectedItem& item) = 0;                      // 50
  // Takes a whole record, so a caller starts from GetSettings and changes what it means to change;
  // a record built from scratch would carry defaults for the rest. Login and logout use the
  // service's UpdateSettings instead, which hands them the record to edit.
  virtual Result<void> SaveSettings(const model::Settings& settings) = 0;                             // 51
  virtual Result<std::vector<restic::Node>> SearchSnapshotByItem(const Context& ctx, const Uuid& item_id,
                                                                 const std::string& snapshot_id,
                                                                 const std::string& pattern) = 0;     // 52
  // Takes the mail settings to test as an argument, so they can be tried before SaveSettings;
  // SendTestTelegram does the same.
  virtual Result<void> SendTestEmail(const model::EmailSettings& mail) = 0;                           // 53
  virtual Result<void> SendTestTelegram(const model::TelegramSettings& telegram) = 0;                 // 54
  virtual Result<void> SetVaultEncryption(const Uuid& vault_id, bool on) = 0;                         // 55
  virtual Result<void> SetVaultRetention(const Uuid& vault_id, const model::Retention& keep) = 0;     // 56
  virtual Result<std::vector<engine::ItemSnapshot>> SnapshotsForVault(const Context& ctx,
                                                                      const Uuid& vault_id) = 0;      // 57
  virtual Result<void> StartBackup(const Uuid& item_id) = 0;                                          // 58
  virtual Result<std::string> StartPVEBackup(const std::vector<int64_t>& vmids, const std::string& storage,
                                             const std::string& mode) = 0;                            // 59
  virtual Result<std::string> StartPVERestore(const std::string& volid, int64_t vmid,
                                              const std::string& storage) = 0;                        // 60
  virtual Result<void> StartRestore(const engine::RestoreRequest& req) = 0;                           // 61
  virtual Result<void> TestDatabase(const model::DatabaseCfg& db) = 0;                                // 62
  // Takes the id of a stored vault. TestVault takes a request instead, so credentials can be tried
  // before CreateVault or UpdateVault.
  virtual Result<void> TestExistingVault(const Context& ctx, const Uuid& vault_id) = 0;               // 63
  virtual Result<void> TestMailbox(const model::EmailCfg& mail) = 0;                                  // 64
  virtual Result<void> TestVault(const Context& ctx, const NewVaultRequest& req) = 0;                 // 65
  // Shares its request record with CreateVault. The strings in it have no unset state, so a member
  // left out and one meant to be empty look the same to the implementation.
  virtual Result<void> UpdateVault(const Uuid& vault_id, const NewVaultRequest& req) = 0;             // 66
  virtual std::vector<engine::VaultDriftError> VaultDrift() = 0;                                      // 67
  // There are two layers to check: the Result holds an error when the call failed, and a
  // successful one may still hold nullopt in place of figures. Test both before reading the value.
  virtual Result<std::optional<engine::VaultStatsResult>> VaultStats(const Context& ctx,
                                                                     const Uuid& vault_id) = 0;       // 68
  virtual std::map<std::string, engine::VaultUsage> VaultUsage() = 0;                                 // 69
  virtual Result<void> WipeVault(const Context& ctx, const Uuid& vault_id) = 0;                       // 70
};

// The set by slot: a name and a member for every operation, so that the
// build fails when one goes missing or the set and its names part.
inline constexpr std::array<std::string_view, 70> kOperationNames = {
    "ActiveJobs", "BrowseImageSession", "BrowseSnapshotByItem", "Busy", "CancelJob", "ClearHistory",
    "CloseImageSession", "CloseMailboxSnapshot", "CreateVault", "DatabaseDumpTree", "DeleteItem", "DeleteSnapshot",
    "DeleteSnapshots", "DeleteVault", "DownloadDatabaseDump", "ExportVaultSecrets", "ExtractImageFiles",
    "ExtractMailboxMessages", "GetSettings", "HyperVAvailable", "JobLog", "JobLogFull", "ListBlockDevices",
    "ListDatabases", "ListHyperVVMs", "ListItems", "ListJobs", "ListMailFolders", "ListSnapshots", "ListTables",
    "ListVaults", "MoveQueued", "OpenImageSession", "OpenMailboxSnapshot", "QueuedJobs", "RefreshVaultUsage",
    "RepairVault", "RestoreDatabase", "RestoreExchange", "RestoreFilesZip", "RestoreHyperV", "RestoreImageAsVHD",
    "RestoreLinuxImage", "RestoreMailboxToServer", "RestorePVEFromVault", "RetentionPreview",
    "RevealVaultPassword", "RunMaintenance", "RunVerify", "SaveItem", "SaveSettings", "SearchSnapshotByItem",
    "SendTestEmail", "SendTestTelegram", "SetVaultEncryption", "SetVaultRetention", "SnapshotsForVault",
    "StartBackup", "StartPVEBackup", "StartPVERestore", "StartRestore", "TestDatabase", "TestExistingVault",
    "TestMailbox", "TestVault", "UpdateVault", "VaultDrift", "VaultStats", "VaultUsage", "WipeVault",
};
// A tuple and not an array, because the member pointers differ in type. Naming a member that API
// lacks stops the build, and so does overloading an operation, since its address would then be
// ambiguous. Indexes start at 0 but the slot comments in the class at 1: CreateVault is slot 9 and
// index 8.
inline constexpr auto kOperations = std::make_tuple(
    &API::ActiveJobs, &API::BrowseImageSession, &API::BrowseSnapshotByItem, &API::Busy, &API::CancelJob,
    &API::ClearHistory, &API::CloseImageSession, &API::CloseMailboxSnapshot, &API::CreateVault,
    &API::DatabaseDumpTree, &API::DeleteItem, &API::DeleteSnapshot, &API::DeleteSnapshots, &API::DeleteVault,
    &API::DownloadDatabaseDump, &API::ExportVaultSecrets, &API::ExtractImageFiles, &API::ExtractMailboxMessages,
    &API::GetSettings, &API::HyperVAvailable, &API::JobLog, &API::JobLogFull, &API::ListBlockDevices,
    &API::ListDatabases, &API::ListHyperVVMs, &API::ListItems, &API::ListJobs, &API::ListMailFolders,
    &API::ListSnapshots, &API::ListTables, &API::ListVaults, &API::MoveQueued, &API::OpenImageSession,
    &API::OpenMailboxSnapshot, &API::QueuedJobs, &API::RefreshVaultUsage, &API::RepairVault, &API::RestoreDatabase,
    &API::RestoreExchange, &API::RestoreFilesZip, &API::RestoreHyperV, &API::RestoreImageAsVHD,
    &API::RestoreLinuxImage, &API::RestoreMailboxToServer, &API::RestorePVEFromVault, &API::RetentionPreview,
    &API::RevealVaultPassword, &API::RunMaintenance, &API::RunVerify, &API::SaveItem, &API::SaveSettings,
    &API::SearchSnapshotByItem, &API::SendTestEmail, &API::SendTestTelegram, &API::SetVaultEncryption,
    &API::SetVaultRetention, &API::SnapshotsForVault, &API::StartBackup, &API::StartPVEBackup,
    &API::StartPVERestore, &API::StartRestore, &API::TestDatabase, &API::TestExistingVault, &API::TestMailbox,
    &API::TestVault, &API::UpdateVault, &API::VaultDrift, &API::VaultStats, &API::VaultUsage, &API::WipeVault);
// Compares the two lengths. Which name belongs to which member follows from position alone, so an
// operation must go in at the same index in both lists.
static_assert(std::tuple_size_v<decltype(kOperations)> == kOperationNames.size(),
              "every operation of the set has its name, in slot order");
// The array is declared with 70 places, so adding an operation means raising that number, this one
// and its message, besides adding the method and the two list entries.
static_assert(kOperationNames.size() == 70, "the operation set has 70 operations");
// Checks neighbouring pairs at compile time; when each pair is in order, the whole list is.
constexpr bool NamesInSlotOrder() {
  for (size_t i = 1; i < kOperationNames.size(); ++i) {
    // The strict comparison rejects a duplicate as well as a wrong order. A shorter name comes
    // before a longer one that begins with it, so JobLog precedes JobLogFull. If the array has
    // fewer names than places, the rest are empty views, and an empty view after WipeVault fails
    // here too.
    if (!(kOperationNames[i - 1] < kOperationNames[i])) return false;
  }
  return true;
}
// A new operation goes in at its sorted place and moves the later ones: one that sorts between
// Busy and CancelJob would take slot 5 and push CancelJob to 6, so the slot comments in the class
// have to be renumbered.
static_assert(NamesInSlotOrder(), "slots are ordered by operation name");

}  // namespace corvid::api
