#pragma once
// The administration pages: login and logout, and the settings page. Every
// page is readable by anyone; saving needs settings::CanSave, and every
// state-changing request first passes settings::checkStateChange.
//
// registerAdminPages plugs the handlers into the web server's route table
// and that check in front of every state-changing route; call it once
// before the web server starts. Handlers are thread-safe.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "web/http.h"

namespace tolvane::admin {

void registerAdminPages();

// GET and POST /login
void loginPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// GET /logout
void logoutPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// GET and POST /settings
void settingsPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);

// The fields of a posted form. `post` holds the url-encoded body's fields;
// `all` the body's fields followed by those of the address's query.
struct Form {
  std::map<std::string, std::vector<std::string>, std::less<>> post;
  std::map<std::string, std::vector<std::string>, std::less<>> all;
  // The first value of a field ("" when absent).
  std::string postValue(std::string_view key) const;
  std::string value(std::string_view key) const;
};
// Fails on a malformed escape, or on a body of another content type than
// application/x-www-form-urlencoded.
Result<Form> parseForm(const HttpRequest& r);

// Slows down guessing of passwords through the login page. Failures are
// counted per key (a client address, an account at an address); from the
// fifth failure on, the key is refused for 2^(n-5) seconds after its latest
// failure, at most kMaxDelay. A success clears the key; a key without
// failures for a day is forgotten. Thread-safe.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kMaxDelay{900};

  // Seconds until `key` may try again; 0 when it may now.
  int64_t waitSeconds(const std::string& key, Clock::time_point now) const;
  // One attempt for all of `keys`, checked and counted in one step: when
  // none of them has to wait, the attempt counts as a failure of each (until
  // succeeded clears them) and 0 is returned; otherwise nothing is counted
  // and the answer is the longest wait in seconds. So parallel attempts
  // pass no more often than the limit allows.
  int64_t admit(const std::vector<std::string>& keys, Clock::time_point now);
  void succeeded(const std::vector<std::string>& keys);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
  };
  int64_t waitLocked(const std::string& key, Clock::time_point now) const;
  void forgetOld(Clock::time_point now);

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The throttle of the login page.
LoginThrottle& loginThrottle();

}  // namespace tolvane::admin
