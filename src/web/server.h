#pragma once
// The HTTP/1.1 listener (plain HTTP, no TLS).
//
// HttpServer accepts connections on all interfaces (IPv6 and IPv4) at one
// port, reads requests with keep-alive, and runs each request's handler on a
// worker pool so that a slow page never stalls the network threads; handlers
// marked slow get a bounded pool of their own. A handler that throws ends
// only its own request: the fault is logged and the connection is closed
// without an answer; the listener goes on. A connection that begins no
// request within the idle timeout is closed, one whose header does not
// arrive whole within the header timeout or whose body takes longer than
// the read timeout is dropped, one that does not read its answer after the
// write timeout. No client address holds more than maxConnectionsPerClient
// connections, and a share of the connections is kept for loopback clients,
// so that one address with many idle or trickling connections leaves the
// site to the others. A connection beyond a limit, and a slow request beyond
// its queue, gets a small "busy" page (503 with Retry-After) and is closed.
// A path whose decoded form holds a control character, a request with both
// Content-Length and Transfer-Encoding, an HTTP/1.1 request without one
// Host field, and a body where none is taken are refused. When accepting
// fails (no descriptors left), the listener backs off from 50 ms up to 1 s
// and logs once per episode.
//
// Thread safety: listen/start/stop from one owning thread; the handler is
// called from many worker threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "web/http.h"

namespace tolvane {

// Tells whether a request (method, decoded path) belongs to a class of routes.
using RouteTest = std::function<bool(std::string_view method, std::string_view path)>;

struct HttpServerOptions {
  uint16_t port = 0;          // 0: an ephemeral port (tests)
  bool loopbackOnly = false;  // listen on 127.0.0.1 only
  int ioThreads = 2;          // network threads
  int workerThreads = 32;     // handler threads
  // A connection with no request begun (a new one, or one kept alive after
  // an answer) is closed after idleTimeout; a request's header must arrive
  // whole within headerTimeout of its first byte, and its body within
  // readTimeout after the header.
  std::chrono::seconds idleTimeout{5};
  std::chrono::seconds headerTimeout{10};
  std::chrono::seconds readTimeout{30};
  // Requests whose target this accepts run on the network thread instead of
  // the handler pool: only for handlers that never block (memory reads under
  // short locks), where the hand-over would cost more than the work.
  std::function<bool(std::string_view target)> runInline = nullptr;
  // A client that does not take its answer within this time is dropped.
  std::chrono::seconds writeTimeout{60};
  // Open connections; a connection beyond it is shed (the busy page). The
  // last loopbackReserve of them are for loopback clients only (a local
  // administrator, a proxy on this machine, the metrics scraper).
  int maxConnections = 1024;
  int loopbackReserve = 64;
  // Open connections of one client address (0: no limit); beyond it, shed.
  int maxConnectionsPerClient = 64;
  // Requests that may carry a body (the routes that take a form; unset: POST
  // only), and the body's limit. Another request with a body gets 413.
  RouteTest takesBody{};
  uint64_t bodyLimit = 1024 * 1024;
  // Slow handlers (pages that wait on a monitored instance) run on a bounded
  // pool of their own, so they never hold up the other pages; beyond
  // slowQueueLimit waiting or running slow requests the answer is the busy
  // page.
  RouteTest isSlow{};
  int slowWorkerThreads = 4;
  int slowQueueLimit = 64;
};

// The function that answers every request.
using RequestHandler = std::function<void(ResponseWriter&, const HttpRequest&)>;

class HttpServer {
 public:
  HttpServer(RequestHandler handler, HttpServerOptions options);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. The error names the address ("listen tcp :80: ...").
  Status listen();
  // The bound port (after listen).
  uint16_t port() const;
  // Serves on background threads and returns.
  void start();
  // Serves until stop() is called from another thread.
  void run();
  void stop();
  // Connections open at this moment (tests).
  int openConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane
