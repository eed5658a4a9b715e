#include "db/db.h"

#include "util/utf8.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace tolvane::db {
namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC must use 2-byte SQLWCHAR");

constexpr SQLSMALLINT kSsTimestampOffset = -155;

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The process-wide ODBC 3 environment.
SQLHENV env() {
  static SQLHENV h = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV(SQL_NULL_HENV);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return h;
}

struct Diag {
  std::string text;
  bool connectionLost = false;  // SQLSTATE class 08
};

// "[FreeTDS][SQL Server]message (state/native); ..." from every diagnostic record.
Diag diagnostics(SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  for (SQLSMALLINT i = 1; i <= 10; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR msg[2048];
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, h, i, state, &native, msg, 2048, &len);
    if (!ok(rc)) break;
    size_t n = std::min<size_t>(std::max<SQLSMALLINT>(len, 0), 2047);
    std::string st = utf16ToUtf8(reinterpret_cast<const char16_t*>(state), 5);
    if (st.starts_with("08")) d.connectionLost = true;
    if (!d.text.empty()) d.text += "; ";
    d.text += utf16ToUtf8(reinterpret_cast<const char16_t*>(msg), n);
    d.text += native != 0 ? fmt::format(" ({}/{})", st, native) : fmt::format(" ({})", st);
  }
  if (d.text.empty()) d.text = "unknown ODBC error";
  return d;
}

Error odbcError(std::string_view function, SQLSMALLINT type, SQLHANDLE h) {
  return Error(fmt::format("{}: {}", function, diagnostics(type, h).text));
}

Time fromTimestamp(const SQL_TIMESTAMP_STRUCT& ts) {
  using namespace std::chrono;
  sys_days day{year(ts.year) / month(ts.month) / std::chrono::day(ts.day)};
  SysTime tp =
      day + hours(ts.hour) + minutes(ts.minute) + seconds(ts.second) + nanoseconds(ts.fraction);
  return Time(tp);
}

// The driver's socket of one connection. The driver never tells which
// descriptor it uses, so its connect(2) is watched (see connect() below)
// while the connection is made, on the thread that makes it. Broken from
// another thread, it ends whatever call waits on it at once: the driver
// reads the end of the stream and fails the call.
class DriverSocket {
 public:
  // The driver connects `fd` (its last attempt counts).
  void record(int fd) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    cookie_ = cookieOf(fd);
    if (broken_) shutDownLocked();
  }
  // Shuts the socket down now, or as soon as it is recorded.
  void breakNow() {
    std::lock_guard lock(mu_);
    broken_ = true;
    shutDownLocked();
  }

 private:
  // The kernel's number for the socket, never reused while it lives; 0 when
  // fd is no socket.
  static uint64_t cookieOf(int fd) {
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0) return 0;
    return cookie;
  }
  // Only while the descriptor still holds that socket: once the driver has
  // closed it, the number may belong to anything.
  void shutDownLocked() {
    if (fd_ >= 0 && cookie_ != 0 && cookieOf(fd_) == cookie_) ::shutdown(fd_, SHUT_RDWR);
  }

  std::mutex mu_;
  int fd_ = -1;
  uint64_t cookie_ = 0;
  bool broken_ = false;
};

// The socket of the connection being made on this thread, if any.
thread_local DriverSocket* tlConnecting = nullptr;

}  // namespace
}  // namespace tolvane::db

// The driver reaches connect(2) through the dynamic linker, which finds
// this definition first (the executables export it: src/db/CMakeLists.txt).
// It passes every call on and notes the descriptor of a TCP connection that
// the driver makes for a connection of this layer.
extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  using Connect = int (*)(int, const struct sockaddr*, socklen_t);
  static const Connect next = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  const int rc = next(fd, addr, len);
  const int err = errno;
  if (tolvane::db::tlConnecting && addr &&
      (addr->sa_family == AF_INET || addr->sa_family == AF_INET6))
    tolvane::db::tlConnecting->record(fd);
  errno = err;
  return rc;
}

namespace tolvane::db {
namespace {

struct Conn {
  SQLHDBC dbc = SQL_NULL_HDBC;
  DriverSocket socket;
  // Kept from one statement to the next (allocating one costs more than a
  // small statement's round trip); freed after a statement that failed.
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  Time created;
  ~Conn() {
    if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (dbc != SQL_NULL_HDBC) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
  }
  bool dead() const {
    SQLUINTEGER v = SQL_CD_FALSE;
    SQLRETURN rc = SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &v, 0, nullptr);
    return ok(rc) && v == SQL_CD_TRUE;
  }
};

// Reads a character or binary value, in pieces when it is long.
Result<Value> readChunks(SQLHSTMT st, SQLUSMALLINT col, bool binary) {
  char16_t buf[4096];
  std::vector<uint8_t> out;  // only for a value longer than the buffer
  const SQLSMALLINT ctype = binary ? SQL_C_BINARY : SQL_C_WCHAR;
  const SQLLEN room =
      binary ? sizeof buf : sizeof buf - sizeof(SQLWCHAR);  // WCHAR: room for the terminator
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(st, col, ctype, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!ok(rc)) return fail(odbcError("SQLGetData", SQL_HANDLE_STMT, st));
    if (ind == SQL_NULL_DATA) return Value{};
    SQLLEN n = (ind == SQL_NO_TOTAL || ind > room) ? room : ind;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buf);
    if (rc == SQL_SUCCESS && out.empty()) {  // the whole value in one piece (nearly always)
      if (binary) return Value{Bytes(bytes, bytes + n)};
      return Value{utf16ToUtf8(buf, static_cast<size_t>(n) / 2)};
    }
    out.insert(out.end(), bytes, bytes + n);
    if (rc == SQL_SUCCESS) break;
  }
  if (binary) return Value{Bytes(std::move(out))};
  std::u16string text(out.size() / 2, u'\0');
  std::memcpy(text.data(), out.data(), text.size() * 2);
  return Value{utf16ToUtf8(text)};
}

Result<Value> readColumn(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT sqlType) {
  SQLLEN ind = 0;
  auto check = [&](SQLRETURN rc) -> Status {
    if (!ok(rc)) return fail(odbcError("SQLGetData", SQL_HANDLE_STMT, st));
    return {};
  };
  switch (sqlType) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT: {
      SQLBIGINT v = 0;
      if (auto s = check(SQLGetData(st, col, SQL_C_SBIGINT, &v, 0, &ind)); !s)
        return fail(s.error());
      if (ind == SQL_NULL_DATA) return Value{};
      return Value{static_cast<int64_t>(v)};
    }
    case SQL_BIT: {
      unsigned char v = 0;
      if (auto s = check(SQLGetData(st, col, SQL_C_BIT, &v, 0, &ind)); !s) return fail(s.error());
      if (ind == SQL_NULL_DATA) return Value{};
      return Value{v != 0};
    }
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE: {
      double v = 0;
      if (auto s = check(SQLGetData(st, col, SQL_C_DOUBLE, &v, 0, &ind)); !s)
        return fail(s.error());
      if (ind == SQL_NULL_DATA) return Value{};
      return Value{v};
    }
    case SQL_TYPE_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_DATETIME:
    case kSsTimestampOffset: {
      SQL_TIMESTAMP_STRUCT v{};
      if (auto s = check(SQLGetData(st, col, SQL_C_TYPE_TIMESTAMP, &v, sizeof v, &ind)); !s)
        return fail(s.error());
      if (ind == SQL_NULL_DATA) return Value{};
      return Value{fromTimestamp(v)};
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return readChunks(st, col, true);
    default:
      return readChunks(st, col, false);
  }
}

// ---------------------------------------------------------------- block reads
// A result set whose columns all have a small fixed room is read a block of
// rows at a time into bound buffers: one driver call per block instead of
// one per value (each takes the driver's locks).

// How a column is bound: its C type and the room for one value, in bytes.
struct Binding {
  SQLSMALLINT ctype = 0;
  SQLLEN width = 0;
};

// Text and binary columns declared up to this long are bound; longer or
// unsized ones (the MAX types, XML, sql_variant) are read value by value.
constexpr SQLULEN kMaxBoundChars = 1024;
constexpr size_t kBlockBytes = 32 * 1024;
constexpr size_t kMaxBlockRows = 256;

// The binding a column reads the same values through as readColumn, or
// none when it must be read value by value.
std::optional<Binding> bindingFor(SQLSMALLINT sqlType, SQLULEN size) {
  switch (sqlType) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIGINT:
      return Binding{SQL_C_SBIGINT, sizeof(SQLBIGINT)};
    case SQL_BIT:
      return Binding{SQL_C_BIT, sizeof(unsigned char)};
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
      return Binding{SQL_C_DOUBLE, sizeof(double)};
    case SQL_TYPE_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_DATETIME:
    case kSsTimestampOffset:
      return Binding{SQL_C_TYPE_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT)};
    case SQL_BINARY:
    case SQL_VARBINARY:
      if (size == 0 || size > kMaxBoundChars) return std::nullopt;
      return Binding{SQL_C_BINARY, static_cast<SQLLEN>(size)};
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_DECIMAL:
    case SQL_NUMERIC:
    case SQL_GUID:
      if (size == 0 || size > kMaxBoundChars) return std::nullopt;
      // Room for a sign and a decimal point (DECIMAL, NUMERIC) and the terminator.
      return Binding{SQL_C_WCHAR, static_cast<SQLLEN>((size + 3) * sizeof(SQLWCHAR))};
    default:
      return std::nullopt;
  }
}

// The buffers of one block: per column, `rows` values of its width and
// `rows` length indicators. The memory is kept per thread (a poll worker
// allocates it once), so a thread reads one block at a time.
class Block {
 public:
  Block(const std::vector<Binding>& cols, size_t rows) : cols_(cols), rows_(rows) {
    size_t words = 0;
    for (const Binding& b : cols_) {
      offsets_.push_back(words);
      words += wordsFor(static_cast<size_t>(b.width) * rows_) + wordsFor(sizeof(SQLLEN) * rows_);
    }
    thread_local std::vector<uint64_t> storage;
    if (storage.size() < words) storage.resize(words);
    base_ = storage.data();
  }
  static size_t rowsFor(const std::vector<Binding>& cols) {
    size_t rowBytes = 0;
    for (const Binding& b : cols) rowBytes += static_cast<size_t>(b.width) + sizeof(SQLLEN);
    return std::clamp<size_t>(kBlockBytes / std::max<size_t>(rowBytes, 1), 1, kMaxBlockRows);
  }
  size_t rows() const { return rows_; }
  char* data(size_t col) { return reinterpret_cast<char*>(base_ + offsets_[col]); }
  SQLLEN* indicators(size_t col) {
    return reinterpret_cast<SQLLEN*>(base_ + offsets_[col] +
                                     wordsFor(static_cast<size_t>(cols_[col].width) * rows_));
  }

