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
#include "usn/usn.h"

namespace corvid::cli::diag {

// Writes the formatted text to standard output; write errors of the console
// are not the command's failure.
template <class... A>
void Out(Env& env, std::string_view fmt, const A&... args) {
  (void)env.con.out.Write(Sprintf(fmt, args...));
}

diskimage::LiveVolumes& Volumes(Env& env);
usn::Journal& Journal(Env& env);

// imgcbt VOLUME STOREDIR and imgcbt-restore STOREDIR SNAPSHOT OUT.
Result<void> ImgCBT(Env& env, const Words& words);
Result<void> ImgCBTRestore(Env& env, const Words& words);

// The environment variable holding the key text of the local chunk store.
inline constexpr const char* kImgCBTKeyVar = "CORVID_IMGCBT_KEY";

}  // namespace corvid::cli::diag
