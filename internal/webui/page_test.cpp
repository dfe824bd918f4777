// The page itself in a headless Chromium: both views in both languages
// (screenshots kept in the build folder), signing in and out through the
// page against the fake management server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sys/files.h"
#include "testing/chromium/chromium.h"
#include "testing/webui_fixture.h"

namespace corvid::webui {
namespace {

using PageTest = testkit::WebUIPageTest;

using ::testing::HasSubstr;
using testkit::HeadlessChromium;
using Json = nlohmann::json;

// Collects the page's content-security-policy violations; scripts given
// to the browser this way run apart from that policy.
constexpr const char* kWatchPolicy =
    "window.__violations = [];"
    "document.addEventListener('securitypolicyviolation',"
    " e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));";

class PageInBrowser : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (IsSkipped()) return;
    if (HeadlessChromium::Program().empty()) {
      GTEST_SKIP() << "chromium is not installed (Debian package chromium): the page is not tested in a browser";
    }
    auto b = HeadlessChromium::Launch({.profile_dir = profile_.path()});
    ASSERT_TRUE(b) << b.error().message() << "\n" << sys::ReadFile(profile_ / "chromium.log").value_or("");
    browser_ = std::move(*b);
    ASSERT_TRUE(browser_->AddInitScript(kWatchPolicy));
    page_ = StartPage(Defaults());
    url_ = "http://127.0.0.1:" + std::to_string(PortOf(*page_)) + "/";
  }
  void TearDown() override {
    if (browser_) {
      // Everything the page did ran within its policy.
      auto v = browser_->Eval("window.__violations");
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, Json::array());
    }
    browser_.reset();
    page_.reset();
  }

  Json Eval(const std::string& expr) {
    auto v = browser_->Eval(expr);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? *v : Json();
  }
  std::string Text(const std::string& selector) {
    return Eval("document.querySelector('" + selector + "').textContent").get<std::string>();
  }
  bool Visible(const std::string& id) { return Eval("!document.getElementById('" + id + "').hidden") == true; }
  void Wait(const std::string& expr) {
    auto r = browser_->WaitFor(expr);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Kept beside the build as test artefacts.
  void Shot(const std::string& name) {
    auto png = browser_->Screenshot();
    ASSERT_TRUE(png) << png.error().message();
    ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const std::string dir = std::string(CORVID_BINARY_DIR) + "/artefacts/webui";
    ASSERT_TRUE(sys::MkdirAll(dir, 0755));
    ASSERT_TRUE(sys::WriteFile(dir + "/" + name + ".png", *png));
  }

  testkit::TempDir profile_{"chromium-"};
  std::unique_ptr<HeadlessChromium> browser_;
  std::unique_ptr<Server> page_;
  std::string url_;
};

