#include "linuximage/linuximage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "sys/process.h"

namespace corvid::linuximage {
namespace {

using namespace std::chrono_literals;

constexpr auto kListTimeout = 15s;
constexpr size_t kReadBuffer = 4u << 20;
constexpr std::string_view kSnapshotSuffix = "_crvsnap";

// Runs a tool to its end; a non-zero exit is an error, and so is a run
// that the context stopped.
Result<sys::Output> Run(const Context& ctx, std::string_view program, std::vector<std::string> args) {
  CORVID_ASSIGN_OR_RETURN(sys::Command cmd, sys::ToolCommand(program, std::move(args)));
  CORVID_ASSIGN_OR_RETURN(sys::Output out, sys::RunCapture(ctx, std::move(cmd)));
  if (!out.status.ok()) return Unexpected(sys::ExitError(out.status));
  return out;
}

// A device path reaches the tools as an argument: a leading "-" would read
// as an option, a control character would forge log lines.
bool SafeArg(std::string_view v) {
  if (v.empty() || v.front() == '-') return false;
  return std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Only block devices, reached through symbolic links.
Result<void> CheckBlockDevice(std::string_view device) {
  struct stat st {};
  if (!SafeArg(device) || ::stat(std::string(device).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    return Unexpected(Errorf("%s ist kein Blockgerät", device));
  }
  return {};
}

Result<int64_t> deviceSize(const Context& ctx, std::string_view device) {
  auto out = Run(ctx, "blockdev", {"--getsize64", std::string(device)});
  if (!out) return Unexpected(Errorf("blockdev %s: %w", device, out.error()));
  std::string_view text = base::TrimSpace(out->out);
  int64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || size < 0) {
    return Unexpected(Errorf("blockdev %s: Größe %q nicht lesbar", device, text));
  }
  return size;
}

struct LvInfo {
  std::string VG;
  std::string LV;
  bool Thin = false;
};

// LVM refuses names with a leading "-" or a "/"; anything else in lvs's
// reply would move the paths and arguments built from it.
bool ValidLvmName(std::string_view name) {
  return SafeArg(name) && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Result<LvInfo> lvInfo(const Context& ctx, std::string_view device) {
  auto out = Run(ctx, "lvs", {"--noheadings", "-o", "vg_name,lv_name,lv_layout", std::string(device)});
  if (!out) return Unexpected(Errorf("lvs %s: %w", device, out.error()));
  auto fields = base::Fields(out->out);
  if (fields.size() < 2 || !ValidLvmName(fields[0]) || !ValidLvmName(fields[1])) {
    return Unexpected(Errorf("LVM-Volume %s nicht auflösbar", device));
  }
  return LvInfo{.VG = fields[0], .LV = fields[1], .Thin = fields.size() > 2 && fields[2].find("thin") != std::string::npos};
}

// The first mount point lsblk shows for the device, its partitions and the
// devices stacked on it; empty when none is mounted.
Result<std::string> MountpointUnder(const Context& ctx, std::string_view device) {
  CORVID_ASSIGN_OR_RETURN(auto out, Run(ctx, "lsblk", {"-nro", "MOUNTPOINT", std::string(device)}));
  for (const auto& line : base::Split(out.out, "\n")) {
    std::string_view mp = base::TrimSpace(line);
    if (!mp.empty()) return std::string(mp);
  }
  return std::string();
}

// For reading, a failed test is no reason to refuse: it only means no
// warning.
std::string mountpointOf(const Context& ctx, std::string_view device) {
  auto mp = MountpointUnder(ctx, device);
  return mp ? *mp : std::string();
}

void RemoveSnapshot(const std::string& vg_name) {
  // Not bound to the job's context: a cancelled job must still clean up.
  auto cmd = sys::ToolCommand("lvremove", {"-f", vg_name});
  if (!cmd) return;
  (void)sys::RunCapture(Context::Background(), std::move(*cmd));
}

// Runs lvcreate, its standard output and standard error together in the
// message of a failure, as the user would see them on a terminal.
Result<void> CreateSnapshot(const Context& ctx, std::vector<std::string> args) {
  CappedBuffer combined(64 * 1024);
  // The cause stays reachable (a cancelled context, for instance).
  auto fail = [&](const Error& cause) {
    return Unexpected(Error(Sprintf("LVM-Snapshot anlegen: %v — %s", cause, base::TrimSpace(combined.str())), cause));
  };
  auto cmd = sys::ToolCommand("lvcreate", std::move(args));
  if (!cmd) return fail(cmd.error());
  LockedWriter both(&combined);
  cmd->stdout_writer = &both;
  cmd->stderr_writer = &both;
  auto proc = sys::Process::Start(ctx, std::move(*cmd));
  if (!proc) return fail(proc.error());
  auto st = (*proc)->Wait();
  if (!st) return fail(st.error());
  if (auto e = ctx.Err()) return fail(*e);
  if (!st->ok()) return fail(sys::ExitError(*st));
  return {};
}

// lsblk -J: top-level devices with one level of children.
struct LsblkEntry {
  std::string name{}, path{}, type{}, model{}, fstype{}, mountpoint{};
  int64_t size = 0;
  static constexpr auto JsonFields() {
    using S = LsblkEntry;
    return std::tuple(json::Field("name", &S::name), json::Field("path", &S::path), json::Field("type", &S::type),
                      json::Field("model", &S::model), json::Field("fstype", &S::fstype),
                      json::Field("mountpoint", &S::mountpoint), json::Field("size", &S::size));
  }
};
struct LsblkDevice {
  std::string name{}, path{}, type{}, model{}, fstype{}, mountpoint{};
  int64_t size = 0;
  std::vector<LsblkEntry> children{};
  static constexpr auto JsonFields() {
    using S = LsblkDevice;
    return std::tuple(json::Field("name", &S::name), json::Field("path", &S::path), json::Field("type", &S::type),
                      json::Field("model", &S::model), json::Field("fstype", &S::fstype),
                      json::Field("mountpoint", &S::mountpoint), json::Field("size", &S::size),
                      json::Field("children", &S::children));
  }
};
struct LsblkOutput {
  std::vector<LsblkDevice> blockdevices{};
  static constexpr auto JsonFields() { return std::tuple(json::Field("blockdevices", &LsblkOutput::blockdevices)); }
};

template <class E>
void AddIfListed(const E& e, std::vector<BlockDevice>& out) {
  if (e.type.empty() || e.name.starts_with("/dev/loop")) return;
  out.push_back(BlockDevice{.Path = e.path,
                            .Name = e.name,
                            .Size = e.size,
                            .Type = e.type,
                            .Model = std::string(base::TrimSpace(e.model)),
                            .FSType = e.fstype,
                            .Mountpoint = e.mountpoint,
                            .IsLVM = e.type == "lvm"});
}

}  // namespace

Result<std::vector<BlockDevice>> List(const Context& ctx) {
  auto limited = WithTimeout(ctx, kListTimeout);
  ScopedCancel stop(limited.cancel);
  auto out = Run(limited.ctx, "lsblk", {"-J", "-b", "-p", "-o", "NAME,PATH,SIZE,TYPE,MODEL,FSTYPE,MOUNTPOINT"});
  if (!out) return Unexpected(Errorf("lsblk: %w", out.error()));
  LsblkOutput doc;
  if (auto r = DecodeJson(out->out, doc); !r) return Unexpected(Errorf("lsblk-JSON: %w", r.error()));
  std::vector<BlockDevice> list;
  for (const auto& dev : doc.blockdevices) {
    AddIfListed(dev, list);
    for (const auto& child : dev.children) AddIfListed(child, list);
  }
  return list;
}

DeviceReader::DeviceReader(sys::File file, int64_t size, std::optional<std::string> snapshot)
    : file_(std::move(file)), size_(size), snapshot_(std::move(snapshot)) {}

DeviceReader::~DeviceReader() { Cleanup(); }

Result<size_t> DeviceReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ == end_) {
    // Large reads skip the buffer, as there is nothing to gain from a copy.
    if (n >= kReadBuffer) return file_.Read(buf, n);
    if (buf_.empty()) buf_.resize(kReadBuffer);
    CORVID_ASSIGN_OR_RETURN(size_t got, file_.Read(buf_.data(), buf_.size()));
    pos_ = 0;
    end_ = got;
    if (got == 0) return size_t{0};
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

void DeviceReader::Close() {
  // Read-only: a close error loses nothing.
  if (file_.is_open()) (void)file_.Close();
}

void DeviceReader::Cleanup() {
  Close();
  if (snapshot_) {
    RemoveSnapshot(*snapshot_);
    snapshot_.reset();
  }
}

Result<std::unique_ptr<DeviceReader>> Open(const Context& ctx, std::string_view device, bool snapshot, Writer* log,
                                           const Options& opts) {
  if (device.empty()) return Unexpected(Error("kein Blockgerät angegeben"));
  CORVID_TRY(CheckBlockDevice(device));

  std::string source(device);
  std::optional<std::string> made;  // vg/name of the snapshot made here
  if (snapshot) {
    auto lv = lvInfo(ctx, device);
    if (!lv) return Unexpected(Errorf("Snapshot nur für LVM-Volumes: %w", lv.error()));
    std::string name = lv->LV + std::string(kSnapshotSuffix);
    std::vector<std::string> args = {"--snapshot", "--name", name};
    if (lv->Thin) {
      args.push_back("-kn");
    } else {
      args.insert(args.end(), {"--extents", "20%ORIGIN"});
    }
    args.push_back(lv->VG + "/" + lv->LV);
    auto created = CreateSnapshot(ctx, std::move(args));
    if (!created) {
      // lvcreate may have finished its work before the context stopped it.
      if (ctx.Done()) RemoveSnapshot(lv->VG + "/" + name);
      return Unexpected(created.error());
    }
    made = lv->VG + "/" + name;
    source = sys::JoinPath(opts.DevRoot, lv->VG, name);
    WriteLogText(log, Sprintf("LVM-Snapshot %s angelegt (thin=%v).\n", source, lv->Thin));
  } else if (std::string mp = mountpointOf(ctx, device); !mp.empty()) {
    WriteLogText(log, Sprintf("WARN: %s ist unter %q eingehängt — das Live-Image kann inkonsistent sein. Für Konsistenz "
                         "LVM-Snapshot verwenden oder das Gerät aushängen.\n",
                         device, mp));
  }

  auto file = sys::File::Open(source);
  if (!file) {
    if (made) RemoveSnapshot(*made);
    return Unexpected(Errorf("%s öffnen: %w", source, file.error()));
  }
  auto size = deviceSize(ctx, source);
  if (!size) {
    (void)file->Close();
    if (made) RemoveSnapshot(*made);
    return Unexpected(size.error());
  }
  return std::make_unique<DeviceReader>(std::move(*file), *size, std::move(made));
}

Result<void> DeviceWriter::Close() {
  auto synced = file_.Sync();
  auto closed = file_.Close();
  CORVID_TRY(synced);
  return closed;
}

Result<std::unique_ptr<DeviceWriter>> OpenForWrite(const Context& ctx, std::string_view device) {
  if (device.empty()) return Unexpected(Error("kein Zielgerät angegeben"));
  CORVID_TRY(CheckBlockDevice(device));
  auto mp = MountpointUnder(ctx, device);
  if (!mp) {
    // Without a working mount test an image could land on a live file
    // system, so the restore stops here.
    return Unexpected(Errorf("Einhängestatus von %s nicht prüfbar — Wiederherstellung blockiert: %w", device,
                             mp.error()));
  }
  if (!mp->empty()) {
    return Unexpected(Errorf("%s (oder eine Partition davon) ist unter %q eingehängt — Wiederherstellung auf ein "
                             "benutztes/laufendes Gerät ist blockiert. Bitte von einem Recovery-System auf das "
                             "ausgehängte Zielgerät zurückspielen",
                             device, *mp));
  }
  CORVID_ASSIGN_OR_RETURN(int64_t size, deviceSize(ctx, device));
  // O_EXCL on a block device: the kernel refuses it while the device is
  // mounted or held by another exclusive user.
  auto file = sys::File::OpenFile(device, O_WRONLY | O_EXCL);
  if (!file) return Unexpected(Errorf("%s zum Schreiben öffnen: %w", device, file.error()));
  return std::make_unique<DeviceWriter>(std::move(*file), size);
}

}  // namespace corvid::linuximage
