// The only translation unit that includes Boost.Asio and Boost.Beast: their
// separately compiled parts are built here once.
#define BOOST_ASIO_SEPARATE_COMPILATION
#define BOOST_BEAST_SEPARATE_COMPILATION
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web/server.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "util/failure.h"
#include "web/compress.h"

namespace tolvane {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// True when a decoded path holds a control character (NUL, CR, LF, ...).
bool hasControl(std::string_view s) {
  // The byte is read as unsigned because a plain char may be signed: 0xC3, the first byte of a
  // UTF-8 "é", would then be negative, count as below 0x20 and get its path refused.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A header value that would end its line or the header.
bool breaksHeader(std::string_view v) {
  // The explicit length 3 keeps the NUL in the search set; built from a bare literal, the set
  // would end before it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos;
}

// A shed request may try again after this many seconds.
constexpr int kRetryAfterSeconds = 5;

// After the last answer the sending side is shut and what the client still
// sends is read and dropped for up to this long before the socket closes: a
// close with unread request bytes would be a reset, and a reset can cost the
// client the answer it has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(1);

// What every session shares with the server.
struct Shared {
  Shared(RequestHandler h, HttpServerOptions o, net::thread_pool& w, net::thread_pool& sw)
      : handler(std::move(h)), options(std::move(o)), workers(w), slowWorkers(sw) {}
  RequestHandler handler;
  HttpServerOptions options;
  net::thread_pool& workers;
  net::thread_pool& slowWorkers;
  std::atomic<int> open{0};  // sessions, shed ones included
  std::atomic<int> slowPending{0};
  // Connections admitted (not shed), in all and per client address.
  std::mutex admittedMu;
  int admitted = 0;
  std::map<net::ip::address, int> perClient;

  // Admits a connection from `addr` unless that passes a limit.
  bool admit(const net::ip::address& addr) {
    const int room = addr.is_loopback()
                         ? options.maxConnections
                         : options.maxConnections - std::max(0, options.loopbackReserve);
    std::lock_guard lock(admittedMu);
    if (admitted >= room) return false;
    auto it = perClient.try_emplace(addr, 0).first;
    if (options.maxConnectionsPerClient > 0 && it->second >= options.maxConnectionsPerClient)
      return false;
    ++it->second;
    ++admitted;
    return true;
  }
  void release(const net::ip::address& addr) {
    std::lock_guard lock(admittedMu);
    --admitted;
    if (auto it = perClient.find(addr); it != perClient.end() && --it->second <= 0)
      perClient.erase(it);
  }
};

// The fields every answer carries, whoever made it: the handlers, the
// refusals above and the error answers. A page's own policy (the one
// naming its script nonce) is kept.
void addSecurityFields(http::response<http::string_body>& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "same-origin");
  static const std::string policy = contentSecurityPolicy();
  if (res.find("Content-Security-Policy") == res.end()) res.set("Content-Security-Policy", policy);
}

// The page a shed connection or request gets: small, whole, no script.
std::string busyPage() {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Busy - Tolvane</title>\n"
      "<link rel=\"stylesheet\" href=\"/static/css/bootstrap.min.css\">\n"
      "<link rel=\"stylesheet\" href=\"/static/css/tolvane.css\">\n</head>\n<body>\n"
      "<div class=\"container\">\n<h1>Busy</h1>\n"
      "<p>Tolvane cannot take this request now: too many connections are open from your "
      "address or in all, or too many pages are waiting for their servers.</p>\n"
      "<p>Please try again in {} seconds.</p>\n<p><a href=\"/\">All Servers</a></p>\n"
      "</div>\n</body>\n</html>\n",
      kRetryAfterSeconds);
}

// The busy answer as it goes out, made once: a flood of shed connections
// costs no rendering or serialising.
const std::string& busyAnswer() {
  static const std::string bytes = [] {
    http::response<http::string_body> res(http::status::service_unavailable, 11);
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::retry_after, std::to_string(kRetryAfterSeconds));
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::connection, "close");
    res.body() = busyPage();
    res.keep_alive(false);
    res.prepare_payload();
    addSecurityFields(res);
    std::ostringstream out;
    out << res;
    return out.str();
  }();
  return bytes;
}

