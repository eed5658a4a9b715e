/*
 * Accepts TDS connections on loopback and answers their requests from registered handlers, bending
 * replies by the configured faults. The accept thread gives each connection its own thread and
 * Session, whose loop reads one whole message, dispatches it by type and sends the reply. SQL
 * batches and procedure calls both end in execute, which appends a statement's tokens to a writer
 * that its caller sends. Fault settings, the connection list and the listening socket are shared
 * under one mutex; an eventfd wakes the accept thread from poll, and a condition variable wakes
 * threads waiting for a thaw or for the listener to close.
 */
#include "simsql/instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "simsql/tds.h"

namespace tolvane::simsql {

namespace {

// Bounds the memory one client can claim, since packets are joined until one is flagged as the
// last.
constexpr size_t kMaxMessage = 64 * 1024 * 1024;
constexpr uint32_t kTds74 = 0x74000004;
constexpr uint32_t kTds72 = 0x72090002;

// The match field holds a fingerprint, searched for as a substring of the statement's fingerprint.
struct FailRule {
  std::string match;
  int32_t number;
  std::string message;
};

// The caller owns the returned descriptor. Port 0 lets the kernel choose, and boundPort then tells
// which port it was.
Result<int> listenOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  // Lets setDown reopen the same port while connections from before are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // The message is built before the close, which could overwrite errno.
    Error e(fmt::format("listen 127.0.0.1:{}: {}", port, std::strerror(errno)));
    ::close(fd);
    return fail(e);
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

// The mutex guards the fault settings, overlay, connection list, listener and the down and
// stopping flags. Methods ending in Locked expect the caller to hold it.
struct Instance::Impl {
  InstanceConfig cfg;
  Scenario scenario;
  const Registry* registry;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Can grow while sessions run, so lookups here take the mutex; the base registry is only read
  // and needs none.
  Registry overlay;
  // Is -1 while the instance is down. Once the accept thread runs, only that thread closes it.
  int listenFd = -1;
  uint16_t port = 0;
  bool down = false;
  bool stopping = false;
  int wakeFd = -1;
  std::thread acceptThread;
  Duration delay{0};
  // When empty it matches every statement, because an empty string is found in any fingerprint.
  std::string delayMatch;
  std::vector<FailRule> fails;
  std::vector<std::string> cuts;
  std::chrono::steady_clock::time_point frozenUntil{};

  // Shared by the list and the connection's own thread. The descriptor turns -1 and done turns
  // true in one locked step, so nobody uses a descriptor that has been closed.
  struct Conn {
    int fd;
    std::thread thread;
    bool done = false;
  };
  std::list<std::shared_ptr<Conn>> conns;

  std::atomic<int64_t> accepted{0}, logins{0}, statements{0}, requests{0};
  std::atomic<bool> unresponsive{false};
  std::atomic<bool> hangAfterLogin{false};

  bool frozenLocked() const { return std::chrono::steady_clock::now() < frozenUntil; }
  // Blocks while the instance is frozen; false when it stops meanwhile.
  bool waitThawed() {
    // The deadline is read again after each wakeup, so a later freezeFor can lengthen or shorten a
    // wait already in progress.
    std::unique_lock lock(mu);
    while (!stopping && frozenLocked()) cv.wait_until(lock, frozenUntil);
    return !stopping;
  }

  explicit Impl(InstanceConfig c)
      : cfg(std::move(c)),
        scenario(cfg.identity),
        registry(cfg.registry ? cfg.registry : &defaultRegistry()) {}

  // Adds to the eventfd counter, so a wake sent before the accept thread reaches poll is not lost.
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  // Closes every open connection (their threads end on their own).
  void dropConnectionsLocked() {
    // A shutdown ends a blocked recv but keeps the descriptor number taken; serve closes it later.
    // Closing here could let the number be reused while the session still reads from it.
    for (auto& c : conns)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }

  // Hands the threads to the caller, so that they can be joined after the mutex is released.
  void reapLocked(std::vector<std::thread>& finished) {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        finished.push_back(std::move((*it)->thread));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void acceptLoop();
  void serve(std::shared_ptr<Conn> conn);
};

// One client connection: reads requests, answers them.
class Session {
 public:
  Session(Instance::Impl& impl, int fd) : impl_(impl), fd_(fd) {}
  void run();

