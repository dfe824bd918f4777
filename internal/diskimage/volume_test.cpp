// The raw image stream against ntfsclone and synthetic maps, volume and disk
// sources over image files, and the platform's openers.
#include "diskimage/volume.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "diskimage/platform.h"
#include "sys/files.h"
#include "sys/process.h"
#include "testing/matchers.h"
#include "testing/ntfs/ntfs_fixtures.h"
#include "testing/ntfs/platform_fakes.h"

namespace corvid::diskimage {
namespace {

namespace nt = testkit::ntfs;
using testkit::ErrorIs;
using testkit::ErrorMessageIs;
using testkit::IsOk;

// Declares var as the path of a fixture volume, or skips the test with the fixture's message when
// there is none. It expands to several statements and GTEST_SKIP returns from the function, so use
// it directly in a test body, not under an if without braces.
#define NEED_VOLUME(var, kind)                             \
  auto var##_r = nt::Volume(kind);                         \
  if (!var##_r) GTEST_SKIP() << var##_r.error().message(); \
  const std::string var = *var##_r

// Byte i of the source is Pattern(i); reads are counted, and a source may
// end early or fail past an offset.
char Pattern(int64_t i) { return static_cast<char>(i * 13 + i / 4096 + 1); }

class PatternSource : public ReaderAt {
 public:
  // With fill false, ReadAt reports its count but leaves the buffer as it was. That suits large
  // streams whose sizes are checked and whose content is not.
  explicit PatternSource(int64_t size, bool fill = true) : size_(size), fill_(fill) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    reads++;
    // Records the size asked for, before any cut at the end of the source, so a test can bound the
    // requests themselves.
    largest = std::max(largest, n);
    // A read that merely reaches past fail_from fails whole, even when its first bytes lie before
    // it.
    if (fail_from >= 0 && off + static_cast<int64_t>(n) > fail_from) return Unexpected(Error("read error"));
    if (off >= size_) return size_t{0};
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - off));
    if (fill_) {
      for (size_t i = 0; i < k; i++) buf[i] = Pattern(off + static_cast<int64_t>(i));
    }
    return k;
  }
  int reads = 0;
  size_t largest = 0;
  int64_t fail_from = -1;

 private:
  int64_t size_;
  bool fill_;
};

// Keeps the sizes of the writes, and the bytes unless told not to.
class Recorder : public Writer {
 public:
  explicit Recorder(bool keep = true) : keep_(keep) {}
  Result<void> Write(std::string_view d) override {
    // A refused write is not recorded: sizes, total and data describe accepted writes only.
    if (fail) return Unexpected(Error("write error"));
    sizes.push_back(static_cast<int64_t>(d.size()));
    total += static_cast<int64_t>(d.size());
    if (keep_) data.append(d);
    // Runs after the piece is recorded, so a hook that cancels the stream still leaves that piece
    // counted.
    if (after_write) after_write();
    return {};
  }
  std::vector<int64_t> sizes;
  int64_t total = 0;
  std::string data;
  bool fail = false;
  std::function<void()> after_write;

 private:
  bool keep_;
};

// A map of the given cluster states ("1" allocated, "0" free).
AllocationMap MapOf(int64_t bpc, const std::vector<std::pair<int64_t, bool>>& runs) {
  // Each pair is a number of clusters and their state, laid end to end: {3, true}, {5, false}
  // makes clusters 0 to 2 allocated and 3 to 7 free.
  std::vector<bool> bits;
  for (const auto& [n, live] : runs) bits.insert(bits.end(), static_cast<size_t>(n), live);
  std::string bitmap((bits.size() + 7) / 8, '\0');
  for (size_t c = 0; c < bits.size(); c++) {
    // Cluster c is bit c % 8 of byte c / 8, lowest bit first, so three allocated and five free
    // clusters give the byte 0x07.
    if (bits[c]) bitmap[c / 8] = static_cast<char>(bitmap[c / 8] | (1 << (c % 8)));
  }
  const int64_t n = static_cast<int64_t>(bits.size());
  return NewAllocationMap(bpc, n, n * bpc, bitmap);
}

// Works out the stream without runs or pieces: all zeros first, then the pattern over each live
// cluster. A mistake in how StreamImage splits its runs is therefore not repeated here.
std::string Expected(const AllocationMap& m, int64_t raw_size) {
  std::string out(static_cast<size_t>(m.VolumeSize), '\0');
  for (int64_t c = 0; c < m.ClusterCount; c++) {
    if (!m.Live(c)) continue;
    // The cluster's own end, the volume's end for a partial last cluster, and the source's end,
    // whichever comes first.
    const int64_t end = std::min({(c + 1) * m.BytesPerCluster, m.VolumeSize, raw_size});
    for (int64_t i = c * m.BytesPerCluster; i < end; i++) out[static_cast<size_t>(i)] = Pattern(i);
  }
  return out;
}

