#pragma once
// The HTTP/1.1 listener (plain HTTP, no TLS).
//
// HttpServer accepts connections on all interfaces (IPv6 and IPv4) at one
// port, reads requests with keep-alive, and runs each request's handler on a
// worker pool so that a slow page never stalls the network threads. A
// handler that throws ends only its own request: the fault is logged and the
// connection is closed without an answer; the listener goes on. An idle or
// slow client is dropped after the read timeout.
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

struct HttpServerOptions {
  uint16_t port = 0;                      // 0: an ephemeral port (tests)
  bool loopbackOnly = false;              // listen on 127.0.0.1 only
  int ioThreads = 2;                      // network threads
  int workerThreads = 32;                 // handler threads
  std::chrono::seconds readTimeout{120};  // per request, headers and body
  // Requests whose target this accepts run on the network thread instead of
  // the handler pool: only for handlers that never block (memory reads under
  // short locks), where the hand-over would cost more than the work.
  std::function<bool(std::string_view target)> runInline = nullptr;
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane
