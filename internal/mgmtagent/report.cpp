/*
 * Assembles the heartbeat's status report from the API's items, vaults, jobs and usage, and from
 * facts about the host. Names are collected while vaults and items are walked, so that items and
 * jobs can refer to them by name. The public address comes from a background thread that shares
 * its state with callers under a mutex, so a report takes the last known value instead of waiting.
 * Problems from the vault sync pass through a second locked holder and are merged with the drift
 * the engine finds.
 */
#include "mgmtagent/report.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "base/strings.h"
#include "diskimage/osversion.h"
#include "net/https.h"
#include "pve/pve.h"
#include "sys/files.h"

namespace corvid::mgmtagent {

namespace {

constexpr auto kPublicAddressMaxAge = std::chrono::minutes(30);

// Going through whole Unix seconds drops the fraction, and the result is in the device's local
// time zone.
std::string stamp(const Time& t) { return Time::Unix(t.Unix()).Local().FormatRFC3339(); }

// The text as an IPv4 address (also in its IPv4-mapped IPv6 form), or "".
std::string asIPv4(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return s;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN] = {};
    // In the mapped form the IPv4 address is the last four of the sixteen bytes, hence the offset
    // 12.
    inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    return buf;
  }
  return {};
}

}  // namespace

HostFacts HostFacts::Detect() {
  HostFacts f;
  f.os_name = diskimage::OSVersion();
  f.is_pve = pve::IsHost();
  f.is_synology = DetectSynology();
  return f;
}

// One of the paths is enough. The root is simply put in front of each, so it should not end in a
// slash.
bool DetectSynology(std::string_view root) {
  for (const char* p : {"/etc/synoinfo.conf", "/etc.defaults/synoinfo.conf", "/usr/syno/bin/synopkg"}) {
    if (sys::PathExists(std::string(root) + p)) return true;
  }
  return false;
}

std::string LocalIPv4(const std::string& probe) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting a UDP socket only makes the kernel choose a route and a source address, which
    // getsockname then reads. If any step fails, the search falls through to the interfaces.
    const bool routed = inet_pton(AF_INET, probe.c_str(), &to.sin_addr) == 1 &&
                        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    ::close(fd);
    if (routed && local.sin_family == AF_INET && local.sin_addr.s_addr != 0) {
      char buf[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
      return buf;
    }
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* a = list; a != nullptr && out.empty(); a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so this is tested before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    // After ntohl the first octet is in the top bits: 0xa9fe is 169.254, and a top nibble of 0xe
    // covers 224 to 239. Private ranges are accepted.
    const bool loopback = (ip >> 24) == 127, link_local = (ip >> 16) == 0xa9fe, multicast = (ip >> 28) == 0xe;
    if (ip == 0 || loopback || link_local || multicast) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    out = buf;
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> PublicAddress::DefaultEchoServices() {
  return {"https://api.ipify.org", "https://ipv4.icanhazip.com", "https://checkip.amazonaws.com"};
}

PublicAddress::PublicAddress(std::vector<std::string> echo_urls, std::function<Time()> now)
    : urls_(std::move(echo_urls)), now_(std::move(now)), ctx_(WithCancel(Context::Background())) {
  if (!now_) now_ = [] { return Time::Now(); };
}

PublicAddress::~PublicAddress() {
  // Cancel before joining, so a lookup in progress need not run to its end. The join is required
  // because the thread uses this object's members.
  ctx_.cancel();
  if (lookup_.joinable()) lookup_.join();
}

std::string PublicAddress::Get() {
  std::lock_guard lock(mu_);
  // An address found at 12:00:00 is still fresh at 12:30:00 and stale one second later. The stale
  // one is still returned while a new lookup runs.
  const bool stale = addr_.empty() || now_().Sub(found_) > Duration(kPublicAddressMaxAge);
  if (stale && !running_ && !urls_.empty()) {
    // Assigning to a joinable std::thread would end the program. Joining under the lock cannot
    // deadlock: the thread clears running_ while holding mu_, so once false is seen here it no
    // longer needs the lock.
    if (lookup_.joinable()) lookup_.join();  // finished: running_ is false
    running_ = true;
    lookup_ = std::thread([this] {
      // The network part runs without the lock, so Get is not held up by it.
      const std::string found = LookupPublicIP(ctx_.ctx, urls_);
      std::lock_guard inner(mu_);
      // A failed lookup keeps the old address and its time, so the next Get sees it as stale and
      // tries again.
      if (!found.empty()) {
        addr_ = found;
        found_ = now_();
      }
      running_ = false;
    });
  }
  return addr_;
}

void PublicAddress::WaitIdle() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    // The handle is taken under the lock but joined outside it, since the thread needs mu_ to
    // finish.
    t = std::move(lookup_);
  }
  if (t.joinable()) t.join();
}

std::string LookupPublicIP(const Context& ctx, const std::vector<std::string>& urls) {
  net::HttpClientOptions o;
  o.timeout = std::chrono::seconds(6);
  o.connect_timeout = std::chrono::seconds(4);
  // An address fits easily into 64 bytes. A longer answer, such as an error page, is cut off,
  // fails the address check and lets the next service be asked.
  o.max_body = 64;
  o.truncate_body = true;
  // Over IPv6 an echo service answers with the IPv6 address.
  o.ipv4_only = true;
  const net::HttpClient http(o);
  for (const std::string& url : urls) {
    auto resp = http.Get(ctx, url);
    if (!resp) continue;
    const std::string ip = asIPv4(base::TrimSpace(resp->body));
    if (!ip.empty()) return ip;
  }
  return {};
}

void GlobalVaultErrors::Set(std::vector<mgmt::GlobalVaultError> errors) {
  std::lock_guard lock(mu_);
  errors_ = std::move(errors);
}

std::vector<mgmt::GlobalVaultError> GlobalVaultErrors::Copy() const {
  std::lock_guard lock(mu_);
  return errors_;
}

// The steps build on each other: vault names must be known before the items are filled, and item
// names before the jobs.
mgmt::HeartbeatRequest Snapshot(api::API& api, const ReportSources& src) {
  const Time now = src.now ? src.now() : Time::Now();
  mgmt::HeartbeatRequest r;
  const std::vector<model::ProtectedItem> items = api.ListItems();
  const std::vector<model::Vault> vaults = api.ListVaults();
  // An unreadable history counts as an empty one, so the report still goes out. Twenty records are
  // read for finding last backups, though only ten are reported.
  std::vector<model::JobRecord> jobs = api.ListJobs(history::Filter{.Limit = 20}).value_or(std::vector<model::JobRecord>{});
  const std::map<std::string, engine::VaultUsage> usage = api.VaultUsage();

  // Newest first: the first backup met per item is its last.
  std::map<std::string, const model::JobRecord*> last_backup;
  for (const auto& j : jobs) {
    // The map points into jobs, which must not change afterwards. An item with no backup among
    // these records gets no last status.
    if (j.Type == "backup" && !last_backup.count(j.ItemID)) last_backup[j.ItemID] = &j;
  }

  std::map<std::string, std::string> vault_names;
  for (const model::Vault& v : vaults) {
    mgmt::VaultSummary s{.ID = v.ID.String(), .Name = v.Name, .Type = v.Type};
    if (auto it = usage.find(s.ID); it != usage.end()) {
      s.UsedBytes = it->second.Used;
      s.TotalBytes = it->second.Total;
      s.FreeBytes = it->second.Free;
    }
    s.GlobalID = v.GlobalID;
    s.AppendOnly = v.AppendOnly;
    // Asked per vault, because the last check may be far older than the records read above.
    auto check = api.ListJobs(history::Filter{.VaultID = s.ID, .Type = "check", .Limit = 1});
    if (check && !check->empty()) {
      s.LastVerifyStatus = check->front().Status;
      s.LastVerifyAt = stamp(check->front().StartedAt);
    }
    vault_names[s.ID] = v.Name;
    r.Vaults.push_back(std::move(s));
  }

  std::map<std::string, std::string> item_names;
  for (const model::ProtectedItem& it : items) {
    mgmt::ItemSummary s{.ID = it.ID.String(), .Name = it.Name, .Type = it.Kind(), .Enabled = it.Enabled};
    if (auto v = vault_names.find(it.VaultID.String()); v != vault_names.end()) s.VaultName = v->second;
    if (auto b = last_backup.find(s.ID); b != last_backup.end()) {
      s.LastStatus = b->second->Status;
      s.LastRun = stamp(b->second->StartedAt);
    }
    if (src.next_run) {
      // Minutes in local time without a zone offset, unlike the RFC 3339 stamps of past runs.
      if (std::optional<Time> next = src.next_run(now, it)) s.NextRun = next->Local().Format("%Y-%m-%d %H:%M");
    }
    item_names[s.ID] = it.Name;
    r.Items.push_back(std::move(s));
  }
  // A job can outlive its item, in which case the name stays empty.
  auto name_of = [&](const std::string& id) {
    auto n = item_names.find(id);
    return n == item_names.end() ? std::string() : n->second;
  };

  for (size_t i = 0; i < jobs.size() && i < 10; ++i) {
    const auto& j = jobs[i];
    r.RecentJobs.push_back(mgmt::JobSummary{.ID = j.ID,
                                            .ItemName = name_of(j.ItemID),
                                            .Type = j.Type,
                                            .Status = j.Status,
                                            .StartedAt = stamp(j.StartedAt),
                                            .BytesAdded = j.BytesAdded,
                                            .Error = j.Error});
  }
  for (const model::Progress& p : api.ActiveJobs()) {
    r.ActiveJobs.push_back(mgmt::ActiveJob{.JobID = p.JobID,
                                           .ItemName = name_of(p.ItemID),
                                           .Type = p.Type,
                                           .Percent = p.PercentDone,
                                           .BytesDone = p.BytesDone,
                                           .TotalBytes = p.TotalBytes,
                                           .SecondsLeft = p.SecondsLeft,
                                           .StartedAt = p.StartedAt.IsZero() ? "" : stamp(p.StartedAt),
                                           .CurrentFile = p.CurrentFiles.empty() ? "" : p.CurrentFiles.front(),
                                           .ReadBps = p.ReadBytesPerSec,
                                           .WriteBps = p.WriteBytesPerSec});
  }
  r.Busy = api.Busy();
  r.LocalIPv4 = src.local_ipv4 ? src.local_ipv4() : LocalIPv4();
  if (src.public_address) r.PublicIPv4 = src.public_address->Get();

  if (src.vault_errors) r.GlobalVaultErrors = src.vault_errors->Copy();
  // A sync problem takes precedence over drift of the same vault. If the sync reported "g-1" and
  // drift is found for "g-1" and "g-2", only "g-2" is added. Drift without an ID cannot be matched
  // and is skipped.
  for (const engine::VaultDriftError& d : api.VaultDrift()) {
    if (d.ID.empty()) continue;
    bool listed = false;
    for (const auto& e : r.GlobalVaultErrors) listed = listed || e.ID == d.ID;
    if (!listed) r.GlobalVaultErrors.push_back(mgmt::GlobalVaultError{.ID = d.ID, .Name = d.Name, .Error = d.Error});
  }
  r.IsPve = src.facts.is_pve;
  r.IsSynology = src.facts.is_synology;
  r.OSName = src.facts.os_name;
  return r;
}

}  // namespace corvid::mgmtagent