TEST(StreamImageTest, LiveAndFreeClustersNeverShareARun) {
  AllocationMap m = MapOf(4096, {{3, true}, {5, false}, {2048, true}});
  PatternSource raw(m.VolumeSize);
  Recorder w;
  ASSERT_THAT(StreamImage(Context::Background(), w, raw, m), IsOk());
  // 3 × 4096 = 12288 live bytes, 5 × 4096 = 20480 zeros, then 2048 × 4096 = 8388608 live bytes,
  // which is exactly one piece. A run that mixed states would merge two of these sizes.
  EXPECT_EQ(w.sizes, (std::vector<int64_t>{12288, 20480, 8388608}));
  EXPECT_EQ(raw.reads, 2);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(w.data == Expected(m, m.VolumeSize));
}

TEST(StreamImageTest, FreeAndExcludedClustersAreNeverRead) {
  AllocationMap m = MapOf(4096, {{100, false}, {300, true}, {50, false}});
  // Extents are byte offsets and lengths, not cluster numbers. This one covers exactly the 300
  // allocated clusters, so no live cluster is left and the source must not be touched.
  m.MarkExcluded({{100 * 4096, 300 * 4096}});
  PatternSource raw(m.VolumeSize);
  Recorder w;
  ASSERT_THAT(StreamImage(Context::Background(), w, raw, m), IsOk());
  EXPECT_EQ(raw.reads, 0);
  EXPECT_EQ(w.data, std::string(static_cast<size_t>(m.VolumeSize), '\0'));
}

TEST(StreamImageTest, ProgressAfterEvery256MiBAndAtTheEnd) {
  AllocationMap m = MapOf(4096, {{(1 << 30) / 4096, true}});
  // Neither side handles content here: the source leaves the buffer unfilled and the recorder
  // drops the bytes, so a 1 GiB stream needs no 1 GiB of memory.
  PatternSource raw(m.VolumeSize, false);
  Recorder w(false);
  std::vector<std::pair<int64_t, int64_t>> got;
  ASSERT_THAT(StreamImage(Context::Background(), w, raw, m, [&](int64_t d, int64_t t) { got.emplace_back(d, t); }),
              IsOk());
  const int64_t mib = 1 << 20;
  // Runs are 8 MiB, so a report is due after every 32 of them. The total appears twice: the last
  // run completes the fourth step, and the closing report follows regardless.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{256 * mib, 1024 * mib},
                                                           {512 * mib, 1024 * mib},
                                                           {768 * mib, 1024 * mib},
                                                           {1024 * mib, 1024 * mib},
                                                           {1024 * mib, 1024 * mib}}));
  EXPECT_EQ(w.total, 1 << 30);
  for (int64_t s : w.sizes) EXPECT_EQ(s, 8 * mib);
}

TEST(StreamImageTest, ACancelledContextStopsBeforeTheNextRun) {
  // 4096 clusters of 4096 bytes are 16 MiB, or two runs, so there is a second run for the
  // cancellation to prevent.
  AllocationMap m = MapOf(4096, {{4096, true}});
  PatternSource raw(m.VolumeSize, false);
  CancellableContext cc = WithCancel(Context::Background());
  Recorder w(false);
  w.after_write = [&]() { cc.cancel(); };
  EXPECT_THAT(StreamImage(cc.ctx, w, raw, m), ErrorIs(ErrCancelled));
  // The context is checked at the start of each run. The first run is written in full, and the
  // second ends the stream before it reads anything.
  EXPECT_EQ(w.sizes, (std::vector<int64_t>{8 << 20}));
}