 private:
  enum class Wait { Done, Cancelled, Closed };

  bool readExact(uint8_t* p, size_t n);
  // Reads one whole message; false on EOF or a broken packet.
  bool readMessage(uint8_t& type, std::vector<uint8_t>& payload);
  bool send(const std::vector<uint8_t>& message);
  Wait pause(Duration d);
  bool cut_ = false;  // the reply being built is to be cut
  // SET NOCOUNT ON lasts for the session, as on an instance: the DONE of
  // every later statement then carries no row count.
  bool noCount_ = false;

  bool login(const std::vector<uint8_t>& payload);
  // Runs one statement; appends its tokens. `last`: no statement of the
  // batch follows (else its final DONE says more is coming).
  enum class Outcome { Ok, Cancelled, Closed };
  Outcome execute(std::string_view sql, const std::vector<Cell>& params, tds::Writer& w,
                  bool inProc, bool& failed, bool last = true);
  // The statements of a batch: the whole text when it is one statement we
  // know, else its lines (a client sends several statements one per line).
  std::vector<std::string_view> statementsOf(std::string_view sql) const;
  bool batch(const std::vector<uint8_t>& payload);
  bool rpc(const std::vector<uint8_t>& payload);
  bool transaction(const std::vector<uint8_t>& payload);
  bool sendError(int32_t number, std::string_view text, uint8_t token = 0xFD);

  Instance::Impl& impl_;
  int fd_;
  bool loggedIn_ = false;
  // Size used for replies. It stays at 4096 until the login reply has gone out.
  size_t packetSize_ = 4096;
  // Statement text by handle. Handles belong to one connection and end with it.
  std::map<int32_t, std::string> prepared_;
  int32_t nextHandle_ = 1;
  // Current transaction descriptor, 0 when none is open.
  uint64_t txn_ = 0;
};

// Loops because recv may return fewer bytes than asked for. A closed peer or an error gives false,
// even after part of the data has arrived.
bool Session::readExact(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool Session::readMessage(uint8_t& type, std::vector<uint8_t>& payload) {
  payload.clear();
  for (;;) {
    uint8_t h[8];
    if (!readExact(h, 8)) return false;
    // The length is big-endian and includes the 8 header bytes: 0x01 0x10 is 272, which leaves 264
    // bytes of payload.
    size_t len = (static_cast<size_t>(h[2]) << 8) | h[3];
    // Checked before the resize below: a length under 8 would wrap around in the subtraction.
    if (len < 8 || payload.size() + len > kMaxMessage) return false;
    type = h[0];
    size_t at = payload.size();
    payload.resize(at + len - 8);
    if (!readExact(payload.data() + at, len - 8)) return false;
    // The low status bit marks the last packet of a message; without it the next packet's payload
    // is appended.
    if (h[1] & 0x01) return true;
  }
}

bool Session::send(const std::vector<uint8_t>& message) {
  auto bytes = tds::packetize(tds::kReply, message, packetSize_);
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // Reading the flag also clears it, so a cut applies to one reply only.
  const bool cut = std::exchange(cut_, false);
  // Halves the packetized bytes, headers included, so the break can fall inside a packet: 101
  // bytes send 50.
  if (cut) n /= 2;
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
    // could end the process.
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return !cut;  // a cut reply closes the connection
}

// Sleeps while watching the socket, so a cancel is answered at once.
Session::Wait Session::pause(Duration d) {
  // A fixed deadline keeps the total delay right however often poll returns early.
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::Done;
    pollfd p{fd_, POLLIN, 0};
    // The added 1 makes up for the truncation to whole milliseconds: 5.7 ms left polls for 6. The
    // cap of 1000 keeps a long delay within int range, and the loop polls again.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    if (r < 0 && errno != EINTR) return Wait::Closed;
    if (r <= 0) continue;
    uint8_t type;
    std::vector<uint8_t> payload;
    if (!readMessage(type, payload)) return Wait::Closed;
    if (type == tds::kAttention) return Wait::Cancelled;
    // Anything else while busy is out of protocol; ignore it.
  }
}

// Sends an error as a complete reply. The result says whether the connection can go on, so most
// callers return it directly. A token other than 0xFD is followed by a closing 0xFD.
bool Session::sendError(int32_t number, std::string_view text, uint8_t token) {
  tds::Writer w;
  w.message(true, number, 1, 16, text, impl_.scenario.identity().serverName);
  w.done(token, tds::kDoneError, 0, 0);
  if (token != 0xFD) w.done(0xFD, tds::kDoneError, 0, 0);
  return send(w.data());
}

// A false result makes run end the connection. A refused version or wrong credentials are answered
// with an error first, while an unreadable request is only logged.
bool Session::login(const std::vector<uint8_t>& payload) {
  auto l = tds::parseLogin7(payload);
  if (!l) {
    spdlog::debug("simsql: bad LOGIN7: {}", l.error().text());
    return false;
  }
  Identity id = impl_.scenario.identity();
  if (l->tdsVersion < kTds72) {
    sendError(4002, "The TDS protocol stream is not valid (TDS 7.2 or later required).");
    return false;
  }
  if (l->userName != impl_.cfg.login || l->password != impl_.cfg.password) {
    tds::Writer w;
    w.message(true, 18456, 1, 14, fmt::format("Login failed for user '{}'.", l->userName),
              id.serverName);
    w.done(0xFD, tds::kDoneError, 0, 0);
    send(w.data());
    return false;
  }
  // Acknowledges the client's version, but no higher than the newest one spoken here.
  uint32_t version = std::min(l->tdsVersion, kTds74);
  std::string db = l->database.empty() ? "master" : l->database;
  // A size of 0 means the default: 0 gives 4096, 100 gives 512 and 60000 gives 32767.
  size_t psize = std::clamp<size_t>(l->packetSize ? l->packetSize : 4096, 512, 32767);

  // These values stand for parts the version string lacks: "15.0" gives major 15, minor 0 and
  // build 1000.
  int major = 16, minor = 0, build = 1000;
  std::sscanf(id.productVersion.c_str(), "%d.%d.%d", &major, &minor, &build);

  tds::Writer w;
  w.envChange(1, db, "master");
  w.message(false, 5701, 2, 0, fmt::format("Changed database context to '{}'.", db), id.serverName);
  w.envChangeBytes(7, {0x09, 0x04, 0xd0, 0x00, 0x34}, {});
  w.envChange(2, "us_english", "");
  w.message(false, 5703, 1, 0, "Changed language setting to us_english.", id.serverName);
  w.loginAck(version, static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
             static_cast<uint16_t>(build));
  w.envChange(4, std::to_string(psize), std::to_string(packetSize_));
  w.done(0xFD, tds::kDoneFinal, 0, 0);
  if (!send(w.data())) return false;
  // Changed only after the send, so the login reply itself still goes out in packets of the old
  // size announced in it.
  packetSize_ = psize;
  loggedIn_ = true;
  impl_.logins++;
  return true;
}

// The returned views point into the given text, which must outlive them.
std::vector<std::string_view> Session::statementsOf(std::string_view sql) const {
  // Text without a line break needs no lookup here, since it is one statement either way.
  if (sql.find('\n') == std::string_view::npos) return {sql};
  const std::string fp = Registry::fingerprint(sql);
  {
    std::lock_guard lock(impl_.mu);
    if (impl_.overlay.findFingerprint(fp)) return {sql};
  }
  if (impl_.registry->findFingerprint(fp)) return {sql};
  std::vector<std::string_view> out;
  size_t at = 0;
  // For "a\n\nb" this yields "a" and "b". After a final line break one more pass sees an empty
  // line, which is dropped.
  while (at <= sql.size()) {
    size_t end = sql.find('\n', at);
    if (end == std::string_view::npos) end = sql.size();
    std::string_view line = sql.substr(at, end - at);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) out.push_back(line);
    at = end + 1;
  }
  // Blank text still counts as one statement, so the client gets a reply.
  if (out.empty()) out.push_back(sql);
  return out;
}

// Appends to the writer and leaves sending to the caller. When the result is Cancelled or Closed,
// this call has appended nothing. The failed flag is only ever set here, so one flag can span
// several statements.
Session::Outcome Session::execute(std::string_view sql, const std::vector<Cell>& params,
                                  tds::Writer& w, bool inProc, bool& failed, bool last) {
  // 0xFF is DONEINPROC, for statements inside a procedure call, and 0xFD is DONE, for plain
  // batches.
  const uint8_t doneToken = inProc ? 0xFF : 0xFD;
  // Inside a procedure more always follows, because rpc still adds the return status and the
  // closing 0xFE token.
  const bool moreAfter = inProc || !last;  // the final DONE says more is coming
  std::string fp = Registry::fingerprint(sql);
  State state = impl_.scenario.state();
  if (fp.starts_with("set nocount on")) noCount_ = true;
  if (fp.starts_with("set nocount off")) noCount_ = false;

  Duration delay{0};
  std::optional<SqlError> forced;
  // Copied under the lock and called after it is released: a pointer into the overlay is good only
  // while locked, and a slow handler would otherwise hold up the other sessions.
  Handler handler;
  {
    std::lock_guard lock(impl_.mu);
    if (impl_.delay.count() > 0 && fp.find(impl_.delayMatch) != std::string::npos)
      delay = impl_.delay;
    // Rules are tried in the order they were added, and the first match decides the error.
    for (const FailRule& f : impl_.fails) {
      if (fp.find(f.match) != std::string::npos) {
        forced = SqlError{f.number, 1, 16, f.message};
        break;
      }
    }
    if (const Handler* h = impl_.overlay.findFingerprint(fp)) handler = *h;
    // Marks the whole reply, so one matching statement cuts the reply of its entire batch.
    for (const std::string& c : impl_.cuts)
      if (fp.find(c) != std::string::npos) cut_ = true;
  }
  // The overlay has been searched already, so a handler added to the instance wins over one in the
  // registry.
  if (!handler) {
    if (const Handler* h = impl_.registry->findFingerprint(fp)) handler = *h;
  }

  // Waits without the mutex, so other sessions and the fault setters are not held up.
  if (delay.count() > 0) {
    switch (pause(delay)) {
      case Wait::Cancelled:
        return Outcome::Cancelled;
      case Wait::Closed:
        return Outcome::Closed;
      case Wait::Done:
        // Takes a fresh snapshot, so the answer shows the scenario after the delay and not as it
        // was on arrival.
        state = impl_.scenario.state();
        break;
    }
  }

  Reply reply;
  bool setOnly = false;
  // A forced error comes first, so the handler of a failing statement does not run.
  if (forced) {
    reply = Reply::fail(*forced);
  } else if (handler) {
    reply = handler(Call{state, params, sql});
  } else if ((fp.starts_with("set ") || fp.starts_with("use ")) &&
             fp.find(';') == std::string::npos) {
    setOnly = true;  // session options: accepted, nothing to return
  } else {
    std::string shown = fp.size() > 200 ? fp.substr(0, 200) + "..." : fp;
    reply = Reply::fail({50000, 1, 16, "simsql: no handler for statement: " + shown});
  }
  // Comes after the delay, so a cancelled statement is not counted, while one that fails is.
  impl_.statements++;
  if (setOnly) {
    w.done(doneToken, moreAfter ? tds::kDoneMore : tds::kDoneFinal, 0, 0);
    return Outcome::Ok;
  }

  for (size_t i = 0; i < reply.results.size(); ++i) {
    const ResultSet& rs = reply.results[i];
    w.colMetadata(rs.columns);
    for (const auto& row : rs.rows) {
      if (auto st = w.row(rs.columns, row); !st) {
        // A handler bug: report it to the client instead of dropping the socket.
        reply.error = SqlError{50000, 1, 16, "simsql: bad result: " + st.error().text()};
        break;
      }
    }
    // Worked out after the rows, because a bad row may just have set the error. With two results,
    // no error and the last statement of a batch, the first DONE says more follows and the second
    // does not.
    bool more = moreAfter || i + 1 < reply.results.size() || reply.error || reply.rowsAffected;
    uint16_t status =
        (more ? tds::kDoneMore : 0) | (reply.noCount || noCount_ ? 0 : tds::kDoneCount);
    w.done(doneToken, status, 0xC1, rs.rows.size());
  }
  if (reply.rowsAffected) {
    bool more = moreAfter || reply.error.has_value();
    w.done(doneToken,
           static_cast<uint16_t>((more ? tds::kDoneMore : 0) | (noCount_ ? 0 : tds::kDoneCount)),
           0xC3, static_cast<uint64_t>(*reply.rowsAffected));
  }
  if (reply.error) {
    failed = true;
    w.message(true, reply.error->number, reply.error->state, reply.error->severity,
              reply.error->message, state.id.serverName);
    w.done(doneToken, static_cast<uint16_t>(tds::kDoneError | (moreAfter ? tds::kDoneMore : 0)), 0,
           0);
  } else if (reply.results.empty() && !reply.rowsAffected) {
    // A reply with no results, count or error still needs a DONE, or the client would go on
    // waiting.
    w.done(doneToken, moreAfter ? tds::kDoneMore : tds::kDoneFinal, 0, 0);
  }
  return Outcome::Ok;
}

// All statements share one writer, so the client gets a single reply for the batch. A text that
// cannot be parsed gets an error and the connection stays open.
bool Session::batch(const std::vector<uint8_t>& payload) {
  auto sql = tds::parseSqlBatch(payload);
  if (!sql) return sendError(50000, "simsql: bad SQL batch: " + sql.error().text());
  impl_.requests++;
  tds::Writer w;
  bool failed = false;
  const auto statements = statementsOf(*sql);
  for (size_t i = 0; i < statements.size(); ++i) {
    // As on an instance, a statement's error does not stop the batch.
    switch (execute(statements[i], {}, w, false, failed, i + 1 == statements.size())) {
      case Outcome::Closed:
        return false;
      // The tokens of statements that had already finished are dropped with the first writer; the
      // client gets only the acknowledgement of its cancel.
      case Outcome::Cancelled: {
        tds::Writer a;
        a.done(0xFD, tds::kDoneAttn, 0, 0);
        return send(a.data());
      }
      case Outcome::Ok:
        break;
    }
  }
  return send(w.data());
}

// Resolves the procedure, runs its statement if it has one, then closes the reply. An unknown
// procedure or handle gets an error, and the connection stays usable.
bool Session::rpc(const std::vector<uint8_t>& payload) {
  impl_.requests++;
  auto req = tds::parseRpc(payload);
  if (!req) return sendError(50000, "simsql: bad RPC request: " + req.error().text(), 0xFE);
  // A missing parameter or one that is not a string reads as empty text.
  auto text = [&](size_t i) -> std::string {
    if (i >= req->params.size()) return {};
    const auto* s = std::get_if<std::string>(&req->params[i].value);
    return s ? *s : std::string();
  };
  auto values = [&](size_t from) {
    std::vector<Cell> out;
    for (size_t i = from; i < req->params.size(); ++i) out.push_back(req->params[i].value);
    return out;
  };
  std::string name = req->procName;
  if (name.empty()) {
    // Clients may send these system procedures by number instead of by name; both forms meet in
    // the name comparisons below.
    switch (req->procId) {
      case 10:
        name = "sp_executesql";
        break;
      case 11:
        name = "sp_prepare";
        break;
      case 12:
        name = "sp_execute";
        break;
      case 13:
        name = "sp_prepexec";
        break;
      case 15:
        name = "sp_unprepare";
        break;
      default:
        name = fmt::format("procedure id {}", req->procId);
    }
  }

  tds::Writer w;
  bool failed = false;
  std::optional<int32_t> handleOut;
  Outcome outcome = Outcome::Ok;
  if (name == "sp_executesql") {
    // Parameter 0 is the statement and 1 declares the parameter types, so the values start at 2.
    outcome = execute(text(0), values(2), w, true, failed);
  } else if (name == "sp_prepexec") {
    // The handle is stored before the statement runs, so it is returned and stays usable even when
    // the statement fails. The text is parameter 2 here, after the handle and the declarations.
    int32_t h = nextHandle_++;
    prepared_[h] = text(2);
    handleOut = h;
    outcome = execute(text(2), values(3), w, true, failed);
  } else if (name == "sp_prepare") {
    int32_t h = nextHandle_++;
    prepared_[h] = text(2);
    handleOut = h;
  } else if (name == "sp_execute" || name == "sp_unprepare") {
    // Only an integer cell counts as a handle. With no parameter or another type, the lookup fails
    // and the error names the handle as NULL.
    const auto* h = req->params.empty() ? nullptr : std::get_if<int64_t>(&req->params[0].value);
    auto it = h ? prepared_.find(static_cast<int32_t>(*h)) : prepared_.end();
    if (it == prepared_.end()) {
      return sendError(8179,
                       "Could not find prepared statement with handle " +
                           (h ? std::to_string(*h) : std::string("NULL")) + ".",
                       0xFE);
    }
    if (name == "sp_execute") {
      outcome = execute(it->second, values(1), w, true, failed);
    } else {
      prepared_.erase(it);
    }
  } else {
    return sendError(2812, fmt::format("Could not find stored procedure '{}'.", name), 0xFE);
  }
  if (outcome == Outcome::Closed) return false;
  if (outcome == Outcome::Cancelled) {
    tds::Writer a;
    a.done(0xFD, tds::kDoneAttn, 0, 0);
    return send(a.data());
  }
  // The order is fixed by the protocol: result tokens, return status, output values, then the
  // closing DONEPROC.
  w.returnStatus(failed ? 1 : 0);
  if (handleOut) w.returnIntValue(*handleOut);
  w.done(0xFE, failed ? tds::kDoneError : tds::kDoneFinal, 0xE0, 0);
  return send(w.data());
}

bool Session::transaction(const std::vector<uint8_t>& payload) {
  // Skips the header block, whose first four bytes hold its total length, little-endian and
  // including themselves: a block of 22 bytes puts the request type at offset 22. A length beyond
  // the payload leaves the offset at 0.
  size_t at = 0;
  if (payload.size() >= 4) {
    uint32_t total = payload[0] | (payload[1] << 8) | (payload[2] << 16) |
                     (static_cast<uint32_t>(payload[3]) << 24);
    if (total <= payload.size()) at = total;
  }
  if (at + 2 > payload.size()) return sendError(50000, "simsql: bad transaction request");
  uint16_t type = payload[at] | (payload[at + 1] << 8);
  auto descriptor = [](uint64_t v) {
    std::vector<uint8_t> d(8);
    for (int i = 0; i < 8; ++i) d[i] = static_cast<uint8_t>(v >> (8 * i));
    return d;
  };
  tds::Writer w;
  if (type == 5) {  // begin
    // The OR keeps a high bit set, so an open transaction is never 0. From 0 the first begin gives
    // 0x0100000000000001.
    txn_ = (txn_ + 1) | 0x0100000000000000ULL;
    w.envChangeBytes(8, descriptor(txn_), {});
  } else if (type == 7 || type == 8) {  // commit, rollback
    // Ending a transaction sends its descriptor as the old value and leaves the new value empty.
    w.envChangeBytes(type == 7 ? 9 : 10, {}, descriptor(txn_));
    // fBeginXact: a new transaction starts at once.
    size_t flagAt = at + 3 + (at + 2 < payload.size() ? payload[at + 2] : 0);
    // The flag follows a length byte and the name: with the type at offset 22 and an empty name it
    // is at 25. A payload too short to hold it means no new transaction.
    if (flagAt < payload.size() && payload[flagAt] != 0) {
      txn_ = (txn_ + 1) | 0x0100000000000000ULL;
      w.envChangeBytes(8, descriptor(txn_), {});
    } else {
      txn_ = 0;
    }
  }
  w.done(0xFD, tds::kDoneFinal, 0, 0);
  return send(w.data());
}

// Returns when a read fails, a handler asks to close or the instance stops. It leaves the
// descriptor open for serve to close.
void Session::run() {
  uint8_t type;
  std::vector<uint8_t> payload;
  while (readMessage(type, payload)) {
    // A thread already blocked in recv when a freeze begins can still read one message; waiting
    // here holds back its answer.
    if (!impl_.waitThawed()) break;
    // Reading goes on, so the client's sends succeed and its disconnect is noticed. Messages
    // dropped here are not answered later, when the fault is cleared.
    if (impl_.unresponsive || (loggedIn_ && impl_.hangAfterLogin)) continue;
    bool keep = true;
    switch (type) {
      case tds::kPrelogin:
        // A second PRELOGIN carries a TLS handshake, which this server does not speak.
        keep = !loggedIn_ && payload.size() > 0 && payload[0] != 0x16 && send(tds::preloginReply());
        break;
      case tds::kLogin7:
        keep = !loggedIn_ && login(payload);
        break;
      case tds::kLegacyLogin:
        keep = false;  // TDS 4.2/5.0: close so the client fails fast
        break;
      case tds::kAttention: {
        tds::Writer w;
        w.done(0xFD, tds::kDoneAttn, 0, 0);
        keep = send(w.data());
        break;
      }
      case tds::kSqlBatch:
        keep = loggedIn_ && batch(payload);
        break;
      case tds::kRpc:
        keep = loggedIn_ && rpc(payload);
        break;
      case tds::kTransaction:
        keep = loggedIn_ && transaction(payload);
        break;
      default:
        keep = sendError(50000, fmt::format("simsql: unsupported request type 0x{:02x}", type));
    }
    if (!keep) break;
  }
}

void Instance::Impl::serve(std::shared_ptr<Conn> conn) {
  // An exception leaving a thread's function would terminate the whole process, so it ends only
  // this connection.
  try {
    Session(*this, conn->fd).run();
  } catch (const std::exception& e) {
    spdlog::error("simsql {}: connection failed: {}", port, e.what());
  }
  {
    // Closing and marking happen under one lock, so dropConnectionsLocked cannot shut down a
    // number that the system has given to another socket.
    std::lock_guard lock(mu);
    ::close(conn->fd);
    conn->fd = -1;
    conn->done = true;
  }
  wake();  // the accept loop joins finished connection threads
}

// Each pass first settles the listener and finished threads, then waits for a wake or a client. A
// wake carries no message; it only makes the loop look at the shared state again.
void Instance::Impl::acceptLoop() {
  for (;;) {
    int lfd;
    std::vector<std::thread> finished;
    {
      std::unique_lock lock(mu);
      // The listener is closed here because this is the thread that polls and accepts on it. The
      // notification tells setDown that the port is closed.
      if (down || stopping) {
        if (listenFd >= 0) {
          ::close(listenFd);
          listenFd = -1;
          cv.notify_all();
        }
        if (stopping) break;
      }
      reapLocked(finished);
      lfd = listenFd;
    }
    for (auto& t : finished) t.join();
    // While down there is no listener, so only the wake descriptor is polled.
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {lfd, POLLIN, 0}};
    int n = ::poll(fds, lfd >= 0 ? 2 : 1, -1);
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
      continue;
    }
    if (lfd < 0 || !(fds[1].revents & POLLIN)) continue;
    if (!waitThawed()) continue;
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    // Small replies go out at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu);
    // The mutex was free during poll and accept, so the instance may have gone down since the
    // check above.
    if (down || stopping) {
      ::close(cfd);
      continue;
    }
    accepted++;
    auto conn = std::make_shared<Conn>();
    conn->fd = cfd;
    // Listed and given its thread under one lock. The new thread needs that lock to mark itself
    // done, so reapLocked cannot see a finished entry whose thread is not yet assigned.
    conns.push_back(conn);
    conn->thread = std::thread([this, conn] { serve(conn); });
  }
}

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Instance::~Instance() { stop(); }

