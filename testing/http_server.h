// Runs a cpp-httplib server (plain or SSLServer, routes already set) on a
// free loopback port for the length of a test.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace corvid::testkit {

class HttpTestServer {
 public:
  static Result<std::unique_ptr<HttpTestServer>> Start(std::unique_ptr<httplib::Server> server,
                                                       const std::string& host = "127.0.0.1");
  ~HttpTestServer();  // stops the server and waits for it
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  httplib::Server& server() { return *server_; }

 private:
  HttpTestServer() = default;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace corvid::testkit
