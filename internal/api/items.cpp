// The service record and the protected-item operations. One table gives the
// check of each item kind and which of its credentials is sealed.
#include <functional>
#include <vector>

#include "api/service.h"
#include "api/textcheck.h"
#include "base/format.h"
#include "base/strings.h"
#include "model/config.h"

namespace corvid::api {
namespace {

// Picks the block whose password SaveItem seals or keeps for a kind. A block the kind does not use
// loses its password: a "files" item that also carries a Database block is stored without one.
enum class Seal { kNone, kDatabase, kEmail };

struct KindRule {
  std::string_view kind;
  // The refusal, or nullopt when the item passes.
  std::function<std::optional<std::string>(const model::ProtectedItem&)> check;
  Seal seal;
};

// Turns a condition into the answer a check gives. Callers test the optional block first and rely
// on && to stop there, so a missing block is refused instead of dereferenced.
std::optional<std::string> Refuse(bool ok, std::string_view msg) {
  if (ok) return std::nullopt;
  return std::string(msg);
}

// Built once, on first use. RuleFor hands out references into this vector, so it must not change
// afterwards. A new kind that has no source paths needs an entry here, or RuleFor judges it by
// kSourcesRule.
const std::vector<KindRule>& KindRules() {
  using I = model::ProtectedItem;
  static const std::vector<KindRule> rules = {
      {"pve",
       [](const I& it) -> std::optional<std::string> {
         if (!it.PVE || it.PVE->VMIDs.empty()) return "PVE-Sicherung braucht mindestens einen Gast (VM/LXC)";
         // The line above has ruled out a missing PVE block, so Storage can be read here. A
         // storage of blanks counts as none, and an item with a vault may leave it empty.
         if (it.VaultID.IsNil() && base::TrimSpace(it.PVE->Storage).empty()) {
           return "PVE-Sicherung braucht ein Ziel: ein PVE-Storage oder einen Corvid-Vault";
         }
         return std::nullopt;
       },
       Seal::kNone},
      {"email", [](const I& it) { return Refuse(it.Email && !it.Email->Host.empty(), "email backup needs an IMAP server host"); },
       Seal::kEmail},
      {"hyperv", [](const I& it) { return Refuse(it.HyperV && !it.HyperV->VMs.empty(), "Hyper-V-Sicherung braucht mindestens eine VM"); },
       Seal::kNone},
      {"database",
       [](const I& it) {
         return Refuse(it.Database && !it.Database->Engine.empty(),
                       "database backup needs an engine (mysql/postgres/mongodb)");
       },
       Seal::kDatabase},
      {"diskimage",
       [](const I& it) {
         // A whole-disk item passes with an empty volume list; the list counts only in the other
         // mode.
         return Refuse(it.DiskImage && (it.DiskImage->IsWholeDisk() || !it.DiskImage->Volumes.empty()),
                       "disk-image backup needs at least one volume (or whole-disk mode)");
       },
       Seal::kNone},
      {"linuximage",
       [](const I& it) {
         return Refuse(it.LinuxImage && !base::TrimSpace(it.LinuxImage->Device).empty(),
                       "Linux-Block-Image braucht ein Blockgerät");
       },
       Seal::kNone},
  };
  return rules;
}

// Every other kind ("files", "exchange", any other backup type) backs up
// source paths.
const KindRule kSourcesRule = {
    "", [](const model::ProtectedItem& it) { return Refuse(!it.Sources.empty(), "item needs at least one source path"); },
    Seal::kNone};

const KindRule& RuleFor(const std::string& kind) {
  for (const KindRule& r : KindRules()) {
    if (r.kind == kind) return r;
  }
  return kSourcesRule;
}

// Where a stored password was given for.
auto Address(const model::DatabaseCfg& d) { return std::make_tuple(d.Host, d.Port, d.Username); }
// Security is compared in lower case, so "TLS" and "tls" are the same address. SkipVerify is part
// of it: changing that alone already asks for the password again.
auto Address(const model::EmailCfg& m) {
  return std::make_tuple(m.Host, m.Port, m.Username, base::ToLowerAscii(m.Security), m.SkipVerify);
}

// Keeps the stored sealed password of a block when the request brings none,
// as long as the address is the same; a new address needs the password again.
template <class Block>
Result<void> KeepStored(Block& next, const std::optional<Block>& stored, std::string_view what) {
  if (!next.PasswordSealed.empty()) return {};  // sealed from a clear password of this request
  if (!stored || stored->PasswordSealed.empty()) return {};
  // From here a password is stored and none was given. Stored port 993 and requested port 143 on
  // the same host is refused; the same port with "SSL" instead of "ssl" keeps the password.
  if (Address(next) != Address(*stored)) {
    return Unexpected(Errorf("%s must be entered again: the server, port, user or security changed", what));
  }
  next.PasswordSealed = stored->PasswordSealed;
  return {};
}

// Drops the clear password and derives HasPassword from the sealed one, whatever the request
// claimed. It has to run after KeepStored, or an edit that keeps the old password would be stored
// with HasPassword false.
template <class Block>
void Finish(std::optional<Block>& block) {
  if (!block) return;
  block->Password.clear();
  block->HasPassword = !block->PasswordSealed.empty();
}

}  // namespace

std::unique_ptr<Service> Service::New(config::Store& cfg, std::shared_ptr<const secrets::Store> sec,
                                      history::Store& hist, engine::Engine& eng) {
  return std::unique_ptr<Service>(new Service(cfg, std::move(sec), hist, eng));
}

// Restores and PVE jobs in tasks_ capture this and use its members, so they have to end before the
// members go.
Service::~Service() { tasks_.Wait(); }

void Service::configChanged() {
  if (OnConfigChanged) OnConfigChanged();
}

std::vector<model::ProtectedItem> Service::ListItems() {
  std::vector<model::ProtectedItem> out;
  for (model::ProtectedItem& it : cfg_.Get().Items) {
    if (it.Database) {
      it.Database->Password.clear();
      // Read before the next line drops the sealed value; the other way round the flag would be
      // false for each item.
      it.Database->HasPassword = !it.Database->PasswordSealed.empty();
      it.Database->PasswordSealed.set_null();
    }
    if (it.Email) {
      it.Email->Password.clear();
      it.Email->HasPassword = !it.Email->PasswordSealed.empty();
      it.Email->PasswordSealed.set_null();
    }
    out.push_back(std::move(it));
  }
  return out;
}

// Seals the clear passwords in place and leaves clearing them to Finish. Afterwards a non-empty
// PasswordSealed can only stem from this request, which KeepStored relies on. An empty password is
// no error here: the block just stays unsealed.
Result<void> Service::sealItemSecrets(model::ProtectedItem& item) {
  // A sealed value in a request is never taken: it could be another item's
  // password sent to a host of the caller's choosing.
  const Seal seal = RuleFor(item.Kind()).seal;
  if (item.Database) {
    item.Database->PasswordSealed.set_null();
    if (seal == Seal::kDatabase && !item.Database->Password.empty()) {
      CORVID_ASSIGN_OR_RETURN(std::string s, sec_->Seal(item.Database->Password));
      item.Database->PasswordSealed = Bytes(std::move(s));
    }
  }
  if (item.Email) {
    item.Email->PasswordSealed.set_null();
    if (seal == Seal::kEmail && !item.Email->Password.empty()) {
      CORVID_ASSIGN_OR_RETURN(std::string s, sec_->Seal(item.Email->Password));
      item.Email->PasswordSealed = Bytes(std::move(s));
    }
  }
  return {};
}

Result<model::ProtectedItem> Service::SaveItem(model::ProtectedItem& request) {
  CORVID_TRY(json::RefuseNulIn(request));
  CORVID_TRY(RequireUtf8("sources", request.Sources));
  CORVID_TRY(RequireUtf8("excludes", request.Excludes));
  if (request.DiskImage) CORVID_TRY(RequireUtf8("diskImage.excludes", request.DiskImage->Excludes));
  if (request.LinuxImage) CORVID_TRY(RequireUtf8("linuxImage.device", request.LinuxImage->Device));
  // Sealing, new ids and clearing happen on this copy, so a refused save leaves the caller's
  // request as it was.
  model::ProtectedItem item = request;
  if (base::TrimSpace(item.Name).empty()) return Unexpected(Error("item name must not be empty"));
  const std::string kind = item.Kind();
  const KindRule& rule = RuleFor(kind);
  if (auto refused = rule.check(item)) return Unexpected(Error(*refused));
  // Only a PVE item may go without a vault; its check has then made sure that a storage is named.
  if (!(kind == "pve" && item.VaultID.IsNil())) {
    if (!cfg_.VaultByID(item.VaultID)) return Unexpected(Error("selected vault does not exist"));
  }
  // An optional hook. It runs before sealing, so it still sees the clear password.
  if (ValidateItem) CORVID_TRY(ValidateItem(item));
  CORVID_TRY(sealItemSecrets(item));
  for (model::Schedule& s : item.Schedules) {
    if (s.ID.IsNil()) s.ID = Uuid::NewRandom();
  }
  CORVID_TRY(cfg_.Update([&](model::Config& c) -> Result<void> {
    // The length of a name is judged where it is given: an item stored with
    // a longer one keeps taking policies, switches and edits.
    if (item.ID.IsNil()) {
      // A nil id means a new item. An id that is set but not found is an error further down and
      // does not create one.
      CORVID_TRY(model::CheckNameLength("item", item.Name));
      item.ID = Uuid::NewRandom();
      item.CreatedAt = Time::Now();
      Finish(item.Database);
      Finish(item.Email);
      c.Items.push_back(item);
      return {};
    }
    for (model::ProtectedItem& stored : c.Items) {
      if (stored.ID != item.ID) continue;
      if (item.Name != stored.Name) CORVID_TRY(model::CheckNameLength("item", item.Name));
      // Compared inside the update, against the item as it is stored now. An item that changes to
      // another kind skips this and loses the old password.
      if (rule.seal == Seal::kDatabase && item.Database) {
        CORVID_TRY(KeepStored(*item.Database, stored.Database, "database password"));
      }
      if (rule.seal == Seal::kEmail && item.Email) {
        CORVID_TRY(KeepStored(*item.Email, stored.Email, "IMAP password"));
      }
      Finish(item.Database);
      Finish(item.Email);
      item.CreatedAt = stored.CreatedAt;
      // Replaces the whole record. Apart from the creation time and a kept password, a field the
      // request leaves empty is stored empty.
      stored = item;
      return {};
    }
    return Unexpected(Errorf("item %s: %w", item.ID.String(), config::ErrNotFound));
  }));
  // The caller's schedule list carries the ids given here.
  for (size_t i = 0; i < request.Schedules.size() && i < item.Schedules.size(); ++i) {
    request.Schedules[i].ID = item.Schedules[i].ID;
  }
  configChanged();
  return item;
}

Result<void> Service::DeleteItem(const Uuid& item_id) {
  CORVID_TRY(cfg_.Update([&](model::Config& c) -> Result<void> {
    // Builds a new list and swaps it in only when the id was found, so an unknown id leaves the
    // items untouched.
    List<model::ProtectedItem> keep;
    keep.set_empty();
    bool found = false;
    for (auto& it : c.Items) {
      if (it.ID == item_id) {
        found = true;
      } else {
        keep.push_back(it);
      }
    }
    if (!found) return Unexpected(Errorf("item %s: %w", item_id.String(), config::ErrNotFound));
    c.Items = std::move(keep);
    return {};
  }));
  configChanged();
  return {};
}

}  // namespace corvid::api