// Rethrowing is the way to get at the exception behind the pointer; a thrown value not derived
// from std::exception has no text to report.
std::string describe(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), sharedPtr_(std::move(shared)), shared_(*sharedPtr_) {
    ++shared_.open;
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      remote_ = addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                             : fmt::format("{}:{}", addr.to_string(), ep.port());
      client_ = addr;
    }
    // A shed connection lives for its busy page and the linger after it, and
    // takes no room from the admitted ones.
    admitted_ = !ec && shared_.admit(client_);
  }
  ~Session() {
    if (admitted_) shared_.release(client_);
    --shared_.open;
  }

  // Posted, not run in the accepting handler: the accept loop stays free
  // for the next connection while this one is served or shed.
  void run() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->admitted_) return self->shed();
      self->doRead();
    });
  }

 private:
  // Waits for the first bytes of the next request within the idle timeout
  // (unless they came with the previous one), then reads its header.
  void doRead() {
    parser_.emplace();
    parser_->body_limit(shared_.options.bodyLimit);
    if (buffer_.size() > 0) return readHeader();
    stream_.expires_after(shared_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->doClose();  // closed, reset or idle too long
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    stream_.expires_after(shared_.options.headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  // The request's method and path as sent (routes match it segment by segment).
  std::pair<std::string, std::string> routeOf() const {
    const auto& req = parser_->get();
    const std::string_view target(req.target().data(), req.target().size());
    return {std::string(req.method_string()), std::string(target.substr(0, target.find('?')))};
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onRead(ec);
    const auto& req = parser_->get();
    // Two framings of one body: a request smuggling vector, never guessed at.
    if (req.count(http::field::content_length) && req.count(http::field::transfer_encoding))
      return writeError(400);
    // HTTP/1.1 names its host once (RFC 9112, 3.2); no request names it twice.
    const size_t hosts = req.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return writeError(400);
    const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (hasBody) {
      auto [method, path] = routeOf();
      const bool takes =
          shared_.options.takesBody ? shared_.options.takesBody(method, path) : method == "POST";
      if (!takes) return writeError(413);
    }
    stream_.expires_after(shared_.options.readTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return doClose();
    if (ec) {
      if (ec == http::error::body_limit) return writeError(413);
      if (ec == http::error::header_limit) return writeError(431);
      if (ec == http::error::bad_method || ec == http::error::bad_target ||
          ec == http::error::bad_version || ec == http::error::bad_field ||
          ec == http::error::bad_value || ec == http::error::bad_content_length ||
          ec == http::error::bad_transfer_encoding || ec == http::error::bad_chunk ||
          ec == http::error::bad_line_ending)
        return writeError(400);
      return;  // timeout, reset: drop the connection
    }
    stream_.expires_never();
    const auto& opt = shared_.options;
    bool slow = false;
    if (opt.isSlow) {
      auto [method, path] = routeOf();
      slow = opt.isSlow(method, path);
    }
    auto req = std::make_shared<http::request<http::string_body>>(parser_->release());
    if (opt.runInline &&
        opt.runInline(std::string_view(req->target().data(), req->target().size()))) {
      return handle(*req);
    }
    if (!slow) {
      net::post(shared_.workers, [self = shared_from_this(), req] { self->handle(*req); });
      return;
    }
    if (++shared_.slowPending > opt.slowQueueLimit) {
      --shared_.slowPending;
      return shed();
    }
    net::post(shared_.slowWorkers, [self = shared_from_this(), req] {
      struct Done {
        std::atomic<int>& n;
        ~Done() { --n; }
      } done{self->shared_.slowPending};
      self->handle(*req);
    });
  }

  // Runs on a worker thread.
  void handle(http::request<http::string_body>& req) {
    failure::ensureAltSignalStack();
    HttpRequest r;
    r.method = std::string(req.method_string());
    const std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    r.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    const std::string_view rawPath = target.substr(0, q);
    const bool keepAlive = req.keep_alive();
    // The path must start with "/", decode, and hold no control character once decoded, so
    // "/a%0Ab" is refused though it looks harmless as sent. The one exception is "OPTIONS *",
    // whose path is set by hand below.
    if (rawPath.empty() || rawPath[0] != '/' || !pathUnescape(rawPath, r.path) ||
        hasControl(r.path)) {
      if (r.method != "OPTIONS" || rawPath != "*") {
        auto res = std::make_shared<http::response<http::string_body>>(http::status::bad_request,
                                                                       req.version());
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = "400 Bad Request";
        res->keep_alive(false);
        res->prepare_payload();
        return post(res);
      }
      r.path = "*";
    }
    r.rawPath = rawPath;
    for (const auto& f : req) {
      r.headers.add(std::string_view(f.name_string().data(), f.name_string().size()),
                    std::string(f.value().data(), f.value().size()));
    }
    r.body = std::move(req.body());
    r.remoteAddr = remote_;

    ResponseWriter w;
    std::exception_ptr fault;
    try {
      shared_.handler(w, r);
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) {
      spdlog::error("http: panic serving {}: {}", remote_, describe(fault));
      // The socket belongs to the strand, so closing it is posted there. No answer is sent, since
      // the handler may have left w half filled.
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->doClose(); });
      return;
    }

    // Checked before anything is copied to the response: a value such as "a\r\nSet-Cookie: b"
    // would otherwise reach the client as two header lines. The handler's whole answer is replaced
    // by a 500.
    for (const auto& [k, v] : w.header().fields()) {
      if (breaksHeader(k) || breaksHeader(v)) {
        spdlog::error("http: refused a header field with a line break from the handler of {}",
                      r.path);
        auto res = std::make_shared<http::response<http::string_body>>(
            http::status::internal_server_error, req.version());
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = "500 Internal Server Error";
        res->keep_alive(false);
        res->prepare_payload();
        return post(res);
      }
    }
    compressAnswer(r, w);
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(w.status()), req.version());
    // insert keeps repeated fields, such as two Set-Cookie lines, where set would leave only the
    // last.
    for (const auto& [k, v] : w.header().fields())
      res->insert(beast::string_view(k.data(), k.size()), beast::string_view(v.data(), v.size()));
    if (!w.header().has("Date")) res->set(http::field::date, httpDate(std::time(nullptr)));
    const int status = w.status();
    // HTTP allows no body with 1xx, 204 and 304, so these also get no sniffed type and no
    // Content-Length here.
    const bool bodyAllowed = status != 204 && status != 304 && (status < 100 || status >= 200);
    if (bodyAllowed && !w.header().has("Content-Type") && !w.body().empty())
      res->set(http::field::content_type, std::string(sniffContentType(w.body())));
    res->keep_alive(keepAlive);
    if (bodyAllowed) {
      // The size is taken before the body is moved out. HEAD gets the same Content-Length as GET
      // would, but its body stays in w.
      const size_t size = w.body().size();
      if (r.method != "HEAD") res->body() = std::move(w.mutableBody());
      res->content_length(size);
    }
    // A body that is not sent (HEAD, or no body allowed) goes back at once.
    auto bodyDone = w.takeBodyDone();
    if (bodyDone && res->body().empty()) {
      bodyDone(std::move(w.mutableBody()));
      // Cleared so that doWrite does not call it a second time.
      bodyDone = nullptr;
    }
    post(res, std::move(bodyDone));
  }

  // Hands a finished answer from whichever thread ran the handler back to the connection's strand,
  // where the stream may be used.
  void post(std::shared_ptr<http::response<http::string_body>> res,
            ResponseWriter::BodyDone bodyDone = nullptr) {
    net::post(stream_.get_executor(), [self = shared_from_this(), res = std::move(res),
                                       bodyDone = std::move(bodyDone)]() mutable {
      self->doWrite(res, std::move(bodyDone));
    });
  }

  // Answers without a handler and then closes. It writes directly, so it must be called on the
  // strand. The 11 is Beast's way of writing HTTP/1.1.
  void writeError(int status) {
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = fmt::format("{} {}", status, statusText(status));
    res->keep_alive(false);
    res->prepare_payload();
    doWrite(res);
  }

  // The busy page, and the connection closes after it.
  void shed() {
    stream_.expires_after(shared_.options.writeTimeout);
    net::async_write(stream_, net::buffer(busyAnswer()),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->doClose();
                     });
  }

  void doWrite(std::shared_ptr<http::response<http::string_body>> res,
               ResponseWriter::BodyDone bodyDone = nullptr) {
    addSecurityFields(*res);
    const bool close = res->need_eof();
    stream_.expires_after(shared_.options.writeTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, close, bodyDone = std::move(bodyDone)](
                          beast::error_code ec, size_t) {
                        if (bodyDone) bodyDone(std::move(res->body()));
                        if (ec) return;
                        if (close) return self->doClose();
                        self->doRead();
                      });
  }

  void doClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      stream_.socket().close(ec);
      return;
    }
    buffer_.clear();
    stream_.expires_after(kLingerTime);
    drain();
  }

  // Reads and drops what the client still sends until it closes, or the
  // linger time ends.
  void drain() {
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec) return self->drain();
                              beast::error_code ignored;
                              self->stream_.socket().close(ignored);
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Shared> sharedPtr_;  // outlives the server's own reference
  Shared& shared_;
  net::ip::address client_;
  bool admitted_ = false;
  std::string remote_;
};

}  // namespace