  // Appends the value of column `col` in row `row` of the block to `out`,
  // built in place (no temporary per column); false when the value did not
  // fit its declared room.
  bool appendValue(size_t col, size_t row, std::vector<Value>& out) {
    const SQLLEN ind = indicators(col)[row];
    if (ind == SQL_NULL_DATA) {
      out.emplace_back();
      return true;
    }
    const Binding& b = cols_[col];
    const char* p = data(col) + static_cast<size_t>(b.width) * row;
    switch (b.ctype) {
      case SQL_C_SBIGINT: {
        SQLBIGINT v;
        std::memcpy(&v, p, sizeof v);
        out.emplace_back(std::in_place_type<int64_t>, v);
        return true;
      }
      case SQL_C_BIT:
        out.emplace_back(std::in_place_type<bool>, *p != 0);
        return true;
      case SQL_C_DOUBLE: {
        double v;
        std::memcpy(&v, p, sizeof v);
        out.emplace_back(std::in_place_type<double>, v);
        return true;
      }
      case SQL_C_TYPE_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT v;
        std::memcpy(&v, p, sizeof v);
        out.emplace_back(std::in_place_type<Time>, fromTimestamp(v));
        return true;
      }
      default:
        break;
    }
    const bool binary = b.ctype == SQL_C_BINARY;
    const SQLLEN room = binary ? b.width : b.width - static_cast<SQLLEN>(sizeof(SQLWCHAR));
    if (ind < 0 || ind > room) return false;
    if (binary) {
      out.emplace_back(std::in_place_type<Bytes>, p, p + ind);
    } else {
      out.emplace_back(
          std::in_place_type<std::string>,
          utf16ToUtf8(reinterpret_cast<const char16_t*>(p), static_cast<size_t>(ind) / 2));
    }
    return true;
  }

 private:
  static size_t wordsFor(size_t bytes) { return (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t); }
  const std::vector<Binding>& cols_;
  size_t rows_;
  std::vector<size_t> offsets_;
  uint64_t* base_ = nullptr;
};

struct Bound {
  std::vector<std::u16string> texts;
  std::vector<int64_t> ints;
  std::vector<int32_t> int32s;
  std::vector<double> doubles;
  std::vector<unsigned char> bits;
  std::vector<SQLLEN> lens;
};

Status bindParams(SQLHSTMT st, const Params& params, Bound& b) {
  const size_t n = params.size();
  b.texts.resize(n);
  b.ints.resize(n);
  b.int32s.resize(n);
  b.doubles.resize(n);
  b.bits.resize(n);
  b.lens.resize(n);
  for (size_t i = 0; i < n; ++i) {
    SQLUSMALLINT idx = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc;
    const Param& p = params[i];
    if (auto* s = std::get_if<std::string>(&p)) {
      b.texts[i] = utf8ToUtf16(*s);
      b.lens[i] = static_cast<SQLLEN>(b.texts[i].size() * sizeof(SQLWCHAR));
      SQLULEN size = std::max<size_t>(1, b.texts[i].size());
      rc = SQLBindParameter(st, idx, SQL_PARAM_INPUT, SQL_C_WCHAR,
                            size > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, size, 0,
                            b.texts[i].data(), b.lens[i], &b.lens[i]);
    } else if (auto* v = std::get_if<int64_t>(&p)) {
      b.ints[i] = *v;
      rc = SQLBindParameter(st, idx, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &b.ints[i],
                            0, nullptr);
    } else if (auto* v32 = std::get_if<int32_t>(&p)) {
      b.int32s[i] = *v32;
      rc = SQLBindParameter(st, idx, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &b.int32s[i],
                            0, nullptr);
    } else if (auto* d = std::get_if<double>(&p)) {
      b.doubles[i] = *d;
      rc = SQLBindParameter(st, idx, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0,
                            &b.doubles[i], 0, nullptr);
    } else if (auto* t = std::get_if<bool>(&p)) {
      b.bits[i] = *t ? 1 : 0;
      rc = SQLBindParameter(st, idx, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &b.bits[i], 0,
                            nullptr);
    } else {
      b.lens[i] = SQL_NULL_DATA;
      rc = SQLBindParameter(st, idx, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr, 0,
                            &b.lens[i]);
    }
    if (!ok(rc)) return fail(odbcError("SQLBindParameter", SQL_HANDLE_STMT, st));
  }
  return {};
}

struct Outcome {
  Rows rows;
  bool hasRows = false;
  int64_t affected = -1;
};

}  // namespace

const Error& ErrNoRows() {
  static const Error e("sql: no rows in result set");
  return e;
}

struct ConnectionPool::State {
  mutable std::mutex mu;
  std::deque<std::unique_ptr<Conn>> idle;
  std::string connectionString;  // of the idle connections; never logged
  int maxIdle = 1;
  bool dropOnError = false;  // a kept pool: a connection that saw an error is not reused
  bool closed = false;
  int64_t connects = 0;

  static bool expired(const Conn& c, Duration lifetime) {
    return lifetime.count() > 0 && since(c.created) >= lifetime;
  }

