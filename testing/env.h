// Sets (or unsets) an environment variable for one scope and restores the
// previous state afterwards. Tests only: the environment is process-wide.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace corvid::testkit {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Unsets the proxy variables that libcurl reads for one scope, so that the
// machine's proxy settings cannot route a test's loopback requests
// elsewhere. libcurl ignores an upper-case HTTP_PROXY.
class ScopedNoProxy {
 private:
  ScopedEnv vars_[7] = {{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                        {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
                        {"NO_PROXY", std::nullopt}};
};

}  // namespace corvid::testkit