TEST(StreamImageTest, OddGeometries) {
  struct Case {
    std::string name;
    AllocationMap map;
    int64_t raw_size;
  };
  std::vector<Case> cases;
  // Clusters larger than the buffer are read in pieces.
  cases.push_back({"9 MiB clusters", MapOf(9 << 20, {{1, false}, {1, true}}), 2 * (9 << 20)});
  // A cluster size that does not divide the buffer: runs pass it.
  cases.push_back({"3 MiB clusters", MapOf(3 << 20, {{3, true}, {1, false}, {1, true}}), 5 * (3 << 20)});
  // A partition or device a little larger than the volume.
  cases.push_back({"longer source", MapOf(4096, {{3000, true}}), 3000 * 4096 + 4096});
  {
    // A volume size that ends inside the last cluster (a disk's last bytes).
    AllocationMap m = MapOf(4096, {{10, true}, {10, false}, {7, true}});
    // 27 clusters hold 110592 bytes, so the volume now ends at 109592 with 3096 bytes in its last
    // cluster. ClusterCount stays 27, and the stream has to cut the last run itself.
    m.VolumeSize -= 1000;
    cases.push_back({"partial last cluster", m, m.VolumeSize});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatternSource raw(c.raw_size);
    Recorder w;
    ASSERT_THAT(StreamImage(Context::Background(), w, raw, c.map), IsOk());
    EXPECT_EQ(w.total, c.map.VolumeSize);
    EXPECT_TRUE(w.data == Expected(c.map, c.raw_size));
    // A single 9 MiB cluster and a run of three 3 MiB clusters both come to 9 MiB. Each is read as
    // 8 MiB and then 1 MiB, so the buffer never grows past one piece.
    EXPECT_LE(raw.largest, static_cast<size_t>(kStreamPiece));
  }
}

TEST(StreamImageTest, ASourceThatEndsBeforeALiveClusterEndsIt) {
  // 3000 live clusters (over 11 MiB), then 100 free ones.
  AllocationMap m = MapOf(4096, {{3000, true}, {100, false}});
  // Free clusters past the source's end are zeros as always.
  {
    // The source ends exactly where the live clusters do, at byte 12288000, so the 100 free
    // clusters have nothing behind them.
    PatternSource raw(3000 * 4096);
    Recorder w;
    ASSERT_THAT(StreamImage(Context::Background(), w, raw, m), IsOk());
    EXPECT_TRUE(w.data == Expected(m, 3000 * 4096));
  }
  // Live ones are lost data: the stream fails where the source ends, after
  // the first run of 8 MiB, which was whole.
  PatternSource raw(10 << 20);
  Recorder w(false);
  auto ok = StreamImage(Context::Background(), w, raw, m);
  // The second run starts at 8 MiB and asks for the remaining 3899392 live bytes, but gets only 2
  // MiB. The message names the first byte that is not there: 8388608 + 2097152 = 10485760.
  EXPECT_THAT(ok, ErrorMessageIs("the image ends inside the volume (nothing at byte 10485760)"));
  EXPECT_THAT(ok, ErrorIs(ErrTruncatedVolume));
  // The 2 MiB that did arrive are not written, because the count is checked before the write.
  EXPECT_EQ(w.total, 8 << 20);
}

TEST(StreamImageTest, ReadAndWriteErrorsEndIt) {
  AllocationMap m = MapOf(4096, {{5000, true}});
  PatternSource raw(m.VolumeSize);
  raw.fail_from = 10 << 20;
  Recorder w(false);
  EXPECT_THAT(StreamImage(Context::Background(), w, raw, m), ErrorMessageIs("read error"));
  // The second read covers 8 to 16 MiB and so crosses the failure point at 10 MiB. Only the first
  // run has reached the writer by then.
  EXPECT_EQ(w.total, 8 << 20);

  PatternSource ok(m.VolumeSize);
  Recorder bad;
  bad.fail = true;
  // The source is sound here, so the error can only come from the writer, and it must come back
  // unchanged.
  EXPECT_THAT(StreamImage(Context::Background(), bad, ok, m), ErrorMessageIs("write error"));
}

TEST(StreamImageTest, AnAaVolumeStreamsAsNtfscloneWritesIt) {
  if (auto m = nt::MissingTools({"ntfsclone"}); !m.empty()) GTEST_SKIP() << m;
  NEED_VOLUME(image, "aa");
  auto src = OpenVolumeFile(image);
  ASSERT_THAT(src, IsOk());
  Recorder w;
  std::vector<std::pair<int64_t, int64_t>> progress;
  ASSERT_THAT(src->StreamImage(Context::Background(), w, [&](int64_t d, int64_t t) { progress.emplace_back(d, t); }),
              IsOk());
  // Only the closing report is expected, which holds as long as the fixture's volume is smaller
  // than the 256 MiB progress step.
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{src->VolumeSize(), src->VolumeSize()}}));

  auto dir = sys::MkdirTemp("", "corvid-stream-");
  ASSERT_THAT(dir, IsOk());
  const std::string clone = *dir + "/clone.img";
  ASSERT_THAT(nt::Run({"ntfsclone", "-f", "--overwrite", clone, image}), IsOk());
  auto want = sys::ReadFile(clone);
  ASSERT_THAT(want, IsOk());
  EXPECT_THAT(sys::RemoveAll(*dir), IsOk());
  // ntfsclone also copies the sectors after the last whole cluster (the
  // backup boot sector), which lie outside the volume's clusters.
  ASSERT_EQ(w.data.size(), static_cast<size_t>(src->VolumeSize()));
  ASSERT_GE(want->size(), w.data.size());
  // Limits what may be left over to one cluster, so a stream that stopped much too early cannot
  // pass as a mere difference in the tail.
  EXPECT_LE(want->size() - w.data.size(), static_cast<size_t>(src->Alloc()->BytesPerCluster));
  EXPECT_TRUE(w.data == want->substr(0, w.data.size())) << "the stream differs from ntfsclone's image";
}

// Reads a pipe to its end on a thread of its own.
class PipeDrain {
 public:
  PipeDrain() {
    int fds[2];
    // Close-on-exec keeps a program started meanwhile from inheriting the write end. A copy held
    // there would keep the pipe open and the reader waiting.
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    read_ = sys::File(fds[0], "pipe");
    write_ = sys::File(fds[1], "pipe");
    // Started last, once both ends are in place, since it reads at once. A pipe holds a limited
    // amount, so without a reader a stream larger than that would block forever.
    thread_ = std::thread([this] {
      char buf[1 << 16];
      for (;;) {
        auto n = read_.Read(buf, sizeof buf);
        // Zero means that the write end is closed and the pipe is empty. A read error ends the
        // loop as well, so the join cannot wait on it.
        if (!n || *n == 0) break;
        data_.append(buf, *n);
      }
    });
  }
  // Closes before joining: the thread leaves its loop at the end of the pipe, so a join with the
  // write end still open would hang. After Finish the thread is no longer joinable and the join is
  // skipped.
  ~PipeDrain() {
    (void)write_.Close();
    if (thread_.joinable()) thread_.join();
  }
  sys::File& writer() { return write_; }
  // Closes the write end and returns all that was read.
  std::string Finish() {
    EXPECT_THAT(write_.Close(), IsOk());
    // The thread appends to data_ without a lock, so data_ may be read only after this join.
    thread_.join();
    return data_;
  }

 private:
  sys::File read_, write_;
  std::string data_;
  std::thread thread_;
};

