// What the tests of the agent's local page share: a service over a
// throwaway home and one fake management server per test program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/service.h"
#include "testing/enginekit/enginekit.h"
#include "testing/env.h"
#include "testing/mgmtserver/mgmt_server.h"
#include "testing/tempdir.h"
#include "webui/server.h"

namespace corvid::testkit {

class WebUIPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = FakeMgmtServer::Start().release(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    if (!fake_) GTEST_SKIP() << "no fake management server (openssl missing?)";
    svc_ = api::Service::New(home_.cfg(), home_.secrets(), home_.hist(), home_.Start());
  }

  // The defaults name the fake server and pin its certificate.
  webui::Options Defaults() const {
    webui::Options o;
    o.listen = "127.0.0.1:0";
    o.version = "1.8.2";
    o.defaults = webui::ManagementDefaults{
        .server_url = fake_->URL(), .fingerprint = fake_->Fingerprint(), .update_url = "https://updates.example"};
    o.hostname = [] { return std::string("nas-test"); };
    return o;
  }
  std::unique_ptr<webui::Server> StartPage(webui::Options o) {
    auto s = std::make_unique<webui::Server>(*svc_, std::move(o));
    auto started = s->Start();
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    return s;
  }
  static int PortOf(const webui::Server& s) {
    const std::string a = s.Address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }

  static FakeMgmtServer* fake_;
  ScopedNoProxy no_proxy_;
  EngineHome home_;
  std::unique_ptr<api::Service> svc_;
};

inline FakeMgmtServer* WebUIPageTest::fake_ = nullptr;

}  // namespace corvid::testkit