Result<std::unique_ptr<Instance>> Instance::start(InstanceConfig config) {
  auto impl = std::make_unique<Impl>(std::move(config));
  auto fd = listenOn(impl->cfg.port);
  if (!fd) return fail(fd.error());
  impl->listenFd = *fd;
  impl->port = boundPort(*fd);
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) {
    ::close(*fd);
    return fail(fmt::format("eventfd: {}", std::strerror(errno)));
  }
  // No lock is needed yet, because the accept thread starts only after this.
  for (const std::string& match : impl->cfg.identity.failStatements) {
    impl->fails.push_back({Registry::fingerprint(match), 50000, "simsql: scenario failure"});
  }
  // The object stays at the same address when its unique_ptr is moved, so the thread can keep this
  // pointer.
  Impl* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

uint16_t Instance::port() const { return impl_->port; }
Scenario& Instance::scenario() { return impl_->scenario; }

// The accept thread is joined first, so no connection can be added while the remaining ones are
// being closed.
void Instance::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->cv.notify_all();  // wakes threads waiting for a thaw
  }
  impl_->wake();
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::list<std::shared_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    impl_->dropConnectionsLocked();
    // The copy allows joining without the mutex, which each serve call needs in order to finish.
    conns = impl_->conns;
  }
  // The wake descriptor is closed only after these joins, because every ending connection writes
  // to it.
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  ::close(impl_->wakeFd);
}