TEST_F(PageInBrowser, BothViewsInBothLanguages) {
  ASSERT_TRUE(browser_->Navigate(url_));
  // English until a language is chosen; the server field is filled with the
  // default address from the status.
  Wait("document.getElementById('server').value !== ''");
  EXPECT_TRUE(Visible("signin"));
  EXPECT_FALSE(Visible("status"));
  EXPECT_EQ(Eval("document.getElementById('server').value"), fake_->URL());
  EXPECT_EQ(Eval("document.getElementById('server').placeholder"), fake_->URL());
  EXPECT_EQ(Text(".sub"), "Backup agent for Synology NAS systems");
  EXPECT_EQ(Text("#loginBtn"), "Sign in");
  EXPECT_EQ(Text("footer"), "Version 1.8.2");
  EXPECT_EQ(Eval("localStorage.getItem('corvid_agent_lang')"), nullptr);
  // The style sheet applies (the policy allows it by its hash).
  EXPECT_EQ(Eval("getComputedStyle(document.getElementById('loginBtn')).backgroundColor"), "rgb(47, 111, 179)");
  Shot("signin-en");

  ASSERT_TRUE(browser_->Click("#lang"));
  EXPECT_EQ(Text(".sub"), "Backup-Agent für Synology-NAS-Systeme");
  EXPECT_EQ(Text("label[for=user]"), "Benutzername");
  EXPECT_EQ(Eval("localStorage.getItem('corvid_agent_lang')"), "de");
  EXPECT_EQ(Eval("document.documentElement.lang"), "de");
  Shot("signin-de");

  // Without credentials nothing is sent.
  const size_t enrolments = fake_->Enrolments().size();
  ASSERT_TRUE(browser_->Click("#loginBtn"));
  EXPECT_EQ(Text("#err"), "Bitte Benutzername und Passwort eingeben.");
  EXPECT_EQ(fake_->Enrolments().size(), enrolments);

  // The language survives a reload; the signed-in view in German.
  ASSERT_TRUE(svc_->UpdateSettings([](model::Settings& s) -> Result<void> {
    s.Management.Enabled = true;
    s.Management.ServerURL = "https://trellis.example";
    s.Management.Username = "kunde@<firma>";
    s.Management.DeviceID = "d";
    s.Management.DeviceKey = "k";
    return {};
  }));
  ASSERT_TRUE(browser_->Navigate(url_));
  Wait("!document.getElementById('status').hidden");
  EXPECT_FALSE(Visible("signin"));
  EXPECT_EQ(Text("#badge"), "Verbunden");
  // Texts are inserted as text, never as markup.
  EXPECT_EQ(Text("#stUser"), "kunde@<firma>");
  EXPECT_EQ(Eval("document.getElementById('stUser').children.length"), 0);
  EXPECT_EQ(Text("#stHost"), "nas-test");
  EXPECT_EQ(Text("#stServer"), "https://trellis.example");
  EXPECT_EQ(Text("#logoutBtn"), "Abmelden");
  Shot("status-de");

  ASSERT_TRUE(browser_->Click("#lang"));
  EXPECT_EQ(Text("#badge"), "Connected");
  EXPECT_EQ(Text("#logoutBtn"), "Sign out");
  EXPECT_EQ(Eval("localStorage.getItem('corvid_agent_lang')"), "en");
  Shot("status-en");
}

TEST_F(PageInBrowser, SignsInAndOutAgainstTheServer) {
  ASSERT_TRUE(browser_->Navigate(url_));
  Wait("document.getElementById('server').value !== ''");

  // A refused sign-in shows the server's answer.
  ASSERT_TRUE(browser_->Type("#user", "  kunde "));
  ASSERT_TRUE(browser_->Type("#pass", "falsch"));
  ASSERT_TRUE(browser_->Click("#loginBtn"));
  Wait("document.getElementById('err').textContent.startsWith('Anmeldung abgelehnt')");
  EXPECT_EQ(Text("#err"), "Anmeldung abgelehnt — Benutzername/Passwort prüfen");
  EXPECT_FALSE(svc_->ManagementLink().Enabled);

  // Enter in the password field signs in.
  ASSERT_TRUE(browser_->Eval("document.getElementById('pass').value = ''"));
  ASSERT_TRUE(browser_->Type("#pass", "kunden-geheim"));
  ASSERT_TRUE(browser_->Press("Enter"));
  Wait("!document.getElementById('status').hidden");
  EXPECT_EQ(Text("#stUser"), "kunde");
  EXPECT_EQ(Text("#stServer"), fake_->URL());
  EXPECT_EQ(Text("#badge"), "Connected");
  EXPECT_EQ(Eval("document.getElementById('pass').value"), "");
  const model::ManagementConfig m = svc_->ManagementLink();
  EXPECT_TRUE(m.Enabled);
  EXPECT_EQ(m.Username, "kunde");
  EXPECT_EQ(m.ServerURL, fake_->URL());
  EXPECT_EQ(m.Fingerprint, fake_->Fingerprint());
  EXPECT_EQ(Json::parse(fake_->Enrolments().back().body).value("password", ""), "kunden-geheim");

  // Signing out asks first (the dialog is accepted) and clears the link.
  ASSERT_TRUE(browser_->Click("#logoutBtn"));
  Wait("!document.getElementById('signin').hidden");
  EXPECT_EQ(browser_->Dialogs(), std::vector<std::string>{"Really sign this NAS out of the management server?"});
  EXPECT_EQ(svc_->ManagementLink(), model::ManagementConfig{});
}

}  // namespace
}  // namespace corvid::webui