struct HttpServer::Impl {
  Impl(RequestHandler h, HttpServerOptions o)
      : ioc(std::max(1, o.ioThreads)),
        workers(static_cast<size_t>(std::max(1, o.workerThreads))),
        slowWorkers(static_cast<size_t>(std::max(1, o.slowWorkerThreads))),
        shared(std::make_shared<Shared>(std::move(h), std::move(o), workers, slowWorkers)),
        acceptor(net::make_strand(ioc)),
        acceptRetry(acceptor.get_executor()) {}

  void doAccept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) return backOff(ec);
      if (backoff.count() > 0) {
        spdlog::info("http: accepting again after {} failed attempts", failedAccepts);
        backoff = {};
        failedAccepts = 0;
      }
      std::make_shared<Session>(std::move(s), shared)->run();
      acceptWaiting();
      doAccept();
    });
  }

  // Takes the connections already waiting in the listen queue without a
  // round through the event loop each (a few dozen at a time, so a burst of
  // one client's connections is through the queue quickly and the next
  // client's request is reached soon). A failure here is left to the next
  // asynchronous accept, which reports it.
  void acceptWaiting() {
    beast::error_code ec;
    acceptor.non_blocking(true, ec);
    for (int i = 0; i < 64 && !ec; ++i) {
      tcp::socket s = acceptor.accept(net::make_strand(ioc), ec);
      if (ec) break;
      std::make_shared<Session>(std::move(s), shared)->run();
    }
  }

  // Accept failed (no descriptors left, no buffers): wait 50 ms, doubling up
  // to 1 s, instead of spinning; one log line per episode.
  void backOff(beast::error_code ec) {
    ++failedAccepts;
    if (backoff.count() == 0) {
      // strerror, not ec.message(): nothing here may need a descriptor, and
      // the sanitizers' first check of a virtual call does.
      spdlog::error("http: Accept error: {}; retrying with back-off",
                    ec.category() == boost::system::system_category() ? std::strerror(ec.value())
                                                                      : ec.message());
      backoff = std::chrono::milliseconds(50);
    } else {
      // Successive waits are 50, 100, 200, 400, 800 and then 1000 ms. A zero backoff marks that no
      // episode is running, and doAccept sets it back after a success.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
    }
    acceptRetry.expires_after(backoff);
    acceptRetry.async_wait([this](beast::error_code wec) {
      if (!wec && acceptor.is_open()) doAccept();
    });
  }

  net::io_context ioc;
  net::thread_pool workers;
  net::thread_pool slowWorkers;
  std::shared_ptr<Shared> shared;
  tcp::acceptor acceptor;
  net::steady_timer acceptRetry;
  std::chrono::milliseconds backoff{0};
  int64_t failedAccepts = 0;
  std::vector<std::thread> threads;
  std::mutex mu;
  bool stopped = false;
};

