// A real SMTP server for tests: aiosmtpd under Debian's python3, started on
// a free loopback port by testing/smtp/smtpd.py, which records the commands
// it read and every message's envelope and raw DATA. Needs CORVID_SOURCE_DIR.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/io.h"
#include "sys/linereader.h"
#include "sys/process.h"
#include "testing/tempdir.h"

namespace corvid::testkit {

class Aiosmtpd {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";
  static bool Available() {
    struct stat st;
    return ::stat(kPython, &st) == 0;
  }

  Aiosmtpd() = default;
  ~Aiosmtpd() {
    if (proc_) {
      proc_->Terminate();
      (void)proc_->Wait();
    }
  }
  Aiosmtpd(const Aiosmtpd&) = delete;
  Aiosmtpd& operator=(const Aiosmtpd&) = delete;

  Result<void> Start(std::vector<std::string> args = {}) {
    sys::Command cmd;
    cmd.path = kPython;
    cmd.args = {std::string(CORVID_SOURCE_DIR) + "/testing/smtp/smtpd.py", "--out", dir_.path()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.stdout_pipe = true;
    cmd.stderr_writer = &stderr_;
    CORVID_ASSIGN_OR_RETURN(proc_, sys::Process::Start(Context::Background(), std::move(cmd)));
    sys::LineReader out(&proc_->Stdout());
    auto line = out.ReadLine();
    if (!line || line->rfind("PORT ", 0) != 0) {
      return Unexpected(Error("smtpd.py did not start: " + stderr_.str()));
    }
    port_ = std::stoi(line->substr(5));
    return {};
  }

  int port() const { return port_; }
  // What the server wrote to its standard error.
  std::string log() const { return stderr_.str(); }

  // The SMTP commands the server read, a line each.
  std::vector<std::string> Transcript() const {
    std::ifstream f(dir_.Join("transcript.txt"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }

  // Every message received so far, in order.
  std::vector<nlohmann::json> Messages() const {
    std::vector<nlohmann::json> out;
    for (int i = 1;; ++i) {
      std::ifstream f(dir_.Join("message-" + std::to_string(i) + ".json"));
      if (!f) break;
      out.push_back(nlohmann::json::parse(f));
    }
    return out;
  }
  static std::string RawData(const nlohmann::json& msg) {
    auto raw = base::Base64Decode(msg.at("raw_data_b64").get<std::string>());
    return raw ? *raw : "<bad base64>";
  }

 private:
  TempDir dir_{"corvid-smtpd-"};
  StringWriter stderr_;
  std::unique_ptr<sys::Process> proc_;
  int port_ = 0;
};

}  // namespace corvid::testkit
