// NTFS volumes for tests, made at test time by make-fixture.sh (mkntfs -T is
// reproducible), each kind once per test binary, and the ntfs-3g tools as
// oracles. Tests skip when a tool is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvid::testkit::ntfs {

// Empty when every named program is on PATH, else why not (for GTEST_SKIP).
std::string MissingTools(const std::vector<std::string>& programs);

// The image of the given kind (see make-fixture.sh), built on first use and
// kept below the build directory for the following test processes. Tests
// must not change it (damage a copy). The error text says why the volume
// cannot be had (a tool missing), for GTEST_SKIP.
Result<std::string> Volume(const std::string& kind);

// Runs a program with arguments and returns its standard output; a failing
// exit is an error carrying its standard error.
Result<std::string> Run(const std::vector<std::string>& argv);

// One line of `ntfsls -f -R -i -l -F`.
struct LsEntry {
  std::string Path;  // from the root, no leading "/"
  uint64_t Inode = 0;
  int64_t Size = 0;
  bool IsDir = false;
};
// Every entry of the volume as ntfsls lists it (also below "$" names, also
// every hard link; "." and ".." left out).
Result<std::vector<LsEntry>> NtfsLs(const std::string& image);

// Rewrites one MFT record in an image file: the update sequence is undone,
// edit changes the record, and the sequence is applied again, so the record
// stays valid unless edit means to break it.
Result<void> PatchRecord(const std::string& image, int64_t record_offset, size_t record_size,
                         const std::function<void(std::string&)>& edit);

// The same on an image held in memory.
void PatchRecordBytes(std::string& image, int64_t record_offset, size_t record_size,
                      const std::function<void(std::string&)>& edit);

// Little-endian field helpers for edits.
uint64_t GetLE(const std::string& b, size_t off, size_t width);
void PutLE(std::string& b, size_t off, size_t width, uint64_t v);

}  // namespace corvid::testkit::ntfs
