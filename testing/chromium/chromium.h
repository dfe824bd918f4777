// A headless Chromium for tests of web pages, driven over the DevTools
// protocol on a pipe (--remote-debugging-pipe: no port, no websocket). One
// browser with its own profile and one page; it can load a page, run
// script in it, click and type with real input events and take
// screenshots. JavaScript dialogs (confirm, alert) are accepted at once and
// their texts recorded.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace corvid::testkit {

class HeadlessChromium {
 public:
  // The browser program, or "" when none is installed.
  static std::string Program();

  struct Options {
    std::string profile_dir;  // its own, empty folder per browser
    int width = 860;
    int height = 720;
    std::chrono::milliseconds timeout{20000};  // per protocol call and page load
    // For the start up to the first page: a browser starting on a busy
    // machine (other browsers and sanitizer builds beside it) may take far
    // longer than any later call. Only a ceiling: a browser that dies
    // fails at once.
    std::chrono::milliseconds launch_timeout{120000};
  };
  static Result<std::unique_ptr<HeadlessChromium>> Launch(Options opts);
  ~HeadlessChromium();  // kills the browser
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // One protocol call on the page (or on the browser itself); its result.
  Result<nlohmann::json> Call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                              bool on_page = true);
  // Script that runs in every document before its own scripts (and apart
  // from the page's content security policy).
  Result<void> AddInitScript(const std::string& source);
  // Loads url and waits for its load event.
  Result<void> Navigate(const std::string& url);
  // The value of an expression (promises awaited); a thrown exception is an
  // error.
  Result<nlohmann::json> Eval(const std::string& expression);
  // Polls the expression until it is true.
  Result<void> WaitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A left click in the middle of the element that selector names.
  Result<void> Click(const std::string& selector);
  // Focuses the element and types text into it.
  Result<void> Type(const std::string& selector, const std::string& text);
  // Presses a key with its code, e.g. "Enter".
  Result<void> Press(const std::string& key);
  // The page as PNG bytes.
  Result<std::string> Screenshot();
  // Texts of the dialogs accepted so far.
  std::vector<std::string> Dialogs() const;

 private:
  HeadlessChromium() = default;
  void readLoop();
  Result<void> send(const nlohmann::json& msg);
  Result<nlohmann::json> call(const std::string& method, nlohmann::json params, bool on_page,
                              std::chrono::milliseconds limit);
  // Why the browser stopped answering: its exit status, if it ended.
  std::string exitNote();
  void kill();

  Options opts_;
  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::string session_;

  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int next_id_ = 1;
  std::map<int, nlohmann::json> replies_;
  bool closed_ = false;
  int loads_ = 0;
  std::vector<std::string> dialogs_;
};

}  // namespace corvid::testkit