void Instance::addHandler(std::string_view statement, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->overlay.add(statement, std::move(handler));
}

Status Instance::setDown(bool down) {
  std::unique_lock lock(impl_->mu);
  if (impl_->stopping) return fail("instance stopped");
  if (down) {
    impl_->down = true;
    impl_->dropConnectionsLocked();
    impl_->wake();
    // Waits for the accept thread to close the listener, so new connections are refused by the
    // time this returns.
    impl_->cv.wait(lock, [&] { return impl_->listenFd < 0; });
    return {};
  }
  if (!impl_->down) return {};
  // Uses the port actually bound, so an instance started on port 0 comes back where its clients
  // expect it. If the bind fails, the instance stays down.
  auto fd = listenOn(impl_->port);
  if (!fd) return fail(fd.error());
  impl_->listenFd = *fd;
  impl_->down = false;
  impl_->wake();
  return {};
}

void Instance::setDelay(Duration delay, std::string match) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
  // Stored as a fingerprint, so it compares with statements whatever its case or spacing.
  impl_->delayMatch = Registry::fingerprint(match);
}

void Instance::failStatement(std::string match, int32_t number, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->fails.push_back({Registry::fingerprint(match), number, std::move(message)});
}

void Instance::setUnresponsive(bool on) { impl_->unresponsive = on; }

