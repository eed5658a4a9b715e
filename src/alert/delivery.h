#pragma once
// Delivery of alert notifications, off the poll path: the message bodies of
// the three targets (Alertmanager's v2 API, a signed webhook, e-mail), their
// transports over libcurl, and the Dispatcher, a queue with one worker that
// retries failed sends with a doubling back-off and logs each failure.
//
// Error texts and log lines name the target and libcurl's reason, never a
// secret (the webhook key, the mail password) nor a message body.
//
// Thread safety: the functions are thread-safe; Dispatcher is thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "alert/alert.h"
#include "util/error.h"
#include "util/time.h"

namespace tolvane::alert {

// The header that carries the webhook's signature: "sha256=" and the
// lower-case hex HMAC-SHA256 of the body under the shared secret.
inline constexpr std::string_view kSignatureHeader = "X-Tolvane-Signature";

// Lower-case hex HMAC-SHA256 of `body` under `key`.
std::string hmacSha256Hex(std::string_view key, std::string_view body);

// The JSON array Alertmanager's POST /api/v2/alerts takes. A firing alert
// ends at `now` + `validFor` unless it is sent again; a resolved one at
// its resolve time.
std::string alertmanagerBody(const std::vector<Notification>& ns, Time now, Duration validFor);
// The webhook's JSON body (see the README).
std::string webhookBody(const std::vector<Notification>& ns, Time now);

// One mail per server and evaluation.
struct Mail {
  std::string ServerKey;
  std::string Subject;
  std::string Text;  // the whole message: headers, blank line, body
};
std::vector<Mail> mailsOf(const std::vector<Notification>& ns, const SmtpTarget& smtp, Time now);

// POSTs `body` as JSON; a status other than 2xx is an error.
Status httpPostJson(const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers, Duration timeout);
// Sends one message over SMTP (STARTTLS required when smtp.StartTLS).
Status sendMail(const SmtpTarget& smtp, const std::string& text, Duration timeout);

// Delivery state of one target, for the alerts page.
struct TargetStatus {
  std::string Target;
  Time LastAttempt;
  Time LastSuccess;
  std::string LastError;  // of the last failed attempt; empty after a success
  int Queued = 0;
  uint64_t Sent = 0;
  uint64_t Failed = 0;   // attempts that failed
  uint64_t Dropped = 0;  // messages given up after the last attempt
};

class Dispatcher {
 public:
  struct Options {
    Duration firstBackoff = std::chrono::seconds(5);
    Duration maxBackoff = std::chrono::minutes(5);
    int maxAttempts = 8;
    Duration timeout = std::chrono::seconds(15);
  };
  Dispatcher() : Dispatcher(Options{}) {}
  explicit Dispatcher(Options o);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the notifications of one evaluation for every enabled target of
  // `cfg`: one Alertmanager post, one webhook post, one mail per server.
  void deliver(const std::vector<Notification>& ns, const Config& cfg, Time now);
  // Queues one message; `send` is tried until it succeeds or the attempts
  // run out. Such a message is not kept across a restart.
  void enqueue(std::string target, std::function<Status()> send);
  // From now on the notifications that deliver() queues are kept in the
  // file at `path` (mode 0600) until sent or given up, so that a message
  // still waiting or retrying when the program stops goes out after it
  // starts again. The messages an earlier process left there are queued at
  // once for their target in `cfg` (its address and secrets are today's,
  // none of them is in the file: only the target's name and the body);
  // those of a target no longer enabled are dropped with a log line.
  void keepPendingIn(std::filesystem::path path, const Config& cfg);
  std::vector<TargetStatus> status() const;
  // Waits until nothing is queued or being sent (tests).
  void waitIdle();

 private:
  struct Job {
    std::string target;
    std::function<Status()> send;
    int attempts = 0;
    std::chrono::steady_clock::time_point due;
    uint64_t kept = 0;  // its entry in kept_; 0: not kept
  };
  // A kept message: the target's name and the body (mail: the whole text).
  struct Kept {
    std::string target;
    std::string body;
  };
  void run(std::stop_token st);
  void push(std::string target, std::function<Status()> send, const std::string* keptBody);
  // The send of a kept message to its target of `cfg`; empty when the
  // target is not enabled there.
  std::function<Status()> sendOf(const std::string& target, const std::string& body,
                                 const Config& cfg) const;
  void writeKeptLocked();

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_;
  int busy_ = 0;
  uint64_t enqueued_ = 0;
  std::map<std::string, TargetStatus> status_;
  std::filesystem::path keptPath_;  // empty: nothing is kept
  std::map<uint64_t, Kept> kept_;
  uint64_t nextKept_ = 1;
  std::jthread worker_;
};

}  // namespace tolvane::alert