// The stream of an image file into a pipe (where the file's live runs move
// with splice) and into a file is the image with every cluster that is not
// live zeroed; an image cut inside a live run fails there, after the same
// bytes as a stream through an ordinary writer.
TEST(StreamImageTest, IntoAPipeAndIntoAFile) {
  NEED_VOLUME(small, "small");
  auto dir = sys::MkdirTemp("", "corvid-stream-");
  ASSERT_THAT(dir, IsOk());
  auto raw = sys::ReadFile(small);
  ASSERT_THAT(raw, IsOk());
  auto src = OpenVolumeFile(small);
  ASSERT_THAT(src, IsOk());
  const AllocationMap m = *src->Alloc();
  ASSERT_THAT(src->Close(), IsOk());
  // The image with garbage in its free clusters, which must stream as zeros.
  std::string want = raw->substr(0, static_cast<size_t>(m.VolumeSize));
  // Ends up as the highest live cluster, the place where the second image is cut.
  int64_t last_live = -1;
  int64_t free = 0;
  for (int64_t c = 0; c < m.ClusterCount; c++) {
    if (m.Live(c)) {
      last_live = c;
      continue;
    }
    const int64_t from = c * m.BytesPerCluster;
    // The last cluster may pass the volume's end. The fill stops at that end, because want holds
    // no bytes beyond it.
    const int64_t len = std::min(m.BytesPerCluster, m.VolumeSize - from);
    if (len <= 0) continue;
    // The same range gets garbage in the image and zeros in the expected stream, so a free cluster
    // that is copied instead of zeroed shows up as 0xAA bytes.
    std::fill_n(raw->begin() + from, len, '\xAA');
    std::fill_n(want.begin() + from, len, '\0');
    free++;
  }
  // Without a free cluster the garbage would test nothing.
  ASSERT_GT(free, 0);
  ASSERT_GT(last_live, 0);
  const std::string image = *dir + "/garbage.img";
  ASSERT_THAT(sys::WriteFile(image, *raw), IsOk());
  // A copy that is cut in the middle of the last live cluster once opened
  // (the open itself checks the volume's end).
  const std::string cut = *dir + "/cut.img";
  // Keeps 1000 bytes of the last live cluster, so the data ends inside a cluster and not on a
  // boundary.
  const off_t cut_size = static_cast<off_t>(last_live * m.BytesPerCluster + 1000);

  enum class Out { kPipe, kFile };
  for (const std::string& path : {image, cut}) {
    for (Out out : {Out::kPipe, Out::kFile}) {
      SCOPED_TRACE(Sprintf("%s into a %s", path == cut ? "cut image" : "image", out == Out::kPipe ? "pipe" : "file"));
      if (path == cut) {
        // Written anew for each output, since the previous pass truncated it and a truncated image
        // would not open.
        ASSERT_THAT(sys::WriteFile(cut, *raw), IsOk());
      }
      auto s = OpenVolumeFile(path);
      ASSERT_THAT(s, IsOk());
      if (path == cut) {
        // StreamImage measures the file when it starts, which is after this cut. The splice route
        // therefore declines the run that reaches past the new end, and the ordinary read that
        // follows reports the loss.
        ASSERT_EQ(::truncate(cut.c_str(), cut_size), 0);
      }
      Result<void> ok;
      std::string got;
      if (out == Out::kPipe) {
        PipeDrain drain;
        ok = s->StreamImage(Context::Background(), drain.writer());
        // Closes the write end first, so got is complete whether the stream succeeded or failed.
        got = drain.Finish();
      } else {
        const std::string file = *dir + "/stream.img";
        auto f = sys::File::Create(file, 0600);
        ASSERT_THAT(f, IsOk());
        // A regular file is a sys::File too but not a FIFO, so no splice route is set up and the
        // runs go through Write.
        ok = s->StreamImage(Context::Background(), *f);
        ASSERT_THAT(f->Close(), IsOk());
        auto bytes = sys::ReadFile(file);
        ASSERT_THAT(bytes, IsOk());
        got = std::move(*bytes);
      }
      if (path == image) {
        ASSERT_THAT(ok, IsOk());
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the stream differs from the image's live clusters";
        continue;
      }
      // The reference for the failure: a Recorder is no sys::File, so this stream takes plain
      // reads and writes throughout.
      Recorder plain;
      auto plain_ok = s->StreamImage(Context::Background(), plain);
      ASSERT_FALSE(plain_ok);
      ASSERT_FALSE(ok);
      EXPECT_THAT(ok, ErrorIs(ErrTruncatedVolume));
      EXPECT_EQ(ok.error().message(), plain_ok.error().message());
      // The read that comes up short is not written, not even its 1000 good bytes, so both outputs
      // must stop at the same place.
      EXPECT_EQ(got.size(), plain.data.size());
      EXPECT_TRUE(got == plain.data) << "the bytes before the failure differ";
    }
  }
  EXPECT_THAT(sys::RemoveAll(*dir), IsOk());
}

// ---- volume sources ----

int OpenDescriptors() {
  // Counts the entries that do not start with a dot. The descriptor that opendir itself holds is
  // among them, so a result is meaningful only against another result of this function.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(VolumeSourceTest, OpenFailuresLeaveNothingOpen) {
  auto dir = sys::MkdirTemp("", "corvid-volsrc-");
  ASSERT_THAT(dir, IsOk());
  const std::string junk = *dir + "/junk.img";
  std::string bytes(1 << 16, '\0');
  // Puts another file system's name where the boot sector holds its OEM id, eight characters
  // padded with spaces. The open gets as far as reading the file, then has to close it again.
  bytes.replace(3, 8, "EXFAT   ");
  ASSERT_THAT(sys::WriteFile(junk, bytes), IsOk());
  const int before = OpenDescriptors();
  auto src = OpenVolumeFile(junk);
  EXPECT_THAT(src, ErrorMessageIs("not an NTFS volume (OEM id \"EXFAT   \")"));
  EXPECT_EQ(OpenDescriptors(), before);
  // Here the open of the file itself fails, before there is a source or a closer.
  EXPECT_THAT(OpenVolumeFile(*dir + "/missing.img"), ErrorIs(ErrNotExist));
  EXPECT_THAT(sys::RemoveAll(*dir), IsOk());
}

TEST(VolumeSourceTest, OperationsOverAnImageFile) {
  NEED_VOLUME(image, "small");
  const int before = OpenDescriptors();
  auto src = OpenVolumeFile(image);
  ASSERT_THAT(src, IsOk());
  const AllocationMap& m = *src->Alloc();
  EXPECT_EQ(src->VolumeSize(), m.VolumeSize);
  EXPECT_EQ(src->UsedBytes(), m.AllocatedClusters() * m.BytesPerCluster);
  EXPECT_GT(src->UsedBytes(), 0);
  EXPECT_LT(src->UsedBytes(), src->VolumeSize());

  auto list = src->Reader.List();
  ASSERT_THAT(list, IsOk());
  std::map<std::string, FileEntry> by_path;
  for (const auto& e : *list) by_path[e.Path] = e;
  auto data = src->Reader.FileData(by_path.at("copied.txt").Ref);
  ASSERT_THAT(data, IsOk());
  EXPECT_EQ(src->FileExtents(by_path.at("copied.txt").Ref), data->Extents);
  // Keeps the comparison above from passing with two empty lists.
  EXPECT_FALSE(data->Extents.empty());
  EXPECT_TRUE(src->FileExtents(by_path.at("Dir/small.txt").Ref).empty());  // resident
  // There is no such record. FileExtents turns the reader's error into an empty list instead of
  // passing it on.
  EXPECT_TRUE(src->FileExtents(uint64_t{1} << 40).empty());
  EXPECT_EQ(src->MFTExtents(), src->Reader.MFTExtents());
  EXPECT_EQ(src->IndexExtents(5), src->Reader.IndexExtents(5));

  auto listing = src->ListingExcluding("C:", {"Dir/Sub"});
  ASSERT_THAT(listing, IsOk());
  auto direct = BuildListingExcluding(src->Reader, "C:", {"Dir/Sub"});
  ASSERT_THAT(direct, IsOk());
  EXPECT_EQ(*listing, *direct);

  // No patterns: nothing marked, the MFT not read.
  ASSERT_THAT(src->ApplyExcludes({}), IsOk());
  EXPECT_TRUE(src->Alloc()->ExcludedBitmap().empty());

  auto img = src->ImageReader();
  std::string buf(4096, '\0');
  EXPECT_THAT(img->ReadAt(buf.data(), buf.size(), 0), IsOk());
  EXPECT_EQ(buf.substr(3, 8), "NTFS    ");

  EXPECT_THAT(src->Close(), IsOk());
  EXPECT_THAT(src->Close(), IsOk());  // a second close does nothing
  // src and img both still exist at this point, so it is Close that released the descriptor, not a
  // destructor.
  EXPECT_EQ(OpenDescriptors(), before);
  // The image reader shares the raw source and outlives the close as an object, but its reads now
  // fail with an error.
  EXPECT_THAT(img->ReadAt(buf.data(), buf.size(), 0), ErrorIs(sys::ErrFileClosed));
}

TEST(VolumeSourceTest, ExcludedFilesStreamAsZeros) {
  NEED_VOLUME(image, "aa");
  auto src = OpenVolumeFile(image);
  ASSERT_THAT(src, IsOk());
  auto img = src->ImageReader();  // taken before: it shares the map
  // The pattern differs from the listed path "Skip/secret.bin" in case and in its leading
  // backslash, and still has to match the folder and what is in it.
  ASSERT_THAT(src->ApplyExcludes({"\\SKIP"}), IsOk());
  auto list = src->Reader.List();
  ASSERT_THAT(list, IsOk());
  std::vector<Extent> secret;
  for (const auto& e : *list) {
    if (e.Path == "Skip/secret.bin") secret = src->FileExtents(e.Ref);
  }
  // With no extents the loop below would check nothing and pass.
  ASSERT_FALSE(secret.empty());
  Recorder w;
  ASSERT_THAT(src->StreamImage(Context::Background(), w), IsOk());
  std::string raw(static_cast<size_t>(src->VolumeSize()), '\0');
  // Excluding marks the map and leaves the source alone, so the raw bytes still show what the file
  // held.
  ASSERT_THAT(src->Raw()->ReadAt(raw.data(), raw.size(), 0), IsOk());
  for (const Extent& x : secret) {
    EXPECT_EQ(w.data.substr(static_cast<size_t>(x.Off), static_cast<size_t>(x.Len)),
              std::string(static_cast<size_t>(x.Len), '\0'));
    // Shows that the zeros in the stream come from the exclusion and not from a file that was zero
    // anyway.
    EXPECT_NE(raw.substr(static_cast<size_t>(x.Off), static_cast<size_t>(x.Len)),
              std::string(static_cast<size_t>(x.Len), '\0'));
    // Starts out as 'x', so the zeros found afterwards must have been put there by the read.
    std::string through(static_cast<size_t>(x.Len), 'x');
    ASSERT_THAT(img->ReadAt(through.data(), through.size(), x.Off), IsOk());
    EXPECT_EQ(through, std::string(static_cast<size_t>(x.Len), '\0'));
  }
  // The rest of Keep/ is still there.
  for (const auto& e : *list) {
    if (e.Path != "Keep/a.bin") continue;
    for (const Extent& x : src->FileExtents(e.Ref)) {
      EXPECT_EQ(w.data.substr(static_cast<size_t>(x.Off), static_cast<size_t>(x.Len)),
                raw.substr(static_cast<size_t>(x.Off), static_cast<size_t>(x.Len)));
    }
  }
}

// ---- disk sources ----

TEST(DiskSourceTest, AWholeDiskStreamsWithTheFreeSpaceOfItsNTFSPartitionsAsZeros) {
  if (!sys::LookPath("sgdisk")) GTEST_SKIP() << "sgdisk not installed (package gdisk)";
  NEED_VOLUME(image, "disk");
  std::vector<std::string> debug;
  SetDiskDebug([&](const std::string& m) { debug.push_back(m); });
  auto disk = OpenDiskFile(image, 512);
  // The hook is shared by the whole process and captures debug by reference. It is removed right
  // after the open, so nothing can call it once this test's vector is gone.
  SetDiskDebug(nullptr);
  ASSERT_THAT(disk, IsOk());
  EXPECT_EQ(disk->Partitions.size(), 4u);
  EXPECT_EQ(disk->SectorSize, 512);
  EXPECT_EQ(disk->DiskSize, 40 << 20);
  EXPECT_EQ(disk->VolumeSize(), 40 << 20);
  EXPECT_LT(disk->UsedBytes(), disk->DiskSize);
  EXPECT_GT(disk->UsedBytes(), 4 << 20);
  // Each NTFS partition yields one message, whether it is mapped or copied whole. The other two of
  // the four partitions are passed over silently.
  ASSERT_EQ(debug.size(), 2u) << base::Join(debug, "\n");
  EXPECT_TRUE(debug[0].starts_with("partition 2: NTFS, ")) << debug[0];

  Recorder w;
  ASSERT_THAT(disk->StreamImage(Context::Background(), w), IsOk());
  auto raw = sys::ReadFile(image);
  ASSERT_THAT(raw, IsOk());
  ASSERT_EQ(w.data.size(), raw->size());
  // Outside the two NTFS partitions every byte is kept.
  const int64_t data_start = disk->Partitions[2].StartBytes(512);
  EXPECT_TRUE(w.data.compare(0, static_cast<size_t>(data_start), *raw, 0, static_cast<size_t>(data_start)) == 0);
  // The streamed disk still holds both volumes with their files.
  auto vols = WholeDiskNTFSVolumes(std::make_shared<BytesReaderAt>(w.data), 512);
  ASSERT_THAT(vols, IsOk());
  ASSERT_EQ(vols->size(), 2u);
  auto want_vols = WholeDiskNTFSVolumes(std::make_shared<BytesReaderAt>(*raw), 512);
  ASSERT_THAT(want_vols, IsOk());
  for (size_t i = 0; i < 2; i++) {
    auto list = (*vols)[i].Reader.List();
    ASSERT_THAT(list, IsOk());
    ASSERT_EQ(list->size(), 1u);
    StringWriter got, want;
    ASSERT_THAT((*vols)[i].Reader.ExtractFile(list->at(0).Ref, got), IsOk());
    // The reference comes from the streamed disk and is used on the original as well, which works
    // only if the stream kept the volume's file records in place.
    ASSERT_THAT((*want_vols)[i].Reader.ExtractFile(list->at(0).Ref, want), IsOk());
    EXPECT_TRUE(got.str() == want.str());
  }
  EXPECT_THAT(disk->Close(), IsOk());
  EXPECT_THAT(disk->Close(), IsOk());
}

TEST(DiskSourceTest, ADiskWithoutPartitionTableIsCopiedWhole) {
  std::string bytes(static_cast<size_t>((1 << 20) + 1000), '\0');
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = Pattern(static_cast<int64_t>(i));
  // A sector hint of 0 names no sector size, and the null closer leaves Close with nothing to run.
  auto disk = NewDiskSource(std::make_shared<BytesReaderAt>(bytes), static_cast<int64_t>(bytes.size()), 0, nullptr);
  ASSERT_THAT(disk, IsOk());
  EXPECT_TRUE(disk->Partitions.empty());
  // 1 MiB + 1000 bytes take 257 clusters, the last one partial. Used bytes count whole clusters,
  // 257 × 4096 = 1052672, and so exceed the disk's 1049576 bytes.
  EXPECT_EQ(disk->UsedBytes(), disk->Alloc()->ClusterCount * kDiskCluster);
  Recorder w;
  ASSERT_THAT(disk->StreamImage(Context::Background(), w), IsOk());
  EXPECT_TRUE(w.data == bytes);
  std::string tail(2000, 'x');
  // Starts 1000 bytes before the disk's end and asks for 2000, so the read must come back short
  // instead of padding the last cluster.
  auto got = disk->ImageReader()->ReadAt(tail.data(), tail.size(), static_cast<int64_t>(bytes.size()) - 1000);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, 1000u);
  EXPECT_EQ(tail.substr(0, 1000), bytes.substr(bytes.size() - 1000));

  int closed = 0;
  // A size of 0 is refused before anything is read. No source exists then to close later, so the
  // closer must run during the call.
  auto empty = NewDiskSource(std::make_shared<BytesReaderAt>(""), 0, 512, [&]() -> Result<void> {
    closed++;
    return {};
  });
  EXPECT_FALSE(empty.has_value());
  EXPECT_EQ(closed, 1);
}

