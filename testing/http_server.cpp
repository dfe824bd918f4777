/*
 * Binds a ready-made server to a free port, serves it on its own thread and hands it out only once
 * it reports that it is running.
 */
#include "testing/http_server.h"

#include <chrono>

namespace corvid::testkit {

Result<std::unique_ptr<HttpTestServer>> HttpTestServer::Start(std::unique_ptr<httplib::Server> server,
                                                              const std::string& host) {
  if (!server || !server->is_valid()) return Unexpected(Error("http test server: invalid server (certificate?)"));
  std::unique_ptr<HttpTestServer> s(new HttpTestServer());
  s->server_ = std::move(server);
  s->port_ = s->server_->bind_to_any_port(host);
  if (s->port_ <= 0) return Unexpected(Error("http test server: bind failed"));
  // The thread holds a raw pointer, so server_ must outlive it; the join in the destructor ensures
  // that.
  s->thread_ = std::thread([raw = s->server_.get()] { raw->listen_after_bind(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!s->server_->is_running()) {
    if (std::chrono::steady_clock::now() > until) return Unexpected(Error("http test server: did not start"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return s;
}

HttpTestServer::~HttpTestServer() {
  // Makes listen_after_bind() return; without it the join would wait forever.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvid::testkit
