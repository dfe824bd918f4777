#include "webui/server.h"

namespace corvid::webui {

// Placeholder until the page is served: binds nothing.
struct Server::Impl {
  api::Service& svc;
  Options opts;
};

Server::Server(api::Service& svc, Options opts) : impl_(std::make_unique<Impl>(Impl{svc, std::move(opts)})) {}
Server::~Server() = default;
Result<void> Server::Start() { return {}; }
std::string Server::Address() const { return impl_->opts.listen; }
void Server::Shutdown(Clock::duration) {}

}  // namespace corvid::webui