// ---- platform openers ----

TEST(PlatformTest, TheOpenersOfThisBuildAnswerWithTheirMessages) {
  // Spelled out here instead of taken from the Error constants, so a change to either text makes
  // this test fail.
  const std::string volume_text = "disk-image backup is only supported on Windows (current OS: linux)";
  const std::string disk_text = "Ganze-Platte-Sicherung wird nur unter Windows unterstützt";
  EXPECT_THAT(OpenVolumeVSS("C:"), ErrorMessageIs(volume_text));
  EXPECT_THAT(OpenVolumeVSS("C:"), ErrorIs(ErrVolumeBackupUnsupported));
  int called = 0;
  auto cap = CaptureVolume(Context::Background(), "C:", "/nonexistent/dir/out.img",
                           [&](int64_t, int64_t) { called++; });
  EXPECT_THAT(cap, ErrorMessageIs(volume_text));
  EXPECT_EQ(called, 0);
  // The opener fails before it does any work, so no output may appear and no progress may be
  // reported.
  EXPECT_FALSE(sys::PathExists("/nonexistent/dir/out.img"));
  EXPECT_THAT(OpenPhysicalDisk(0), ErrorMessageIs(disk_text));
  EXPECT_THAT(OpenPhysicalDiskVSS(1, {2, 3}), ErrorMessageIs(disk_text));
  EXPECT_THAT(OpenPhysicalDiskVSS(1, {}), ErrorIs(ErrWholeDiskUnsupported));
  EXPECT_NE(volume_text.find(std::string(kBuildOS)), std::string::npos);
}

TEST(PlatformTest, ImageFilesCanStandInForLiveVolumes) {
  NEED_VOLUME(image, "small");
  nt::ImageVolumes live({{"C:", image}}, {{0, image}});
  // The calls go through the interface, as they do in code that is handed a LiveVolumes.
  LiveVolumes& volumes = live;
  auto src = volumes.OpenVolumeVSS("C:");
  ASSERT_THAT(src, IsOk());
  EXPECT_THAT(volumes.OpenVolumeVSS("D:"), ErrorIs(ErrNotExist));

  auto dir = sys::MkdirTemp("", "corvid-capture-");
  ASSERT_THAT(dir, IsOk());
  const std::string out = *dir + "/c.img";
  int64_t last_done = -1;
  auto sum = volumes.CaptureVolume(Context::Background(), "C:", out, [&](int64_t d, int64_t) { last_done = d; });
  ASSERT_THAT(sum, IsOk());
  EXPECT_EQ(sum->Volume, "C:");
  EXPECT_EQ(sum->VolumeSize, src->VolumeSize());
  EXPECT_EQ(sum->ClusterSize, 4096);
  EXPECT_EQ(sum->UsedBytes, src->UsedBytes());
  // The closing report of a stream passes the total as bytes done, so the last value seen equals
  // the volume's size.
  EXPECT_EQ(last_done, src->VolumeSize());
  Recorder w;
  ASSERT_THAT(src->StreamImage(Context::Background(), w), IsOk());
  auto captured = sys::ReadFile(out);
  ASSERT_THAT(captured, IsOk());
  // Streaming the opened source a second time must give the captured file byte for byte.
  EXPECT_TRUE(*captured == w.data);
  EXPECT_THAT(sys::RemoveAll(*dir), IsOk());

  EXPECT_THAT(volumes.OpenPhysicalDiskVSS(0, {1}), IsOk());
  // The failed open of "D:" is listed too, so calls are recorded whatever their outcome. Streaming
  // from src adds no entry, because it does not go through LiveVolumes.
  EXPECT_EQ(live.Calls(), (std::vector<std::string>{"OpenVolumeVSS C:", "OpenVolumeVSS D:",
                                                    "CaptureVolume C: " + out, "OpenPhysicalDiskVSS 0 [1]"}));
}

}  // namespace
}  // namespace corvid::diskimage