HttpServer::HttpServer(RequestHandler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::listen() {
  auto& a = impl_->acceptor;
  const uint16_t port = impl_->shared->options.port;
  const std::string label =
      fmt::format("listen tcp {}:{}", impl_->shared->options.loopbackOnly ? "127.0.0.1" : "", port);
  beast::error_code ec;
  auto tryOpen = [&](const tcp::endpoint& ep, bool dual) {
    ec = {};
    // A failed first attempt may leave the acceptor open for IPv6, and it must be closed before it
    // can be opened for IPv4.
    if (a.is_open()) a.close(ec);
    a.open(ep.protocol(), ec);
    if (ec) return false;
    if (dual) a.set_option(net::ip::v6_only(false), ec);
    a.set_option(net::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) return false;
    a.listen(net::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok = false;
  if (impl_->shared->options.loopbackOnly) {
    ok = tryOpen(tcp::endpoint(net::ip::address_v4::loopback(), port), false);
  } else {
    ok = tryOpen(tcp::endpoint(net::ip::address_v6::any(), port), true);
    // No IPv6 on this host: IPv4 only.
    if (!ok && ec != net::error::address_in_use && ec != net::error::access_denied)
      ok = tryOpen(tcp::endpoint(net::ip::address_v4::any(), port), false);
  }
  if (!ok) return fail(fmt::format("{}: bind: {}", label, ec.message()));
  return {};
}

uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // Gives the port the system picked when the option was 0, and 0 when nothing is bound.
  return ec ? 0 : ep.port();
}

void HttpServer::start() {
  // Queued before the threads start, because io_context::run returns at once when it has no work.
  impl_->doAccept();
  const int n = std::max(1, impl_->shared->options.ioThreads);
  for (int i = 0; i < n; ++i)
    impl_->threads.emplace_back([this] {
      failure::ensureAltSignalStack();
      impl_->ioc.run();
    });
}

void HttpServer::run() {
  start();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Taking the threads out under the lock leaves stop() an empty list, so no thread is joined
    // from two places.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

// Can be called again, as the destructor does after an explicit stop. The network threads end
// first, then the pools are joined, which waits for handlers already queued or running; what those
// post to the stopped io_context is no longer sent.
void HttpServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  net::post(impl_->acceptor.get_executor(), [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->acceptRetry.cancel();
  });
  impl_->ioc.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  impl_->workers.join();
  impl_->slowWorkers.join();
}

// Includes connections over the limit until their 503 is written and the session is gone.
int HttpServer::openConnections() const { return impl_->shared->open.load(); }

}  // namespace tolvane