  // An idle connection made with this string, within the lifetime and not
  // reported dead; nullptr when there is none. Stale ones go to `stale`.
  std::unique_ptr<Conn> take(const std::string& cs, Duration lifetime,
                             std::vector<std::unique_ptr<Conn>>& stale) {
    std::lock_guard lock(mu);
    if (cs != connectionString) {
      for (auto& c : idle) stale.push_back(std::move(c));
      idle.clear();
      return nullptr;
    }
    while (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      if (expired(*c, lifetime) || c->dead()) {
        stale.push_back(std::move(c));
        continue;
      }
      return c;
    }
    return nullptr;
  }

  // Keeps the connection for reuse, or returns it to be disconnected.
  std::unique_ptr<Conn> give(std::unique_ptr<Conn> c, const std::string& cs, Duration lifetime) {
    std::lock_guard lock(mu);
    if (closed || expired(*c, lifetime)) return c;
    if (cs != connectionString) {
      if (!idle.empty()) return c;  // the newer string wins only over an empty pool
      connectionString = cs;
    }
    if (static_cast<int>(idle.size()) >= maxIdle) return c;
    idle.push_back(std::move(c));
    return nullptr;
  }

  void drain(bool close) {
    std::deque<std::unique_ptr<Conn>> old;
    {
      std::lock_guard lock(mu);
      old.swap(idle);
      if (close) closed = true;
    }
    // Disconnected here, outside the lock.
  }
};

ConnectionPool::ConnectionPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
ConnectionPool::~ConnectionPool() = default;

std::shared_ptr<ConnectionPool> ConnectionPool::create(int maxIdle) {
  auto st = std::make_shared<State>();
  st->maxIdle = std::max(1, maxIdle);
  st->dropOnError = true;
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(st)));
}

void ConnectionPool::clear() { state_->drain(false); }
void ConnectionPool::close() { state_->drain(true); }

bool ConnectionPool::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

int64_t ConnectionPool::connectCount() const {
  std::lock_guard lock(state_->mu);
  return state_->connects;
}

int ConnectionPool::idleCount() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->idle.size());
}

struct DB::Impl {
  std::string connectionString;  // holds a password: never logged or put in an error
  mutable std::mutex mu;
  Options options;
  std::shared_ptr<ConnectionPool::State> pool;
  bool ownPool = true;
  bool abandoned = false;
  int64_t connects = 0;
  // Connections a call of the handle is using (or making) now: abandon()
  // breaks their sockets.
  std::vector<Conn*> inUse;

  // Lists a connection as in use for the guard's life; on a handle given
  // up, its socket is broken at once.
  class InUse {
   public:
    InUse(Impl& impl, Conn& c) : impl_(impl), c_(c) {
      std::lock_guard lock(impl_.mu);
      impl_.inUse.push_back(&c_);
      if (impl_.abandoned) c_.socket.breakNow();
    }
    ~InUse() {
      std::lock_guard lock(impl_.mu);
      std::erase(impl_.inUse, &c_);
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    Impl& impl_;
    Conn& c_;
  };

