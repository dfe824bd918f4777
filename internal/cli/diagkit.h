// What the diagnostic commands share between their files: console output,
// the platform services (the environment's, else the platform's), the
// word rules the table cannot express, and the local chunk-store commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "cli/cli.h"
#include "diskimage/platform.h"
#include "sys/files.h"
#include "sys/imageoutput.h"
#include "usn/usn.h"

namespace corvid::cli::diag {

// Writes the formatted text to w (a console stream). A failed write is not
// the command's own failure: the console's rule for its output decides
// the end (see Main).
template <class... A>
void Print(Writer& w, std::string_view fmt, const A&... args) {
  (void)w.Write(Sprintf(fmt, args...));
}
// The same on standard output.
template <class... A>
void Out(Env& env, std::string_view fmt, const A&... args) {
  Print(env.con.out, fmt, args...);
}

diskimage::LiveVolumes& Volumes(Env& env);

// Where a command that writes an image to path says what it does:
// standard error when path is the tool's own standard output (the image
// goes there alone, for `… /dev/stdout | ssh host dd of=…`), else standard
// output.
Writer& MessagesBeside(Env& env, const std::string& path);
// Refuses, before anything is opened, a path that names one of the
// standard descriptors that were closed when the program started
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1 with standard output closed):
// "<path>: standard output is closed".
Result<void> RefuseClosedStandardStream(Env& env, const std::string& path);
// The output of an image of size bytes, as the operator named it
// (sys::ImageOutput: a link followed, a file replaced only once the image
// is whole, a device, a pipe or a FIFO written as it comes). A block device
// too small for the image, or a file system without room for it, is
// refused before anything is written; a file that can only be written in
// place is announced on say, and so is a wait for a FIFO's reader. Waiting
// for a reader ends with the command's context. A standard descriptor
// closed at the start is refused (RefuseClosedStandardStream). Open it
// only after the source has been checked.
Result<sys::ImageOutput> OpenImageOutput(Env& env, Writer& say, const std::string& path, int64_t size);
usn::Journal& Journal(Env& env);

// imgcbt VOLUME STOREDIR and imgcbt-restore STOREDIR SNAPSHOT OUT.
Result<void> ImgCBT(Env& env, const Words& words);
Result<void> ImgCBTRestore(Env& env, const Words& words);

// The environment variable holding the key text of the local chunk store.
inline constexpr const char* kImgCBTKeyVar = "CORVID_IMGCBT_KEY";

}  // namespace corvid::cli::diag
