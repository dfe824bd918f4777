// Naming of backup-server disk images: labels, file names and the archive
// lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/pbsimages.h"

namespace corvid::engine::pbsjobs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(PBSImageNames, LabelsAndFileNames) {
  struct Case {
    std::string archive, label, file;
  };
  // Worked example for the dots: "drive-...img.fidx" loses the nine characters ".img.fidx", which
  // include the third dot, leaving "drive-.."; without the prefix that is "..", and both dots
  // become "_".
  const Case cases[] = {
      {"drive-c.img.fidx", "C", "c.vhd"},
      {"drive-d.img.fidx", "D", "d.vhd"},
      {"disk0.img.fidx", "Platte 0", "disk0.vhd"},
      {"disk12.img.fidx", "Platte 12", "disk12.vhd"},
      {"scsi1.img.fidx", "SCSI1", "scsi1.vhd"},
      {"drive-efi_Disk0.img.fidx", "EFI_DISK0", "efi_Disk0.vhd"},
      // Only a final suffix and a leading prefix go.
      {"drive-drive-x.img.fidx.img.fidx", "DRIVE-X.IMG.FIDX", "drive-x.img.fidx.vhd"},
      {"x-drive-c.img.fidx", "X-DRIVE-C", "x-drive-c.vhd"},
      // Names that would leave the target folder stay inside it.
      {"drive-...img.fidx", "__", "__.vhd"},
      {"drive-.img.fidx", "_", "_.vhd"},
      {"drive-a/b.img.fidx", "A_B", "a_b.vhd"},
      {"drive-../../b.img.fidx", ".._.._B", ".._.._b.vhd"},
      {"drive-a\\b.img.fidx", "A_B", "a_b.vhd"},
      {"drive-a\nb.img.fidx", "A_B", "a_b.vhd"},
      {"disk/1.img.fidx", "Platte _1", "disk_1.vhd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pbsDiskLabel(c.archive), c.label) << c.archive;
    EXPECT_EQ(pbsDiskFileName(c.archive), c.file) << c.archive;
  }
}

TEST(PBSImageNames, DiskArchivesOfOneSnapshotInListOrder) {
  // The first and last entries share the id host/pc/100, so their archives must come out joined.
  // "drive-x.img.fidx.blob" holds the suffix but does not end with it, and the time 100 under
  // "other" belongs to another group.
  const std::vector<pbs::Snapshot> snaps = {
      {"host", "pc", 100, 0, {"drive-d.img.fidx", "index.json.blob", "drive-c.img.fidx"}, ""},
      {"host", "pc", 200, 0, {"drive-e.img.fidx"}, ""},
      {"host", "other", 100, 0, {"drive-f.img.fidx"}, ""},
      {"host", "pc", 100, 0, {"docs.pxar.didx", "disk0.img.fidx", "drive-x.img.fidx.blob"}, ""},
  };
  EXPECT_THAT(pbsDiskArchives(snaps, "host/pc/100"),
              ElementsAre("drive-d.img.fidx", "drive-c.img.fidx", "disk0.img.fidx"));
  EXPECT_THAT(pbsDiskArchives(snaps, "host/pc/200"), ElementsAre("drive-e.img.fidx"));
  EXPECT_THAT(pbsDiskArchives(snaps, "host/pc/300"), IsEmpty());
  // An id is compared whole: "host/pc" is the beginning of three listed ids and still matches
  // none, just as the unlisted time 300 gives an empty list and no error.
  EXPECT_THAT(pbsDiskArchives(snaps, "host/pc"), IsEmpty());
}

}  // namespace
}  // namespace corvid::engine::pbsjobs