  Result<std::unique_ptr<Conn>> connect(const Options& opt) {
    SQLHENV e = env();
    if (e == SQL_NULL_HENV) return fail("SQLAllocHandle: cannot create the ODBC environment");
    auto c = std::make_unique<Conn>();
    if (!ok(SQLAllocHandle(SQL_HANDLE_DBC, e, &c->dbc))) {
      c->dbc = SQL_NULL_HDBC;
      return fail(odbcError("SQLAllocHandle", SQL_HANDLE_ENV, e));
    }
    auto atLeastOne = [](std::chrono::seconds s) {
      return reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(std::max<int64_t>(1, s.count())));
    };
    SQLSetConnectAttr(c->dbc, SQL_ATTR_LOGIN_TIMEOUT, atLeastOne(opt.loginTimeout), 0);
    SQLSetConnectAttr(c->dbc, SQL_ATTR_CONNECTION_TIMEOUT, atLeastOne(opt.connectionTimeout), 0);
    std::u16string cs = utf8ToUtf16(connectionString);
    SQLRETURN rc;
    {
      InUse held(*this, *c);
      tlConnecting = &c->socket;
      rc = SQLDriverConnectW(c->dbc, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()),
                             static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr,
                             SQL_DRIVER_NOPROMPT);
      tlConnecting = nullptr;
    }
    if (!ok(rc)) {
      Error err = odbcError("SQLDriverConnect", SQL_HANDLE_DBC, c->dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, c->dbc);
      c->dbc = SQL_NULL_HDBC;
      return fail(err);
    }
    c->created = Time::now();
    {
      std::lock_guard lock(mu);
      ++connects;
    }
    std::lock_guard lock(pool->mu);
    ++pool->connects;
    return c;
  }

  // A kept connection, or a new one.
  Result<std::unique_ptr<Conn>> acquire(bool& reused) {
    Options opt;
    {
      std::lock_guard lock(mu);
      if (abandoned) return fail("db: the handle was given up");
      opt = options;
    }
    std::vector<std::unique_ptr<Conn>> stale;  // disconnected outside every lock
    if (auto c = pool->take(connectionString, opt.maxLifetime, stale)) {
      reused = true;
      return c;
    }
    stale.clear();
    reused = false;
    return connect(opt);
  }

  // Hands a connection back after a statement; `failed`: the statement failed.
  void release(std::unique_ptr<Conn> c, bool failed) {
    Duration lifetime;
    bool gone = false;
    {
      std::lock_guard lock(mu);
      gone = abandoned;
      lifetime = options.maxLifetime;
    }
    // Not kept: disconnected here, outside the locks.
    if (gone || (failed && pool->dropOnError)) return;
    c = pool->give(std::move(c), connectionString, lifetime);
  }

  // Runs `f` on the connection's kept statement handle. After a success
  // the handle is closed and kept for the next statement; after a failure
  // it is freed, so the next statement starts on a fresh one.
  template <typename F>
  auto onKeptStatement(Conn& c, bool& lost, F f) -> decltype(f(SQLHSTMT{})) {
    if (c.stmt == SQL_NULL_HSTMT) {
      SQLHSTMT h = SQL_NULL_HSTMT;
      if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &h))) {
        lost = c.dead();
        return fail(odbcError("SQLAllocHandle", SQL_HANDLE_DBC, c.dbc));
      }
      c.stmt = h;
    }
    auto out = f(c.stmt);
    if (succeeded(out) && ok(SQLFreeStmt(c.stmt, SQL_CLOSE)) &&
        ok(SQLFreeStmt(c.stmt, SQL_RESET_PARAMS)))
      return out;
    SQLFreeHandle(SQL_HANDLE_STMT, c.stmt);
    c.stmt = SQL_NULL_HSTMT;
    return out;
  }

  static bool succeeded(const Result<Outcome>& r) { return r.has_value(); }
  static bool succeeded(const Result<std::vector<Result<Rows>>>& r) {
    return r && std::all_of(r->begin(), r->end(), [](const auto& x) { return x.has_value(); });
  }

  void setQueryTimeout(SQLHSTMT h) {
    std::chrono::seconds qt;
    {
      std::lock_guard lock(mu);
      qt = options.queryTimeout;
    }
    SQLSetStmtAttr(
        h, SQL_ATTR_QUERY_TIMEOUT,
        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(std::max<int64_t>(0, qt.count()))), 0);
  }

  // The statement's failure, from its diagnostics; marks a lost connection.
  static Error failure(Conn& c, SQLHSTMT h, std::string_view fn, bool& lost) {
    Diag d = diagnostics(SQL_HANDLE_STMT, h);
    lost = d.connectionLost || c.dead();
    return Error(fmt::format("{}: {}", fn, d.text));
  }

  // The rows of the current result set, which has `ncols` columns.
  //
  // A fetch that fails before the set's first row reports what follows the
  // set: when a set is empty, the driver has already read its end while
  // looking for the first row, so the error is the next statement's of a
  // batch (a statement's own error before its first row fails the execute
  // or the move to its result). When `next` is given, it takes that error
  // and the set reads as empty; without it the error fails the set.
  static Result<Rows> readRows(Conn& c, SQLHSTMT h, SQLSMALLINT ncols, bool& lost,
                               std::optional<Error>* next = nullptr) {
    Rows out;
    std::vector<SQLSMALLINT> types(ncols);
    std::vector<SQLULEN> sizes(ncols);
    auto names = std::make_shared<std::vector<std::string>>();
    for (SQLSMALLINT i = 1; i <= ncols; ++i) {
      SQLWCHAR name[256];
      SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!ok(SQLDescribeColW(h, i, name, 256, &nameLen, &type, &size, &digits, &nullable)))
        return fail(failure(c, h, "SQLDescribeCol", lost));
      types[i - 1] = type;
      sizes[i - 1] = size;
      names->push_back(utf16ToUtf8(reinterpret_cast<const char16_t*>(name),
                                   std::min<size_t>(std::max<SQLSMALLINT>(nameLen, 0), 255)));
    }
    out.columns = *names;
    std::vector<Binding> bindings;
    for (SQLSMALLINT i = 0; i < ncols; ++i) {
      auto b = bindingFor(types[i], sizes[i]);
      if (!b) break;
      bindings.push_back(*b);
    }
    if (bindings.size() == static_cast<size_t>(ncols)) {
      if (auto st = readBlocks(c, h, bindings, names, out, lost, next); !st)
        return fail(st.error());
      return out;
    }
    for (;;) {
      SQLRETURN rc = SQLFetch(h);
      if (rc == SQL_NO_DATA) break;
      if (!ok(rc)) {
        Error e = failure(c, h, "SQLFetch", lost);
        if (!next || !out.rows.empty()) return fail(std::move(e));
        *next = std::move(e);
        break;
      }
      std::vector<Value> values;
      values.reserve(ncols);
      for (SQLSMALLINT i = 1; i <= ncols; ++i) {
        auto v = readColumn(h, static_cast<SQLUSMALLINT>(i), types[i - 1]);
        if (!v) {
          lost = c.dead();
          return fail(wrap(fmt::format("column {} ({})", i - 1, (*names)[i - 1]), v.error()));
        }
        values.push_back(std::move(*v));
      }
      out.rows.emplace_back(names, std::move(values));
    }
    return out;
  }

  // Reads the current result set's rows a block at a time through
  // `bindings`, one per column; the statement is unbound afterwards.
  static Status readBlocks(Conn& c, SQLHSTMT h, const std::vector<Binding>& bindings,
                           const std::shared_ptr<std::vector<std::string>>& names, Rows& out,
                           bool& lost, std::optional<Error>* next) {
    Block block(bindings, Block::rowsFor(bindings));
    SQLULEN fetched = 0;
    struct Unbind {
      SQLHSTMT h;
      ~Unbind() {
        SQLFreeStmt(h, SQL_UNBIND);
        SQLSetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{1}), 0);
        SQLSetStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
      }
    } unbind{h};
    if (!ok(SQLSetStmtAttr(h, SQL_ATTR_ROW_ARRAY_SIZE,
                           reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(block.rows())), 0)) ||
        !ok(SQLSetStmtAttr(h, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0)))
      return fail(failure(c, h, "SQLSetStmtAttr", lost));
    // Last column first: the driver then sizes its binding records once,
    // not once per column.
    for (size_t i = bindings.size(); i-- > 0;) {
      if (!ok(SQLBindCol(h, static_cast<SQLUSMALLINT>(i + 1), bindings[i].ctype, block.data(i),
                         bindings[i].width, block.indicators(i))))
        return fail(failure(c, h, "SQLBindCol", lost));
    }
    for (;;) {
      fetched = 0;
      SQLRETURN rc = SQLFetch(h);
      if (rc == SQL_NO_DATA) break;
      if (!ok(rc)) {
        Error e = failure(c, h, "SQLFetch", lost);
        if (!next || !out.rows.empty() || fetched > 0) return fail(std::move(e));
        *next = std::move(e);
        break;
      }
      fetched = std::min<SQLULEN>(fetched, block.rows());
      // The first block's rows; later blocks grow the list as it grows
      // (reserving exactly each time would move every row per block).
      if (out.rows.empty()) out.rows.reserve(fetched);
      for (SQLULEN r = 0; r < fetched; ++r) {
        std::vector<Value> values;
        values.reserve(bindings.size());
        for (size_t i = 0; i < bindings.size(); ++i) {
          if (!block.appendValue(i, r, values)) {
            return fail(wrap(fmt::format("column {} ({})", i, (*names)[i]),
                             Error("longer than its declared size")));
          }
        }
        out.rows.emplace_back(names, std::move(values));
      }
      // A short block is the end of the result set: the driver has read
      // past it, and another fetch would report what follows (the next
      // statement's error) as this one's.
      if (fetched < block.rows()) break;
    }
    return {};
  }

  // Runs the statements as one batch and reads one result set with columns
  // per statement, in order; stops at the first failure, whose error is
  // then the last element. There are fewer results than statements when
  // the batch ended early (the driver skips an empty result set that has no
  // row count). An error the server raises after a statement's rows is
  // charged to the next statement (to the last one's own when it is the
  // last): the driver does not say which statement raised it.
  std::vector<Result<Rows>> runBatch(Conn& c, SQLHSTMT h, std::string_view sql, size_t count,
                                     bool& lost) {
    setQueryTimeout(h);
    std::vector<Result<Rows>> out;
    std::u16string text = utf8ToUtf16(sql);
    SQLRETURN rc = SQLExecDirectW(h, reinterpret_cast<SQLWCHAR*>(text.data()),
                                  static_cast<SQLINTEGER>(text.size()));
    if (!ok(rc) && rc != SQL_NO_DATA) {
      out.push_back(fail(failure(c, h, "SQLExecDirect", lost)));
      return out;
    }
    // An error raised after a result: the next statement's.
    auto chargeNext = [&](Error e) {
      if (out.size() < count) {
        out.push_back(fail(std::move(e)));
      } else {
        out.back() = fail(std::move(e));
      }
    };
    while (rc != SQL_NO_DATA) {
      SQLSMALLINT ncols = 0;
      if (!ok(SQLNumResultCols(h, &ncols))) {
        out.push_back(fail(failure(c, h, "SQLNumResultCols", lost)));
        return out;
      }
      if (ncols > 0) {
        std::optional<Error> next;
        out.push_back(readRows(c, h, ncols, lost, &next));
        if (!out.back()) return out;
        if (next) {
          chargeNext(std::move(*next));
          return out;
        }
      }
      rc = SQLMoreResults(h);
      if (!ok(rc) && rc != SQL_NO_DATA) {
        chargeNext(failure(c, h, "SQLMoreResults", lost));
        return out;
      }
    }
    return out;
  }

  Result<Outcome> runOn(Conn& c, SQLHSTMT h, std::string_view sql, const Params& params,
                        bool wantRows, bool& lost) {
    setQueryTimeout(h);
    Bound bound;
    if (auto s = bindParams(h, params, bound); !s) return fail(s.error());
    std::u16string text = utf8ToUtf16(sql);
    SQLRETURN rc = SQLExecDirectW(h, reinterpret_cast<SQLWCHAR*>(text.data()),
                                  static_cast<SQLINTEGER>(text.size()));
    if (!ok(rc) && rc != SQL_NO_DATA) return fail(failure(c, h, "SQLExecDirect", lost));
    Outcome out;
    if (rc == SQL_NO_DATA) return out;
    for (;;) {
      SQLSMALLINT ncols = 0;
      if (!ok(SQLNumResultCols(h, &ncols))) return fail(failure(c, h, "SQLNumResultCols", lost));
      if (ncols == 0) {
        SQLLEN n = -1;
        if (ok(SQLRowCount(h, &n)) && n >= 0) out.affected = n;
      } else if (!out.hasRows && wantRows) {
        out.hasRows = true;
        auto rows = readRows(c, h, ncols, lost);
        if (!rows) return fail(rows.error());
        out.rows = std::move(*rows);
      }
      // Later results may carry an error (raised after the rows were sent).
      rc = SQLMoreResults(h);
      if (rc == SQL_NO_DATA) break;
      if (!ok(rc)) return fail(failure(c, h, "SQLMoreResults", lost));
    }
    return out;
  }

  // Runs `f(connection, lost)` on a kept or new connection and hands the
  // connection back; a kept connection the server had closed meanwhile is
  // replaced by a new one once.
  template <typename F>
  auto onConnection(F f) -> decltype(f(std::declval<Conn&>(), std::declval<bool&>())) {
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      auto c = acquire(reused);
      if (!c) return fail(c.error());
      bool lost = false;
      auto out = [&] {
        InUse held(*this, **c);
        return f(**c, lost);
      }();
      const bool good = succeeded(out);
      if (good || !lost) {
        release(std::move(*c), !good);
        return out;
      }
      // A handle given up meanwhile keeps the call's own failure.
      if (!reused || attempt > 0 || givenUp()) return out;
    }
  }

  bool givenUp() const {
    std::lock_guard lock(mu);
    return abandoned;
  }

  Result<Outcome> execute(std::string_view sql, const Params& params, bool wantRows) {
    if (!wantRows) {
      dropPrefetched();  // a change runs in order with the statements around it
    } else if (auto kept = takePrefetched(sql, params)) {
      if (!*kept) return fail(kept->error());
      Outcome out;
      out.hasRows = true;
      out.rows = std::move(**kept);
      return out;
    }
    return onConnection([&](Conn& c, bool& lost) {
      return onKeptStatement(c, lost,
                             [&](SQLHSTMT h) { return runOn(c, h, sql, params, wantRows, lost); });
    });
  }

  // Results of the last prefetch not yet asked for.
  struct Prefetched {
    std::string sql;
    Result<Rows> rows;
  };
  std::deque<Prefetched> prefetched;  // under mu

  // The kept result of this statement, if a prefetch holds one.
  std::optional<Result<Rows>> takePrefetched(std::string_view sql, const Params& params) {
    if (!params.empty()) return std::nullopt;
    std::lock_guard lock(mu);
    auto it = std::find_if(prefetched.begin(), prefetched.end(),
                           [&](const Prefetched& p) { return p.sql == sql; });
    if (it == prefetched.end()) return std::nullopt;
    auto out = std::move(it->rows);
    prefetched.erase(it);
    return out;
  }

  void dropPrefetched() {
    std::lock_guard lock(mu);
    prefetched.clear();
  }

  void prefetch(std::span<const std::string_view> statements) {
    // Row counts back on first: SET NOCOUNT ON lasts for the session, and
    // without a count the driver skips an empty result set, which would
    // hand every later result to the statement before it.
    std::string batch = "SET NOCOUNT OFF";
    for (std::string_view s : statements) {
      batch += '\n';
      batch += s;
    }
    auto got = onConnection([&](Conn& c, bool& lost) -> Result<std::vector<Result<Rows>>> {
      return onKeptStatement(c, lost, [&](SQLHSTMT h) -> Result<std::vector<Result<Rows>>> {
        return runBatch(c, h, batch, statements.size(), lost);
      });
    });
    std::lock_guard lock(mu);
    prefetched.clear();
    if (!got) {
      // No connection: the first statement reports it when it is run.
      prefetched.push_back({std::string(statements.front()), fail(got.error())});
      return;
    }
    for (size_t i = 0; i < std::min(got->size(), statements.size()); ++i)
      prefetched.push_back({std::string(statements[i]), std::move((*got)[i])});
  }
};

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() = default;

