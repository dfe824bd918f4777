// The agent's local web page for signing the device in to the management
// server and out again, with its small JSON API. Plain HTTP/1.1 on the
// address chosen at start-up (loopback unless configured otherwise), one
// request per connection, taken only once it has arrived whole within
// 5 seconds (see gate.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/service.h"
#include "base/error.h"
#include "base/timer.h"

namespace corvid::webui {

// Descriptors one sign-in holds while it waits for the management server:
// its client's connection, the server's, the HTTP client's wake-up pair and
// the sign-in's cancellation event (a test counts them). The page's share
// of descriptors counts each sign-in slot with this many; for a moment
// while it sets its connection up (resolving the server's name, reading
// the trusted certificates) a sign-in holds a few more, which the rest of
// the process's descriptors absorb.
inline constexpr size_t kSignInDescriptors = 5;

// Where the page signs in when the user names no server of their own.
struct ManagementDefaults {
  std::string server_url{};
  std::string fingerprint{};
  std::string update_url{};
};

struct Options {
  std::string listen = "127.0.0.1:8752";  // host:port; ":port" means every interface
  std::string version{};
  ManagementDefaults defaults{};
  std::function<std::string()> hostname{};  // unset: the machine's
  // How long one sign-in may wait for the management server.
  Clock::duration enroll_timeout = std::chrono::seconds(30);
  // The process's limit of open descriptors, of which the page's
  // connections take at most a quarter; 0: the limit at Start.
  uint64_t open_files = 0;
  // Called once, from the server's thread, when serving ends for any
  // reason other than Shutdown.
  std::function<void(const Error&)> on_failure{};
};

class Server {
 public:
  Server(api::Service& svc, Options opts);
  ~Server();  // Shutdown(5 s) unless done
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listen address and serves on a thread of its own; a bind
  // failure is returned here.
  Result<void> Start();
  // The bound address as host:port (the real port when 0 was asked for).
  std::string Address() const;
  // Stops accepting and closes connections whose request is still
  // arriving; requests being answered, sign-ins waiting for the management
  // server included, get at most grace; then sign-ins still waiting are
  // cancelled and every connection is closed.
  void Shutdown(Clock::duration grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvid::webui
