// Message bodies, libcurl transports and the retrying dispatcher.
#include "alert/delivery.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util/atomic_file.h"
#include "util/json.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace tolvane::alert {

namespace {

using Json = nlohmann::json;

// A zero time becomes an empty string, so a receiver sees "" for a moment that has not come and
// not a date from the start of the calendar.
std::string utc(Time t) { return t.isZero() ? std::string() : formatRFC3339Nano(t, Zone::UTC); }

// The function-local static runs the global setup once, even if several threads arrive together.
// It has to come before the first curl_easy_init, so both senders call it before they create their
// Easy.
void initCurl() {
  static const bool once = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)once;
}

// Owns the handle and the list and releases both on every return path. The handle is null if
// curl_easy_init failed, which callers check first. Keep it a local and do not copy it, as both
// copies would free the same pointers.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  ~Easy() {
    if (list) curl_slist_free_all(list);
    if (h) curl_easy_cleanup(h);
  }
};

// Reporting all bytes as taken lets the transfer go on; a smaller count makes libcurl abort.
// Without a callback libcurl would write the answer to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Borrows the text, which must outlive the transfer, and remembers how much of it has been handed
// out.
struct Upload {
  const std::string* text;
  size_t pos = 0;
};
size_t readUpload(char* buf, size_t size, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  // Takes the smaller of the room offered and the rest. A text of 100 bytes read through a buffer
  // of 64 gives 64, then 36, then 0, and the 0 tells libcurl that the message is complete.
  const size_t len = std::min(size * n, u->text->size() - u->pos);
  std::memcpy(buf, u->text->data() + u->pos, len);
  u->pos += len;
  return len;
}

Status curlError(CURLcode rc, const char* detail) {
  std::string why = curl_easy_strerror(rc);
  // The buffer is empty when libcurl had nothing to add, and the general text for the code then
  // stands alone.
  if (detail && *detail) why += ": " + std::string(detail);
  return fail(why);
}

// A header value on one line: no CR or LF can start a header of its own.
std::string headerValue(std::string_view v) {
  std::string out;
  // Each CR or LF becomes one space, so "a\r\nb" turns into "a  b" with two spaces and the same
  // length.
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

std::string mailDate(Time t) {
  const std::time_t secs = static_cast<std::time_t>(t.unix());
  std::tm tm{};
  // The format ends in a literal +0000, which is true only because the time is broken down as UTC
  // here.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// The status comes from the notification, not from the state stored in the alert. resolvedAt stays
// empty for a firing one even if the alert holds a time there.
Json alertJson(const Notification& n) {
  const Alert& a = n.alert;
  return Json{{"status", n.resolved ? "resolved" : "firing"},
              {"key", a.Key},
              {"rule", a.Rule},
              {"severity", a.Severity},
              {"server", a.ServerName},
              {"serverKey", a.ServerKey},
              {"serverURL", a.ServerURL},
              {"object", a.Object},
              {"summary", a.Summary},
              {"tags", a.Tags},
              {"activeSince", utc(a.ActiveSince)},
              {"firedAt", utc(a.FiredAt)},
              {"resolvedAt", n.resolved ? utc(a.ResolvedAt) : std::string()}};
}

}  // namespace

std::string hmacSha256Hex(std::string_view key, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string hex;
  // Two digits for each byte, so 0x0a gives "0a". The 32 bytes of SHA-256 make 64 characters, and
  // dropping the leading zeros would break the receiver's comparison.
  for (unsigned int i = 0; i < len; i++) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

std::string alertmanagerBody(const std::vector<Notification>& ns, Time now, Duration validFor) {
  Json list = Json::array();
  for (const auto& n : ns) {
    const Alert& a = n.alert;
    // Alertmanager tells alerts apart by their labels, so a resolved message must carry the same
    // ones as the firing message it ends. Text that may vary, such as the summary, belongs in the
    // annotations.
    Json labels{{"alertname", a.Rule}, {"severity", a.Severity}, {"source", "tolvane"}};
    if (!a.ServerName.empty()) labels["server"] = a.ServerName;
    if (!a.ServerKey.empty()) labels["map_key"] = a.ServerKey;
    if (!a.Object.empty()) labels["object"] = a.Object;
    Json annotations{{"summary", a.Summary}};
    if (!a.ServerURL.empty()) annotations["server_url"] = a.ServerURL;
    // startsAt falls back to ActiveSince when FiredAt is not set. For a firing alert endsAt lies
    // validFor in the future and works as an expiry; for a resolved one it is the time it ended.
    list.push_back(Json{{"labels", labels},
                        {"annotations", annotations},
                        {"startsAt", utc(a.FiredAt.isZero() ? a.ActiveSince : a.FiredAt)},
                        {"endsAt", utc(n.resolved ? a.ResolvedAt : now.add(validFor))}});
  }
  return list.dump();
}

// Puts all notifications into one message. sentAt is the time the body was built, and retries send
// the same text, so it can be older than the delivery.
std::string webhookBody(const std::vector<Notification>& ns, Time now) {
  Json alerts = Json::array();
  for (const auto& n : ns) alerts.push_back(alertJson(n));
  return Json{{"version", "1"}, {"sender", "Tolvane"}, {"sentAt", utc(now)}, {"alerts", alerts}}
      .dump();
}

std::vector<Mail> mailsOf(const std::vector<Notification>& ns, const SmtpTarget& smtp, Time now) {
  // Groups by server key to give one mail per server; alerts without a key share one. The pointers
  // refer into ns and are used only within this call.
  std::map<std::string, std::vector<const Notification*>> byServer;
  for (const auto& n : ns) byServer[n.alert.ServerKey].push_back(&n);
  std::vector<Mail> out;
  for (const auto& [key, list] : byServer) {
    int firing = 0, resolved = 0;
    std::string body;
    const std::string server =
        list.front()->alert.ServerName.empty() ? "fleet" : list.front()->alert.ServerName;
    for (const Notification* n : list) {
      const Alert& a = n->alert;
      (n->resolved ? resolved : firing)++;
      // The summary goes through headerValue() as well, which keeps each alert's headline on one
      // line of the mail.
      body += fmt::format("{} [{}] {}\r\n", n->resolved ? "RESOLVED" : "FIRING", a.Severity,
                          headerValue(a.Summary));
      body += fmt::format("    rule {}, since {}{}\r\n", a.Rule, utc(a.FiredAt),
                          n->resolved ? ", resolved " + utc(a.ResolvedAt) : std::string());
      if (!a.ServerURL.empty()) body += "    page " + a.ServerURL + "\r\n";
    }
    // A count of zero is left out, so the subject reads "[Tolvane] SRV-a: 2 firing, 1 resolved" or
    // just "[Tolvane] SRV-a: 1 resolved".
    std::vector<std::string> parts;
    if (firing) parts.push_back(fmt::format("{} firing", firing));
    if (resolved) parts.push_back(fmt::format("{} resolved", resolved));
    Mail m;
    m.ServerKey = key;
    m.Subject = headerValue(fmt::format("[Tolvane] {}: {}", server, fmt::join(parts, ", ")));
    std::string to;
    for (const auto& r : smtp.To) to += (to.empty() ? "" : ", ") + headerValue(r);
    // Mail lines end in CRLF, and the empty line after the last header starts the body. Values
    // from the configuration and the alerts pass through headerValue() before they enter a header.
    m.Text = "From: " + headerValue(smtp.From) + "\r\nTo: " + to + "\r\nSubject: " + m.Subject +
             "\r\nDate: " + mailDate(now) +
             "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: 8bit\r\n\r\n" +
             body;
    out.push_back(std::move(m));
  }
  return out;
}

Status httpPostJson(const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers, Duration timeout) {
  initCurl();
  Easy e;
  if (!e.h) return fail("curl_easy_init failed");
  char errbuf[CURL_ERROR_SIZE] = {};
  e.list = curl_slist_append(e.list, "Content-Type: application/json");
  for (const auto& h : headers) e.list = curl_slist_append(e.list, h.c_str());
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  // libcurl speaks many protocols. This limits the configured URL to the two that make sense here,
  // so a file URL fails instead of being opened.
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Sends run on a worker thread, and without this libcurl may use signals for its timeouts, which
  // does not suit a program with several threads.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.list);
  // libcurl keeps only the pointer, so body must live until curl_easy_perform returns. The length
  // is passed separately, so it need not search for a terminating zero.
  curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(
      e.h, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) return curlError(rc, errbuf);
  long code = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
  // CURLE_OK only says that an answer arrived, whatever its status. Redirects are not followed by
  // default, so a 302 counts as a failure just like a 500.
  if (code < 200 || code > 299) return fail(fmt::format("answered HTTP {}", code));
  return {};
}

Status sendMail(const SmtpTarget& smtp, const std::string& text, Duration timeout) {
  initCurl();
  Easy e;
  if (!e.h) return fail("curl_easy_init failed");
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string from = "<" + smtp.From + ">";
  // These are the envelope recipients, which decide who receives the mail; the To header in the
  // text is only shown to them. curl_slist_append copies its string, so the temporary may go.
  for (const auto& r : smtp.To) e.list = curl_slist_append(e.list, ("<" + r + ">").c_str());
  Upload up{&text};
  curl_easy_setopt(e.h, CURLOPT_URL, smtp.URL.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(e.h, CURLOPT_MAIL_RCPT, e.list);
  curl_easy_setopt(e.h, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(e.h, CURLOPT_READDATA, &up);
  // Makes libcurl send a message and fetch it through readUpload().
  curl_easy_setopt(e.h, CURLOPT_UPLOAD, 1L);
  // CURLUSESSL_ALL makes the transfer fail if the server offers no TLS, where a weaker setting
  // would go on unencrypted.
  if (smtp.StartTLS) curl_easy_setopt(e.h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  // Switches off two separate checks, that of the certificate chain and that of the host name. The
  // connection is still encrypted, but the server's identity is not established.
  if (smtp.InsecureTLS) {
    curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Without a user no credentials are set, for servers that take mail without a login.
  if (!smtp.User.empty()) {
    curl_easy_setopt(e.h, CURLOPT_USERNAME, smtp.User.c_str());
    curl_easy_setopt(e.h, CURLOPT_PASSWORD, smtp.Password.c_str());
  }
  curl_easy_setopt(
      e.h, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  const CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) return curlError(rc, errbuf);
  return {};
}

// The thread starts in the constructor body, when the members that run() uses have been
// initialised.
Dispatcher::Dispatcher(Options o) : opts_(o) {
  worker_ = std::jthread([this](std::stop_token st) {
    nameThisThread("alert-send");
    run(st);
  });
}

// The jthread joins in its own destructor, so this waits for a send already in progress, at most
// about one timeout. Jobs still queued are not sent; those with a kept body remain in the kept
// file.
Dispatcher::~Dispatcher() {
  worker_.request_stop();
  cv_.notify_all();
}

// Builds the bodies and queues them without any network traffic, so a slow target does not hold up
// the caller. Each enabled target gets its own job and is retried on its own.
void Dispatcher::deliver(const std::vector<Notification>& ns, const Config& cfg, Time now) {
  if (ns.empty()) return;
  auto queue = [&](const std::string& target, const std::string& body) {
    if (auto send = sendOf(target, body, cfg)) push(target, std::move(send), &body);
  };
  // With a repeat interval of 60 minutes and an evaluation each minute, validFor is 62 minutes.
  if (cfg.Alertmanager.Enabled) {
    // A firing alert stays active at Alertmanager until the next repeat
    // (with room for a late evaluation) unless it is resolved before.
    const Duration validFor = cfg.RepeatInterval + 2 * cfg.EvaluationInterval;
    queue("alertmanager", alertmanagerBody(ns, now, validFor));
  }
  if (cfg.Webhook.Enabled) queue("webhook", webhookBody(ns, now));
  if (cfg.Smtp.Enabled) {
    for (const auto& m : mailsOf(ns, cfg.Smtp, now)) queue("smtp", m.Text);
  }
}

// Turns a target name and a body into the call that sends it, for new and for kept messages alike.
// A kept message thus goes to the URL configured now and is signed with the current secret. The
// result is empty if the target is off or unknown, and callers must test for that.
std::function<Status()> Dispatcher::sendOf(const std::string& target, const std::string& body,
                                           const Config& cfg) const {
  const Duration timeout = opts_.timeout;
  if (target == "alertmanager" && cfg.Alertmanager.Enabled) {
    std::string url = cfg.Alertmanager.URL;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/api/v2/alerts";
    // Everything is captured by value, because the call runs later on the worker, when cfg and the
    // caller's strings may be gone.
    return [url, body, timeout] { return httpPostJson(url, body, {}, timeout); };
  }
  if (target == "webhook" && cfg.Webhook.Enabled) {
    // The signature covers exactly the bytes that are posted. Any change to the body after this
    // point would make it invalid.
    std::vector<std::string> headers{std::string(kSignatureHeader) +
                                     ": sha256=" + hmacSha256Hex(cfg.Webhook.Secret, body)};
    std::string url = cfg.Webhook.URL;
    return [url, body, headers, timeout] { return httpPostJson(url, body, headers, timeout); };
  }
  if (target == "smtp" && cfg.Smtp.Enabled) {
    SmtpTarget smtp = cfg.Smtp;
    return [smtp, body, timeout] { return sendMail(smtp, body, timeout); };
  }
  return {};
}

// Passes no body, so the job lives in memory only: a function cannot be written to the kept file.
void Dispatcher::enqueue(std::string target, std::function<Status()> send) {
  push(std::move(target), std::move(send), nullptr);
}

void Dispatcher::push(std::string target, std::function<Status()> send,
                      const std::string* keptBody) {
  {
    std::lock_guard lock(mu_);
    status_[target].Target = target;
    status_[target].Queued++;
    enqueued_++;
    uint64_t kept = 0;
    // The id 0 stands for "not kept", which run() relies on when a job is done. As long as no path
    // is set, messages are not kept, so keepPendingIn() has to run before the first deliver().
    if (keptBody && !keptPath_.empty()) {
      kept = nextKept_++;
      kept_[kept] = Kept{target, *keptBody};
      writeKeptLocked();
    }
    // Due at once. The target is moved only here, after its last other use.
    queue_.push_back(
        Job{std::move(target), std::move(send), 0, std::chrono::steady_clock::now(), kept});
  }
  cv_.notify_all();
}

// Written at each change: notifications are few, and a message must not be
// lost to a stop that comes before the next write.
void Dispatcher::writeKeptLocked() {
  JsonWriter w("\t");
  w.beginObject().key("messages").beginArray();
  for (const auto& [id, k] : kept_)
    w.beginObject().field("body", k.body).field("target", k.target).endObject();
  w.endArray().field("version", 1).endObject();
  // The mode lets only the owner read the messages. A failed write is logged and nothing more,
  // since the jobs are still in memory and go out as usual.
  if (auto st = writeFileAtomic(keptPath_, w.take(), 0600); !st)
    WinLogln("alert delivery: keeping the queue:", st.error().text());
}

void Dispatcher::keepPendingIn(std::filesystem::path path, const Config& cfg) {
  std::vector<Kept> earlier;
  {
    std::ifstream in(path, std::ios::binary);
    // A missing file is the normal first start and passes without a word.
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // Parsing without exceptions gives a discarded value for bad text. That is no object, so
      // list stays null and the case is logged below.
      const Json j = Json::parse(ss.str(), nullptr, false);
      const Json* list = nullptr;
      if (j.is_object())
        if (auto it = j.find("messages"); it != j.end() && it->is_array()) list = &*it;
      if (!list) WinLogln("alert delivery: kept queue", path.string(), "unreadable, dropped");
      for (const auto& m : list ? *list : Json::array()) {
        // The object test must come first, since value() throws on other types. A missing field
        // reads as null and fails the string test, so one bad entry is skipped and the rest are
        // kept.
        if (!m.is_object() || !m.value("target", Json()).is_string() ||
            !m.value("body", Json()).is_string())
          continue;
        earlier.push_back({m["target"].get<std::string>(), m["body"].get<std::string>()});
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    keptPath_ = std::move(path);
    // Only when nothing was found: writing the still empty queue would otherwise wipe the earlier
    // messages from the file before any is queued again.
    if (earlier.empty()) writeKeptLocked();
  }
  // The lock has been released because push() takes mu_ itself.
  for (const auto& k : earlier) {
    if (auto send = sendOf(k.target, k.body, cfg)) {
      push(k.target, std::move(send), &k.body);
    } else {
      WinLogln(fmt::format("alert delivery: a kept message for {} dropped: the target is off",
                           k.target));
    }
  }
  if (!earlier.empty()) {
    std::lock_guard lock(mu_);
    writeKeptLocked();  // the dropped ones leave the file
  }
}

std::vector<TargetStatus> Dispatcher::status() const {
  std::lock_guard lock(mu_);
  std::vector<TargetStatus> out;
  for (const auto& [k, s] : status_) out.push_back(s);
  return out;
}

void Dispatcher::waitIdle() {
  std::unique_lock lock(mu_);
  // Looking at the queue alone is not enough, as run() takes a job out before sending it. Failed
  // jobs go back into the queue, so this also waits through their retries.
  cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

void Dispatcher::run(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (queue_.empty()) {
      // Also returns when a stop is requested, and the loop condition then ends the thread.
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      continue;
    }
    // Retries have later due times than new jobs, so the queue is not in order of due time. Among
    // equal times the first in the queue wins.
    auto next = std::min_element(queue_.begin(), queue_.end(),
                                 [](const Job& a, const Job& b) { return a.due < b.due; });
    const auto due = next->due;
    if (due > std::chrono::steady_clock::now()) {
      // The queue is not empty here, so its size cannot signal a new job. The changed counter can,
      // and the loop then looks again, as the new job may be due before the one waited for.
      const uint64_t seen = enqueued_;
      cv_.wait_until(lock, st, due, [&] { return enqueued_ != seen; });
      continue;
    }
    Job job = std::move(*next);
    queue_.erase(next);
    // Raised before the lock is released, so waitIdle() cannot take the moment between removal and
    // sending for idle.
    busy_++;
    // A send may last as long as the timeout. Without the lock held, push() and status() go on
    // meanwhile.
    lock.unlock();
    const Status result = [&]() -> Status {
      // An exception leaving the thread would end the program. It becomes a failed attempt and is
      // retried like the others.
      try {
        return job.send();
      } catch (const std::exception& ex) {
        return fail(ex.what());
      }
    }();
    const Time now = Time::now();
    lock.lock();
    busy_--;
    job.attempts++;
    TargetStatus& s = status_[job.target];
    s.LastAttempt = now;
    if (result) {
      s.Queued--;
      s.Sent++;
      if (job.kept && kept_.erase(job.kept)) writeKeptLocked();
      s.LastSuccess = now;
      s.LastError.clear();
    } else {
      // Counts attempts, while Dropped below counts messages. Queued stays as it is during
      // retries, because the message is still waiting.
      s.Failed++;
      s.LastError = result.error().text();
      WinLogln(fmt::format("alert delivery to {} failed (attempt {}): {}", job.target, job.attempts,
                           result.error().text()));
      if (job.attempts < opts_.maxAttempts) {
        Duration wait = opts_.firstBackoff;
        // Doubles once for each attempt after the first, up to the limit. With a first wait of 10
        // seconds and a limit of 60, the waits are 10, 20, 40 and then 60, where min() cuts the
        // 80.
        for (int i = 1; i < job.attempts && wait < opts_.maxBackoff; i++) wait *= 2;
        wait = std::min(wait, opts_.maxBackoff);
        job.due = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
        queue_.push_back(std::move(job));
      } else {
        s.Queued--;
        s.Dropped++;
        // A message given up leaves the kept file too, so the next start does not try it again.
        if (job.kept && kept_.erase(job.kept)) writeKeptLocked();
        WinLogln(fmt::format("alert delivery to {} given up after {} attempts", job.target,
                             job.attempts));
      }
    }
    // Wakes waitIdle(), which has to check again after each attempt.
    cv_.notify_all();
  }
}

}  // namespace tolvane::alert