Result<std::shared_ptr<DB>> DB::open(std::string connectionString, Options options,
                                     std::shared_ptr<ConnectionPool> pool) {
  if (connectionString.empty()) return fail("db.open: empty connection string");
  auto impl = std::make_unique<Impl>();
  impl->connectionString = std::move(connectionString);
  impl->options = options;
  if (pool) {
    impl->pool = pool->state_;
    impl->ownPool = false;
  } else {
    impl->pool = std::make_shared<ConnectionPool::State>();
    impl->pool->maxIdle = options.maxIdle;
  }
  return std::shared_ptr<DB>(new DB(std::move(impl)));
}

Result<std::shared_ptr<DB>> DB::openDriver(std::string_view driverType,
                                           std::string connectionString, Options options,
                                           std::shared_ptr<ConnectionPool> pool) {
  std::string t(driverType);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t != "odbc") return fail(fmt::format("db.open: unknown driver type \"{}\"", driverType));
  return open(std::move(connectionString), options, std::move(pool));
}

void DB::setConnMaxLifetime(Duration d) {
  std::lock_guard lock(impl_->mu);
  impl_->options.maxLifetime = d;
}

void DB::setQueryTimeout(std::chrono::seconds s) {
  std::lock_guard lock(impl_->mu);
  impl_->options.queryTimeout = s;
}