void Instance::freezeFor(Duration d) {
  std::lock_guard lock(impl_->mu);
  impl_->frozenUntil =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  // Threads already waiting pick up the new deadline, which is how a zero duration thaws them at
  // once.
  impl_->cv.notify_all();
}

bool Instance::frozen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frozenLocked();
}

void Instance::setHangAfterLogin(bool on) { impl_->hangAfterLogin = on; }

void Instance::cutReply(std::string match) {
  std::lock_guard lock(impl_->mu);
  impl_->cuts.push_back(Registry::fingerprint(match));
}

void Instance::clearFaults() {
  impl_->unresponsive = false;
  impl_->hangAfterLogin = false;
  std::lock_guard lock(impl_->mu);
  impl_->delay = Duration{0};
  impl_->delayMatch.clear();
  impl_->fails.clear();
  impl_->cuts.clear();
  impl_->frozenUntil = {};
  impl_->cv.notify_all();
}

void Instance::restart() {
  // Done before the connections drop, so a client that reconnects sees the restarted scenario.
  impl_->scenario.restart();
  std::lock_guard lock(impl_->mu);
  impl_->dropConnectionsLocked();
}

void Instance::rename(std::string serverName) { impl_->scenario.rename(std::move(serverName)); }

int64_t Instance::connectionsAccepted() const { return impl_->accepted; }
int64_t Instance::loginsSucceeded() const { return impl_->logins; }
int64_t Instance::statementsAnswered() const { return impl_->statements; }
int64_t Instance::requestsAnswered() const { return impl_->requests; }
int64_t Instance::connectionsOpen() const {
  std::lock_guard lock(impl_->mu);
  int64_t n = 0;
  // Finished connections can stay listed until the accept thread collects them, so they are left
  // out.
  for (const auto& c : impl_->conns) n += c->done ? 0 : 1;
  return n;
}

Result<Fleet> Fleet::start(InstanceConfig base, int count) {
  return start(base, fleetIdentities(base.identity, count));
}

Result<Fleet> Fleet::start(InstanceConfig base, std::vector<Identity> identities) {
  Fleet fleet;
  for (size_t i = 0; i < identities.size(); ++i) {
    InstanceConfig cfg = base;
    // A base port of 14330 gives the third instance 14332, while 0 is passed on unchanged.
    if (base.port != 0) cfg.port = static_cast<uint16_t>(base.port + i);
    cfg.identity = std::move(identities[i]);
    auto inst = Instance::start(std::move(cfg));
    if (!inst) {
      // All or nothing: instances already started are stopped before the error is returned.
      fleet.stop();
      return fail(wrap(fmt::format("instance {}", i + 1), inst.error()));
    }
    fleet.instances_.push_back(std::move(*inst));
  }
  return fleet;
}

void Fleet::stop() {
  for (auto& i : instances_) i->stop();
}

}  // namespace tolvane::simsql
