#pragma once
// The functions page templates call: the program's own table
// (`templateFuncs`: kbtostring ... versiontostring, cspNonce) and the three general
// ones the templates use (length, pluralize, intcomma). The plain C++ forms
// are exposed for tests and for handlers that format the same way.
//
// All functions are pure (now() and shortDuration read the clock) and safe
// to call from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"
#include "web/tmpl/value.h"

namespace tolvane {

// The program's own functions, by the names templates use.
const tmpl::FuncMap& templateFuncs();
// length, pluralize and intcomma (the template engine's general library).
const tmpl::FuncMap& generalTemplateFuncs();

// The source of `firingAlerts`, the count of firing alerts the top menu
// shows; set once by the alerting service at start-up (0 without one).
void setFiringAlertsSource(std::function<int64_t()> source);

// The script nonce of the page this thread renders, which templates write
// into their inline scripts as <script nonce="{{cspNonce}}">. The renderer
// holds one scope for each render; outside any, cspNonce is "".
class ScriptNonceScope {
 public:
  explicit ScriptNonceScope(std::string nonce);
  ~ScriptNonceScope();
  ScriptNonceScope(const ScriptNonceScope&) = delete;
  ScriptNonceScope& operator=(const ScriptNonceScope&) = delete;

 private:
  std::string previous_;
};

// The byte-count rule: "9 B", "1.0 KB", "15 MB" (units of 1024).
std::string bytesToString(uint64_t bytes);
// 1234567 -> "1,234,567"; -1234 -> "-1,234".
std::string commaString(int64_t n);
// "2021-06-30 14:05:09" in local time.
std::string xeSessionTime(Time t);
// "2021-06-30 2:05:09 PM" in local time.
std::string timetoYMDT(Time t);
// "02:05:09": local time on the 12-hour clock, without AM or PM.
std::string clock12(Time t);
// "2021-06-30" in local time.
std::string timetoYMD(Time t);
// At most 200 bytes; a longer text is cut, ", " put for "," and "..." added.
std::string leftstring200(std::string_view s);
// Below 1000 ms (or negative): "999ms"; else the short-seconds rule.
std::string mstoshortstring(int64_t ms);
// 0 when b is 0, else a / b truncated toward zero.
int64_t divide(int64_t a, int64_t b);
// "15.0.2000.5" -> "00000015000000000000200000000005".
std::string versiontostring(std::string_view version);
// The entries joined with ", ".
std::string arrayToCSV(const std::vector<std::string>& list);
// "s" unless n is 1; with "y,ies" the singular or plural suffix.
std::string pluralize(std::string_view arg, int64_t n);

}  // namespace tolvane