Result<Rows> DB::query(std::string_view sql, const Params& params) {
  auto out = impl_->execute(sql, params, true);
  if (!out) return fail(out.error());
  return std::move(out->rows);
}

Result<Row> DB::queryRow(std::string_view sql, const Params& params) {
  auto rows = query(sql, params);
  if (!rows) return fail(rows.error());
  if (rows->rows.empty()) return fail(ErrNoRows());
  return std::move(rows->rows.front());
}

Result<int64_t> DB::exec(std::string_view sql, const Params& params) {
  auto out = impl_->execute(sql, params, false);
  if (!out) return fail(out.error());
  return out->affected;
}

void DB::prefetch(std::span<const std::string_view> statements) {
  if (!statements.empty()) impl_->prefetch(statements);
}

Status DB::close() {
  if (impl_->ownPool) impl_->pool->drain(false);
  return {};
}

void DB::abandon() {
  std::lock_guard lock(impl_->mu);
  impl_->abandoned = true;
  for (Conn* c : impl_->inUse) c->socket.breakNow();
}

int64_t DB::connectCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connects;
}

// ---- Row ----

namespace {

std::string typeName(const Value& v) {
  static constexpr const char* names[] = {"NULL",  "text",  "integer", "bool",
                                          "float", "bytes", "time"};
  return names[v.index()];
}

template <typename T>
Result<T> parseNumber(const std::string& s) {
  T v{};
  const char* b = s.data();
  const char* e = s.data() + s.size();
  while (b < e && *b == ' ') ++b;
  while (e > b && e[-1] == ' ') --e;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e)
    return fail(fmt::format("cannot convert {:?} to a number", s));
  return v;
}

