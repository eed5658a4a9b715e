/*
 * Tests gzip compression at three levels: the Accept-Encoding parser alone, compressAnswer on a
 * hand-made answer, and a real listener on the loopback interface reached through plain sockets.
 * The socket tests take each path's answer from one fixed table, which both the handler and the
 * checks read, so the expected body is known exactly. Compressed bodies are unpacked with zlib, a
 * different library from the one that packed them. The last test compares the embedded files'
 * stored gzip form with what compressAnswer makes of the plain file.
 */
#include "web/compress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <stdexcept>
#include <string>

#include "web/server.h"
#include "web/static_files.h"

namespace tolvane {
namespace {

// The tests read headers with operator[], so a field that was not sent reads as an empty string.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request on a fresh connection that the server closes after answering.
Reply fetch(uint16_t port, std::string_view method, std::string_view target,
            std::string_view acceptEncoding) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed before throwing, since nothing else owns the descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  // An empty value leaves the field out altogether; it is not sent as an empty field.
  if (!acceptEncoding.empty()) req += "Accept-Encoding: " + std::string(acceptEncoding) + "\r\n";
  req += "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Reads until the server closes the connection, as the request asked. The body length is
  // therefore what really arrived, and Content-Length can be checked against it independently.
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Reply r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no answer");
  const std::string head = raw.substr(0, end);
  // The three digits follow "HTTP/1.1 ", which is nine characters long.
  r.status = std::stoi(head.substr(9, 3));
  // pos stands on the line break before the header to read, so the first search skips the status
  // line. The last header has no break after it, because head stops before the blank line; next is
  // then npos and the loop ends after that line.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line =
        head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = next;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Accepts exactly one complete gzip stream and throws on anything else, so plain text passed in by
// mistake fails the test.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  // 15 selects the largest window, and adding 16 makes zlib expect a gzip header and trailer
  // instead of its own format.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    // The buffer is offered afresh each round; what inflate left unused is subtracted below to get
    // the bytes produced.
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // Input left after the end of the stream counts as an error too, which catches stray bytes
  // behind the trailer.
  if (rc != Z_STREAM_END || zs.avail_in != 0) throw std::runtime_error("not one gzip stream");
  return out;
}

// A body of `size` bytes with some repetition, as pages have.
std::string textOf(size_t size, std::string_view word) {
  std::string s;
  // The counter runs from 0 to 96 and starts over, so lines differ but recur. The loop may
  // overshoot, and the resize cuts the text to the exact size, possibly in the middle of a line.
  for (int i = 0; s.size() < size; ++i) s += std::string(word) + std::to_string(i % 97) + "\n";
  s.resize(size);
  return s;
}

// Calls the parser directly. The table covers letter case, spaces around parameters, malformed
// qualities and the precedence of a named gzip over the wildcard in either order.
TEST(AcceptsGzip, ReadsCodingsAndQualities) {
  struct Case {
    std::string_view header;
    bool want;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"deflate, gzip;q=1.0, br", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.5", true},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},  // an explicit refusal wins over the wildcard
      {"gzip;q=0, *", false},
      {"deflate, br", false},
      {"identity", false},
      {"gzipx, agzip", false},  // whole tokens only
      {"gzip;q=bogus", false},
  };
  // The quotes make the empty header visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.want) << "'" << c.header << "'";
}

// The listener with a handler that answers each path with a fixed body.
class CompressHttp : public ::testing::Test {
 protected:
  // One listener serves the whole suite. Port 0 lets the system pick a free port, which the tests
  // then read from port(), so parallel test runs don't collide.
  static void SetUpTestSuite() {
    server_ = new HttpServer(
        [](ResponseWriter& w, const HttpRequest& r) {
          // at() throws for a path not in the table, so every path a test requests needs an entry
          // there.
          const Answer& a = answers().at(r.path);
          // Without a type the header stays unset, which leaves the sniffing to compressAnswer.
          if (!a.type.empty()) w.header().set("Content-Type", a.type);
          if (!a.encoding.empty()) w.header().set("Content-Encoding", a.encoding);
          // A partial answer carries its range as a real one would; compressAnswer passes over it
          // for the status as well as for this header.
          if (a.status == 206) w.header().set("Content-Range", "bytes 0-4095/9000");
          w.writeHeader(a.status);
          w.write(a.body);
        },
        HttpServerOptions{.port = 0, .loopbackOnly = true});
    ASSERT_TRUE(server_->listen());
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // An empty type or encoding means that the header is not set.
  struct Answer {
    std::string type;
    std::string body;
    std::string encoding;
    int status = 200;
  };
  // Built on first use and constant afterwards. The initialisation of a local static is
  // thread-safe, so the server's threads and the test can both call this without a lock.
  static const std::map<std::string, Answer>& answers() {
    static const std::map<std::string, Answer> a = [] {
      // The PNG signature is followed by text that would shrink well, so it is the content type
      // that keeps this body plain.
      std::string png = "\x89PNG\r\n\x1a\n" + textOf(8000, "pixel");
      std::string packed;
      // Real gzip bytes declared as such: compressAnswer stops at the Content-Encoding check,
      // before it looks at type or size.
      gzipCompress(textOf(8000, "log line "), packed);
      // /exact and /small have 1024 and 1023 bytes, one on each side of the limit: a body of
      // exactly kMinCompressSize is compressed, one byte less is not.
      return std::map<std::string, Answer>{
          {"/page", {"text/html; charset=utf-8", textOf(20000, "<td>server"), "", 200}},
          {"/api", {"application/json", textOf(5000, "{\"cpu\":"), "", 200}},
          {"/style.css", {"text/css; charset=utf-8", textOf(3000, "td{color:red}"), "", 200}},
          {"/app.js", {"application/javascript", textOf(3000, "var x="), "", 200}},
          {"/export.csv", {"text/csv", textOf(3000, "a,b,c,"), "", 200}},
          {"/sniffed", {"", "<!DOCTYPE html><html>" + textOf(3000, "<p>row"), "", 200}},
          {"/exact", {"text/plain", textOf(kMinCompressSize, "x"), "", 200}},
          {"/small", {"text/plain", textOf(kMinCompressSize - 1, "x"), "", 200}},
          {"/image.png", {"image/png", png, "", 200}},
          {"/log.gz", {"text/plain", packed, "gzip", 200}},
          {"/partial", {"text/plain", textOf(4096, "part"), "", 206}},
          {"/missing", {"text/html", textOf(2000, "not found "), "", 404}},
      };
    }();
    return a;
  }

  static inline HttpServer* server_ = nullptr;
};

// Sends each case through the listener and compares what arrives with the table entry.
TEST_F(CompressHttp, CompressesTextAnswersTheClientAccepts) {
  // The two flags differ when the client takes no gzip but the answer has a gzip form: the body is
  // plain, yet Vary must still be there. Where the answer itself rules gzip out, both are false.
  struct Case {
    std::string_view path;
    std::string_view acceptEncoding;
    bool gzipped;
    bool varies;  // names Accept-Encoding in Vary
  } cases[] = {
      {"/page", "gzip, deflate, br", true, true},
      {"/page", "", false, true},
      {"/page", "gzip;q=0", false, true},
      {"/page", "br, *;q=0.1", true, true},
      {"/api", "gzip", true, true},
      {"/style.css", "gzip", true, true},
      {"/app.js", "gzip", true, true},
      {"/export.csv", "gzip", true, true},
      {"/sniffed", "gzip", true, true},
      {"/missing", "gzip", true, true},
      {"/exact", "gzip", true, true},
      {"/small", "gzip", false, false},
      {"/image.png", "gzip", false, false},
      {"/log.gz", "gzip", false, false},   // already compressed: sent as written
      {"/partial", "gzip", false, false},  // byte ranges refer to the plain body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " '" + std::string(c.acceptEncoding) + "'");
    const Answer& want = answers().at(std::string(c.path));
    Reply r = fetch(server_->port(), "GET", c.path, c.acceptEncoding);
    EXPECT_EQ(r.status, want.status);
    // Must be the length of the body as sent, so the compressed size where gzip was applied.
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    // The empty string stands for a missing Vary field.
    EXPECT_EQ(r.headers["vary"], c.varies ? "Accept-Encoding" : "");
    if (c.gzipped) {
      EXPECT_EQ(r.headers["content-encoding"], "gzip");
      EXPECT_LT(r.body.size(), want.body.size());
      EXPECT_EQ(gunzip(r.body), want.body);
    } else {
      // "gzip" for /log.gz, which the handler declared itself, and empty for the other plain
      // answers.
      EXPECT_EQ(r.headers["content-encoding"], want.encoding);
      EXPECT_EQ(r.body, want.body);
    }
    // /sniffed has no type in the table, so it is left out here and checked after the loop.
    if (!want.type.empty()) {
      EXPECT_EQ(r.headers["content-type"], want.type);
    }
  }
  // A sniffed type is judged from the plain body, not from the gzip bytes.
  EXPECT_EQ(fetch(server_->port(), "GET", "/sniffed", "gzip").headers["content-type"],
            "text/html; charset=utf-8");
}

// Compares a HEAD answer with the GET answer for the same path and encoding, once with gzip and
// once without the field.
TEST_F(CompressHttp, HeadAnnouncesWhatGetSends) {
  for (std::string_view accept : {"gzip", ""}) {
    SCOPED_TRACE(std::string(accept));
    Reply get = fetch(server_->port(), "GET", "/page", accept);
    Reply head = fetch(server_->port(), "HEAD", "/page", accept);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // HEAD has no body of its own to measure, so the length must equal the bytes GET delivered:
    // the packed size for gzip, the full page otherwise.
    EXPECT_EQ(head.headers["content-length"], std::to_string(get.body.size()));
    EXPECT_EQ(head.headers["content-encoding"], get.headers["content-encoding"]);
    EXPECT_EQ(head.headers["vary"], "Accept-Encoding");
  }
}

// Covers the three ways an existing Vary is treated: another field is extended, the same name in a
// different case is kept as it is, and "*" stays alone.
TEST(CompressAnswer, AddsToAnExistingVaryOnce) {
  HttpRequest r;
  r.headers.set("Accept-Encoding", "gzip");
  for (auto [before, after] :
       {std::pair<std::string_view, std::string_view>{"Cookie", "Cookie, Accept-Encoding"},
        {"accept-encoding", "accept-encoding"},
        {"*", "*"}}) {
    ResponseWriter w;
    w.header().set("Content-Type", "text/html");
    w.header().set("Vary", std::string(before));
    w.write(textOf(4000, "row"));
    compressAnswer(r, w);
    EXPECT_EQ(w.header().get("Vary"), after);
    // Also proves that the body was compressed, since gunzip throws on plain text.
    EXPECT_EQ(gunzip(w.body()), textOf(4000, "row"));
  }
}

// An embedded text file is compressed once: every request that takes gzip
// gets the kept form, the same bytes and fields the listener would make
// from the plain answer; ranges and files read from disk stay as they were.
TEST(EmbeddedFiles, KeepTheGzipFormTheListenerWouldMake) {
  const std::string name = "/css/tolvane.css";
  const auto plainBytes = FSByte(false, name);
  ASSERT_TRUE(plainBytes);
  // A smaller file would be left plain by compressAnswer, and the comparisons below would have no
  // gzip form to work with.
  ASSERT_GE(plainBytes->size(), kMinCompressSize);
  HttpRequest gz;
  gz.method = "GET";
  gz.headers.set("Accept-Encoding", "gzip");
  HttpRequest plain;
  plain.method = "GET";

  ResponseWriter listener;  // the plain answer, compressed as the listener does
  // plain has no Accept-Encoding, so the file is written uncompressed; the gzip request then goes
  // to compressAnswer only.
  serveFile(listener, plain, *embeddedFS(), name);
  compressAnswer(gz, listener);
  ASSERT_EQ(listener.header().get("Content-Encoding"), "gzip");
  // Two rounds, so that a repeated request is held to the same bytes and fields as the first.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ResponseWriter w;
    serveFile(w, gz, *embeddedFS(), name);
    compressAnswer(gz, w);  // leaves an answer that already has its encoding
    EXPECT_EQ(w.status(), 200);
    // Compares the packed bytes themselves, which is stricter than unpacking to the same text.
    EXPECT_EQ(w.body(), listener.body());
    EXPECT_EQ(gunzip(w.body()), *plainBytes);
    for (const char* field : {"Content-Encoding", "Vary", "Content-Type", "Last-Modified"})
      EXPECT_EQ(w.header().get(field), listener.header().get(field)) << field;
  }

  // compressAnswer is not called here, so this shows what serveFile writes by itself for a client
  // without gzip.
  ResponseWriter refused;
  serveFile(refused, plain, *embeddedFS(), name);
  EXPECT_EQ(refused.body(), *plainBytes);
  EXPECT_FALSE(refused.header().has("Content-Encoding"));

  // Copied from gz, so this request accepts gzip as well and the range has to take precedence.
  // Bytes 0-9 include both ends, which makes ten bytes of the plain file.
  HttpRequest range = gz;
  range.headers.set("Range", "bytes=0-9");
  ResponseWriter part;
  serveFile(part, range, *embeddedFS(), name);
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), plainBytes->substr(0, 10));
  EXPECT_FALSE(part.header().has("Content-Encoding"));

  // A name with no gzip form gives an empty result, not an error.
  EXPECT_TRUE(embeddedFS()->gzipped("/css").empty());  // a folder
  EXPECT_TRUE(embeddedFS()->gzipped("/css/nope.css").empty());
}

}  // namespace
}  // namespace tolvane
