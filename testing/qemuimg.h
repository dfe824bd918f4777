// qemu-img as the reading peer of VHD files. qemu takes the disk size of a
// VHD from its geometry for creators it does not know, so the VHD is opened
// with force_size_calc=current_size: the size the footer records.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "sys/process.h"

namespace corvid::testkit {

// "" when qemu-img is installed, else why a test skips.
inline std::string MissingQemuImg() {
  return sys::LookPath("qemu-img") ? "" : "qemu-img not installed (Debian qemu-utils)";
}

inline std::string QemuVHDOpts(const std::string& vhd) {
  return "driver=vpc,force_size_calc=current_size,file.filename=" + vhd;
}

// qemu-img's output and exit status.
inline Result<sys::Output> RunQemuImg(std::vector<std::string> args) {
  CORVID_ASSIGN_OR_RETURN(sys::Command cmd, sys::ToolCommand("qemu-img", std::move(args)));
  return sys::RunCapture(Context::Background(), std::move(cmd));
}

// Whether qemu-img compare finds the raw image and the VHD identical;
// otherwise its output as the error.
inline Result<void> QemuSameImage(const std::string& raw, const std::string& vhd) {
  CORVID_ASSIGN_OR_RETURN(sys::Output out, RunQemuImg({"compare", "--image-opts", "driver=raw,file.filename=" + raw,
                                                       QemuVHDOpts(vhd)}));
  if (out.status.code != 0 || out.out.find("Images are identical") == std::string::npos) {
    return Unexpected(Errorf("qemu-img compare: status %d: %s%s", out.status.code, out.out, out.err));
  }
  return {};
}

// The virtual size qemu-img reads from the VHD, and its format name.
struct QemuInfo {
  int64_t virtual_size = 0;
  std::string format;
};
inline Result<QemuInfo> QemuVHDInfo(const std::string& vhd) {
  CORVID_ASSIGN_OR_RETURN(sys::Output out,
                          RunQemuImg({"info", "--output=json", "--image-opts", QemuVHDOpts(vhd)}));
  if (out.status.code != 0) return Unexpected(Errorf("qemu-img info: %s", out.err));
  QemuInfo info;
  // Two flat keys of qemu-img's own JSON, read without a parser.
  const auto field = [&out](const std::string& key) -> std::string {
    const size_t k = out.out.find("\"" + key + "\": ");
    if (k == std::string::npos) return "";
    const size_t v = k + key.size() + 4;
    return out.out.substr(v, out.out.find_first_of(",\n}", v) - v);
  };
  info.virtual_size = std::strtoll(field("virtual-size").c_str(), nullptr, 10);
  info.format = field("format");
  if (info.format.size() >= 2) info.format = info.format.substr(1, info.format.size() - 2);
  return info;
}

}  // namespace corvid::testkit