// A whole number within the int64 range.
bool wholeInt64(double d) { return std::trunc(d) == d && std::fabs(d) < 9.2e18; }

}  // namespace

#define DB_COLUMN_CHECK(i)                                                                      \
  if ((i) >= values_.size())                                                                    \
    return fail(fmt::format("column {} out of range ({} columns)", (i), values_.size()));       \
  const Value& v = values_[(i)];                                                                \
  auto bad = [&](std::string_view want) {                                                       \
    return Error(fmt::format("column {} ({}): cannot read {} as {}", (i),                       \
                             names_ && (i) < names_->size() ? (*names_)[(i)] : "", typeName(v), \
                             want));                                                            \
  };

Result<std::string> Row::text(size_t i) const {
  DB_COLUMN_CHECK(i);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* b = std::get_if<bool>(&v)) return std::string(*b ? "1" : "0");
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (auto* t = std::get_if<Time>(&v)) return formatRFC3339Nano(*t, Zone::UTC);
  return fail(bad("text"));
}

Result<int64_t> Row::int64(size_t i) const {
  DB_COLUMN_CHECK(i);
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  if (auto* b = std::get_if<bool>(&v)) return int64_t{*b ? 1 : 0};
  if (auto* d = std::get_if<double>(&v)) {
    if (wholeInt64(*d)) return static_cast<int64_t>(*d);
    return fail(bad("an integer"));
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    auto n = parseNumber<int64_t>(*s);
    if (n) return *n;
    // DECIMAL and NUMERIC arrive as text; accept a whole number with a zero fraction.
    auto d = parseNumber<double>(*s);
    if (d && wholeInt64(*d)) return static_cast<int64_t>(*d);
    return fail(bad("an integer"));
  }
  return fail(bad("an integer"));
}

Result<int32_t> Row::int32(size_t i) const {
  auto n = int64(i);
  if (!n) return fail(n.error());
  if (*n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max())
    return fail(fmt::format("column {}: {} does not fit a 32-bit integer", i, *n));
  return static_cast<int32_t>(*n);
}

Result<uint8_t> Row::uint8(size_t i) const {
  auto n = int64(i);
  if (!n) return fail(n.error());
  if (*n < 0 || *n > 255) return fail(fmt::format("column {}: {} does not fit 8 bits", i, *n));
  return static_cast<uint8_t>(*n);
}

Result<bool> Row::boolean(size_t i) const {
  DB_COLUMN_CHECK(i);
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* n = std::get_if<int64_t>(&v)) return *n != 0;
  if (auto* s = std::get_if<std::string>(&v)) {
    if (*s == "1" || *s == "true" || *s == "TRUE" || *s == "True") return true;
    if (*s == "0" || *s == "false" || *s == "FALSE" || *s == "False") return false;
  }
  return fail(bad("a boolean"));
}

Result<double> Row::float64(size_t i) const {
  DB_COLUMN_CHECK(i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  if (auto* s = std::get_if<std::string>(&v)) {
    auto d = parseNumber<double>(*s);
    if (d) return *d;
  }
  return fail(bad("a float"));
}

Result<Bytes> Row::bytes(size_t i) const {
  DB_COLUMN_CHECK(i);
  if (auto* b = std::get_if<Bytes>(&v)) return *b;
  if (auto* s = std::get_if<std::string>(&v)) return Bytes(s->begin(), s->end());
  return fail(bad("bytes"));
}

Result<Time> Row::time(size_t i) const {
  DB_COLUMN_CHECK(i);
  if (auto* t = std::get_if<Time>(&v)) return *t;
  if (auto* s = std::get_if<std::string>(&v)) {
    if (auto t = parseRFC3339(*s)) return *t;
  }
  return fail(bad("a time"));
}

#undef DB_COLUMN_CHECK

namespace {
template <typename T>
Status assign(Result<T> r, T& out) {
  if (!r) return fail(r.error());
  out = std::move(*r);
  return {};
}
}  // namespace

Status Row::read(size_t i, std::string& out) const { return assign(text(i), out); }
Status Row::read(size_t i, int64_t& out) const { return assign(int64(i), out); }
Status Row::read(size_t i, int32_t& out) const { return assign(int32(i), out); }
Status Row::read(size_t i, uint8_t& out) const { return assign(uint8(i), out); }
Status Row::read(size_t i, bool& out) const { return assign(boolean(i), out); }
Status Row::read(size_t i, double& out) const { return assign(float64(i), out); }
Status Row::read(size_t i, Bytes& out) const { return assign(bytes(i), out); }
Status Row::read(size_t i, Time& out) const { return assign(time(i), out); }

}  // namespace tolvane::db
