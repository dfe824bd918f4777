// Fuzz inputs for the readers of directory archives and of their file
// lists, used by the libFuzzer targets and by the test that replays their
// seed corpora, so both exercise the same paths. Nothing may crash, hang,
// allocate without bound or write outside the extraction target.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/io.h"
#include "pbs/codec.h"
#include "pbs/crypt.h"
#include "pbs/filelist.h"
#include "pbs/pxar.h"
#include "pbs/restore_target.h"
#include "sys/files.h"

namespace corvid::testkit {

// Names in a folder besides "." and "..".
inline size_t FuzzCountEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The scratch folder of the archive fuzzer, made once per process; the
// caller may remove it when done.
inline const std::string& FuzzPxarScratch() {
  static const std::string scratch = [] {
    std::string tmpl = sys::TempDir() + "/corvid-fuzz-pxar-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return scratch;
}

// A pxar stream: listed, walked with a filter that takes nothing, and
// extracted into a scratch folder whose parent must hold nothing else.
inline void FuzzPxarArchive(std::string_view in) {
  {
    StringReader r{std::string(in)};
    auto l = pbs::ListPxarPaths(r);
    if (l) {
      for (const auto& e : *l) {
        auto names = pbs::SplitArchivePath(e.Path);
        if (!names || names->empty() || e.Size < 0) std::abort();
      }
    }
    // One entry at a time: the same entries.
    StringReader again{std::string(in)};
    size_t n = 0;
    auto walked = pbs::ListPxarPaths(again, [&](const pbs::PxarListed& e) -> Result<void> {
      if (l && (n >= l->size() || (*l)[n].Path != e.Path || (*l)[n].IsDir != e.IsDir || (*l)[n].Size != e.Size)) {
        std::abort();
      }
      ++n;
      return {};
    });
    if (l && (!walked || n != l->size())) std::abort();
  }
  const std::string& scratch = FuzzPxarScratch();
  {
    StringReader r{std::string(in)};
    (void)pbs::ExtractPxarInto(r, scratch + "/out", [](const std::string&) { return false; });
  }
  if (in.size() <= (1u << 20)) {
    StringReader r{std::string(in)};
    (void)pbs::ExtractPxarInto(r, scratch + "/out");
  }
  if (FuzzCountEntries(scratch) > 1) std::abort();
  (void)sys::RemoveAll(scratch + "/out");
}

// gzip of data at the default level.
inline std::string FuzzGzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// The key of the encrypted file-list seeds (32 bytes of 'F').
inline const pbs::CryptKeys& FuzzListKeys() {
  static const pbs::CryptKeys keys = *pbs::deriveKeys(std::string(32, 'F'));
  return keys;
}

// A file list. The first byte says what follows: 0 the stored blob, 1 its
// gzip payload, 2 the JSON document (the others are wrapped here, so the
// fuzzer reaches the JSON reader), 3 a stored blob read with the key of
// FuzzListKeys (encrypted lists).
inline void FuzzFileList(std::string_view in) {
  if (in.empty()) return;
  static pbs::ZstdDecoder decoder(1 << 20);
  const unsigned char which = static_cast<unsigned char>(in[0]) % 4;
  const std::string_view data = in.substr(1);
  std::string blob;
  switch (which) {
    case 0:
    case 3: blob = std::string(data); break;
    case 1: blob = pbs::encodeBlob(data); break;
    case 2: blob = pbs::encodeBlob(FuzzGzip(data)); break;
  }
  // A small limit keeps hostile inputs cheap; the checks are the same.
  auto list = pbs::DecodeFileList(blob, decoder, 4u << 20, which == 3 ? &FuzzListKeys() : nullptr);
  if (list && list->has_value()) {
    for (const auto& e : **list) {
      if (e.Off + e.Len < e.Off) std::abort();
    }
    // What was read writes out and reads back the same (entry by entry:
    // a list of repeated entries may pass the caps of a whole list).
    auto again = pbs::EncodeFileList(**list);
    if (!again) std::abort();
    std::vector<pbs::PxarEntry> back;
    pbs::FileListDecoder dec(
        [&](pbs::PxarEntry&& e) -> Result<void> {
          back.push_back(std::move(e));
          return {};
        },
        64u << 20);
    if (!dec.Write(*again)) std::abort();
    auto present = dec.Finish();
    if (!present) std::abort();
    // An empty list is written as null, which reads as no list.
    if ((**list).empty() ? *present : (!*present || back != **list)) std::abort();
  }
}

}  // namespace corvid::testkit
