/*
 * Plays Hyper-V and Exchange in memory for tests. Each operation takes its object's mutex and logs
 * its call first, so failed attempts show up in Calls() too; then it returns the scripted error,
 * where one is set for it, or imitates the work. Disks and mailbox files are real files, whose
 * bytes are kept so that a test can compare them later. The accessors return copies made under the
 * lock.
 */
#include "testing/hvex/fakes.h"

#include "base/format.h"
#include "sys/files.h"

namespace corvid::testkit {

std::vector<std::string> FakeHyperV::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::set<std::string> FakeHyperV::LiveCheckpoints() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

std::vector<FakeHyperV::Rebuilt> FakeHyperV::RebuiltVMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rebuilt_;
}

Result<void> FakeHyperV::Available(const Context&) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("Available");
  if (unavailable) return Unexpected(*unavailable);
  return {};
}

Result<std::vector<hyperv::VM>> FakeHyperV::ListVMs(const Context&) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("ListVMs");
  std::vector<hyperv::VM> out;
  for (const auto& [name, cfg] : vms) {
    // The name is the map key, not cfg.Name, and the other settings are left out.
    out.push_back(hyperv::VM{.Name = name, .Generation = cfg.Generation});
  }
  return out;
}

Result<hyperv::VMBackupConfig> FakeHyperV::GetVMBackupConfig(const Context&, std::string_view vm_name) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string vm(vm_name);
  calls_.push_back("GetVMBackupConfig " + vm);
  // The scripted error comes before the lookup, so it also applies to a VM that vms does not hold.
  if (auto it = fail_get.find(vm); it != fail_get.end()) return Unexpected(it->second);
  auto it = vms.find(vm);
  if (it == vms.end()) return Unexpected(Errorf("VM %s nicht gefunden", vm));
  return it->second;
}

Result<void> FakeHyperV::CheckpointVM(const Context&, std::string_view vm_name, std::string_view checkpoint_name) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string vm(vm_name);
  calls_.push_back("CheckpointVM " + vm + " " + std::string(checkpoint_name));
  if (auto it = fail_checkpoint.find(vm); it != fail_checkpoint.end()) return Unexpected(it->second);
  // Checkpoints are kept as "vm/checkpoint", so "nightly" of VM "web" is "web/nightly". The VM
  // need not be in vms, and taking the same checkpoint twice leaves one entry.
  live_.insert(vm + "/" + std::string(checkpoint_name));
  return {};
}

Result<void> FakeHyperV::RemoveCheckpoint(const Context&, std::string_view vm_name, std::string_view checkpoint_name) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key = std::string(vm_name) + "/" + std::string(checkpoint_name);
  calls_.push_back("RemoveCheckpoint " + std::string(vm_name) + " " + std::string(checkpoint_name));
  // Removing a checkpoint that is not live, such as one already removed, is an error.
  if (live_.erase(key) == 0) return Unexpected(Errorf("kein Checkpoint %s", key));
  return {};
}

// Reads every disk during the call, so contents[i] holds the bytes of disks[i] even if the file is
// deleted later. One unreadable disk fails the call and nothing is added to rebuilt_.
Result<void> FakeHyperV::RestoreVMFromConfig(const Context&, const hyperv::VMBackupConfig& config,
                                             const std::vector<std::string>& disk_paths, std::string_view vm_folder,
                                             std::string_view new_name) {
  Rebuilt r{.config = config, .new_name = std::string(new_name), .folder = std::string(vm_folder),
            .disks = disk_paths, .contents = {}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("RestoreVMFromConfig " + config.Name + " " + std::string(new_name));
    if (auto it = fail_rebuild.find(config.Name); it != fail_rebuild.end()) return Unexpected(it->second);
    for (const auto& d : disk_paths) {
      auto data = sys::ReadFile(d);
      if (!data) return Unexpected(data.error());
      r.contents.push_back(std::move(*data));
    }
    // Copied, not moved, because the hook below still needs r.
    rebuilt_.push_back(r);
  }
  // Runs after the lock is released: the mutex is not recursive, so a hook that calls Calls() or
  // RebuiltVMs() would otherwise deadlock.
  if (after_rebuild) after_rebuild(r);
  return {};
}

std::vector<std::string> FakeExchange::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<FakeExchange::Imported> FakeExchange::Imports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return imports_;
}

Result<void> FakeExchange::Available(const Context&) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("Available");
  if (unavailable) return Unexpected(*unavailable);
  return {};
}

Result<std::vector<exchange::Mailbox>> FakeExchange::ListMailboxes(const Context&) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("ListMailboxes");
  if (fail_list) return Unexpected(*fail_list);
  return mailboxes;
}

Result<void> FakeExchange::ExportMailbox(const Context&, std::string_view mailbox, std::string_view pst_path) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string id(mailbox);
  // Logs only the file name, so expected calls do not depend on the folder.
  calls_.push_back("ExportMailbox " + id + " " + sys::BaseName(pst_path));
  // Returns before anything is written, so a scripted failure leaves no file behind.
  if (auto it = fail_export.find(id); it != fail_export.end()) return Unexpected(it->second);
  // As New-MailboxExportRequest: a new file, never one that exists.
  if (sys::PathExists(pst_path)) return Unexpected(Errorf("%s existiert bereits", pst_path));
  // The content is derived from the mailbox id, so a test can tell whose export a file is.
  return sys::WriteFile(pst_path, PstOf(id), 0600);
}

Result<void> FakeExchange::ImportMailbox(const Context&, std::string_view mailbox, std::string_view pst_path,
                                         std::string_view folder) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string box(mailbox);
  calls_.push_back("ImportMailbox " + box + " " + sys::BaseName(pst_path));
  if (auto it = fail_import.find(box); it != fail_import.end()) return Unexpected(it->second);
  auto data = sys::ReadFile(pst_path);
  if (!data) return Unexpected(data.error());
  // Keeps the bytes themselves, so the import can be checked after the file is gone. The mailbox
  // is not looked up in mailboxes, so an unknown one is accepted.
  imports_.push_back(Imported{.mailbox = box, .file = sys::BaseName(pst_path), .content = std::move(*data),
                              .folder = std::string(folder)});
  return {};
}

}  // namespace corvid::testkit
