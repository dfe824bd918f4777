// Scripted Hyper-V and Exchange platforms: they hold VMs and mailboxes in
// memory, record every call, fail the calls a test names, and do on disk
// what the real ones would (an export writes its PST file; a rebuilt VM
// has its disk files read back), so the jobs run whole through them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exchange/exchange.h"
#include "hyperv/hyperv.h"

namespace corvid::testkit {

class FakeHyperV final : public hyperv::Platform {
 public:
  // A VM the platform rebuilt, with the contents of its disk files as they
  // were handed over.
  struct Rebuilt {
    hyperv::VMBackupConfig config;
    std::string new_name;
    std::string folder;
    std::vector<std::string> disks;
    std::vector<std::string> contents;
  };

  // --- script (set before the job runs) ---
  std::map<std::string, hyperv::VMBackupConfig> vms;
  std::optional<Error> unavailable;                  // Available's answer
  std::map<std::string, Error> fail_get;             // by VM name
  std::map<std::string, Error> fail_checkpoint;      // by VM name
  std::map<std::string, Error> fail_rebuild;         // by saved VM name
  // Called once a VM is rebuilt, outside the fake's lock, before the job
  // goes on with the next one.
  std::function<void(const Rebuilt&)> after_rebuild;

  // --- what happened ---
  std::vector<std::string> Calls() const;
  // Checkpoints taken and not removed, as "vm/checkpoint".
  std::set<std::string> LiveCheckpoints() const;
  std::vector<Rebuilt> RebuiltVMs() const;

  Result<void> Available(const Context& ctx) override;
  Result<std::vector<hyperv::VM>> ListVMs(const Context& ctx) override;
  Result<hyperv::VMBackupConfig> GetVMBackupConfig(const Context& ctx, std::string_view vm_name) override;
  Result<void> CheckpointVM(const Context& ctx, std::string_view vm_name, std::string_view checkpoint_name) override;
  Result<void> RemoveCheckpoint(const Context& ctx, std::string_view vm_name,
                                std::string_view checkpoint_name) override;
  Result<void> RestoreVMFromConfig(const Context& ctx, const hyperv::VMBackupConfig& config,
                                   const std::vector<std::string>& disk_paths, std::string_view vm_folder,
                                   std::string_view new_name) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::set<std::string> live_;
  std::vector<Rebuilt> rebuilt_;
};

class FakeExchange final : public exchange::Platform {
 public:
  struct Imported {
    std::string mailbox;
    std::string file;     // name of the PST file
    std::string content;  // as handed over
    std::string folder;
  };

  // --- script ---
  std::vector<exchange::Mailbox> mailboxes;
  std::optional<Error> unavailable;
  std::optional<Error> fail_list;
  std::map<std::string, Error> fail_export;  // by identity
  std::map<std::string, Error> fail_import;  // by mailbox

  // The content an export writes for a mailbox.
  static std::string PstOf(std::string_view identity) { return "!BDN pst of " + std::string(identity); }

  std::vector<std::string> Calls() const;
  std::vector<Imported> Imports() const;

  Result<void> Available(const Context& ctx) override;
  Result<std::vector<exchange::Mailbox>> ListMailboxes(const Context& ctx) override;
  Result<void> ExportMailbox(const Context& ctx, std::string_view mailbox, std::string_view pst_path) override;
  Result<void> ImportMailbox(const Context& ctx, std::string_view mailbox, std::string_view pst_path,
                             std::string_view folder) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Imported> imports_;
};

}  // namespace corvid::testkit
