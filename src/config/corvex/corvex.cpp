#include "config/corvex/corvex.h"

#include <algorithm>
#include <array>

#include "platform/odbc_drivers.h"

namespace tolvane::corvex {
namespace {

// The drivers corvex knows.
constexpr std::array<std::string_view, 5> kKnownDrivers = {
    "SQL Server Native Client 11.0", "SQL Server Native Client 10.0",
    "ODBC Driver 11 for SQL Server", "ODBC Driver 13 for SQL Server", "SQL Server"};

// BestDriver's order of preference.
constexpr std::array<std::string_view, 5> kPreferred = {
    "SQL Server Native Client 11.0", "SQL Server Native Client 10.0",
    "ODBC Driver 13 for SQL Server", "ODBC Driver 11 for SQL Server", "SQL Server"};

constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kMasked = "*****";

bool isPasswordKey(std::string_view key) { return key == "pwd" || key == "password"; }

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Content of a braced value: every '}' doubled.
std::string braceContent(std::string_view v) {
  std::string out;
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out;
}

// The value as written into a connection string: unchanged unless it would
// change the string's structure or lose blanks when read back.
std::string quoteValue(std::string_view v) {
  const bool needs = !v.empty() && (v.find_first_of(";={}") != std::string_view::npos ||
                                    kSpace.find(v.front()) != std::string_view::npos ||
                                    kSpace.find(v.back()) != std::string_view::npos);
  if (!needs) return std::string(v);
  return "{" + braceContent(v) + "}";
}

}  // namespace

const Error& ErrNoDrivers() {
  static const Error e("corvex: no drivers found");
  return e;
}

const Error& ErrInvalidDriver() {
  static const Error e("corvex: invalid driver");
  return e;
}

Result<std::vector<std::string>> getDrivers() {
  auto names = platform::installedOdbcDrivers();
  if (!names) return fail(wrap("readvaluenames", names.error()));
  std::sort(names->begin(), names->end());
  return names;
}

Result<std::vector<std::string>> InstalledDrivers() {
  auto all = getDrivers();
  if (!all) return fail(wrap("getDrivers", all.error()));
  std::vector<std::string> out;
  for (auto& name : *all) {
    if (std::find(kKnownDrivers.begin(), kKnownDrivers.end(), name) != kKnownDrivers.end()) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

Result<std::string> BestDriver() {
  auto all = getDrivers();
  if (!all) return fail(wrap("getDrivers", all.error()));
  for (auto name : kPreferred) {
    if (contains(*all, name)) return std::string(name);
  }
  return fail(ErrNoDrivers());
}

Status ValidDriver(std::string_view name) {
  auto installed = InstalledDrivers();
  if (!installed) return fail(wrap("availabledrivers", installed.error()));
  if (contains(*installed, name)) return {};
  return fail(ErrInvalidDriver());
}

Status Connection::SetDriver(std::string_view name) {
  auto ok = ValidDriver(name);
  if (!ok) return ok;
  driver_ = std::string(name);
  return {};
}

Result<std::string> Connection::ConnectionString() {
  if (driver_.empty()) {
    auto best = BestDriver();
    if (!best) {
      if (best.error().is(ErrNoDrivers())) return fail(best.error());
      return fail(wrap("bestdriver", best.error()));
    }
    driver_ = *best;
  }
  std::string s = "Driver={" + braceContent(driver_) + "}; ";
  if (Server.empty()) return fail("invalid server");
  s += "Server=" + quoteValue(Server) + "; ";
  if (Trusted || (User.empty() && Password.empty())) {
    s += "Trusted_Connection=Yes; ";
  } else {
    s += "UID=" + quoteValue(User) + "; PWD=" + quoteValue(Password) + "; ";
  }
  if (!Database.empty()) s += "Database=" + quoteValue(Database) + "; ";
  if (!AppName.empty()) s += "App=" + quoteValue(AppName) + "; ";
  if (MultiSubnetFailover) s += "MultiSubnetFailover=Yes; ";
  return s;
}

std::string MaskPasswords(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t semi = text.find(';', pos);
    const size_t end = semi == std::string_view::npos ? text.size() : semi;
    const std::string_view piece = text.substr(pos, end - pos);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && isPasswordKey(lower(trim(piece.substr(0, eq))))) {
      // Nothing after a password key can be told apart from the password
      // itself (an unbraced value may hold ';', a braced one is read
      // differently by different drivers): all of it is masked.
      out.append(piece.substr(0, eq + 1));
      out.append(kMasked);
      return out;
    }
    out.append(piece);
    if (semi == std::string_view::npos) break;
    out.push_back(';');
    pos = semi + 1;
  }
  return out;
}

namespace {

struct Attribute {
  std::string key;  // trimmed, lower case
  std::string value;
};

// The piece as an error shows it: masked as a whole once a password key
// came before it (the piece may be the rest of a password that held ';').
std::string shownPiece(std::string_view piece, bool afterPassword) {
  if (afterPassword && !trim(piece).empty()) return std::string(kMasked);
  return MaskPasswords(piece);
}

// Reads one piece starting at `pos`, leaving `pos` after its ';' (or at the
// end). A value that starts with '{' is read in the braced form when that
// form is complete and followed only by blanks before ';' or the end;
// otherwise the piece runs to the next ';' and must hold exactly one '='.
Result<Attribute> nextAttribute(std::string_view text, size_t& pos, bool afterPassword) {
  const size_t start = pos;
  const size_t eq = text.find('=', start);
  const size_t semi = text.find(';', start);
  if (eq != std::string_view::npos && (semi == std::string_view::npos || eq < semi)) {
    size_t v = text.find_first_not_of(kSpace, eq + 1);
    if (v != std::string_view::npos && text[v] == '{') {
      std::string content;
      size_t i = v + 1;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '}') {
          if (i + 1 < text.size() && text[i + 1] == '}') {
            content += '}';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        content += text[i++];
      }
      if (closed) {
        const size_t after = text.find_first_not_of(kSpace, i);
        if (after == std::string_view::npos || text[after] == ';') {
          pos = after == std::string_view::npos ? text.size() + 1 : after + 1;
          return Attribute{lower(trim(text.substr(start, eq - start))), std::move(content)};
        }
      }
    }
  }
  const size_t end = semi == std::string_view::npos ? text.size() : semi;
  const std::string_view piece = text.substr(start, end - start);
  pos = semi == std::string_view::npos ? text.size() + 1 : semi + 1;
  const size_t e = piece.find('=');
  if (e == std::string_view::npos || piece.find('=', e + 1) != std::string_view::npos) {
    return fail("bad attrib: " + shownPiece(piece, afterPassword));
  }
  std::string_view value = trim(piece.substr(e + 1));
  if (!value.empty() && value.back() == '}') value.remove_suffix(1);
  if (!value.empty() && value.front() == '{') value.remove_prefix(1);
  return Attribute{lower(trim(piece.substr(0, e))), std::string(value)};
}

}  // namespace

Result<Connection> Parse(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.back() == ';') text.remove_suffix(1);
  Connection c;
  size_t pos = 0;
  bool afterPassword = false;
  while (pos <= text.size()) {
    auto a = nextAttribute(text, pos, afterPassword);
    if (!a) return fail(a.error());
    const std::string& k = a->key;
    afterPassword = afterPassword || isPasswordKey(k);
    if (k == "server" || k == "address" || k == "addr") {
      c.Server = std::move(a->value);
    } else if (k == "uid" || k == "user id") {
      c.User = std::move(a->value);
    } else if (isPasswordKey(k)) {
      c.Password = std::move(a->value);
    } else if (k == "app" || k == "application name") {
      c.AppName = std::move(a->value);
    } else if (k == "database") {
      c.Database = std::move(a->value);
    } else if (k == "trusted_connection") {
      if (lower(a->value) == "yes") c.Trusted = true;
    } else if (k == "multisubnetfailover") {
      if (lower(a->value) == "yes") c.MultiSubnetFailover = true;
    } else if (k == "driver") {
      auto ok = c.SetDriver(a->value);
      if (!ok) return fail(wrap("setdriver", ok.error()));
    }
  }
  return c;
}

}  // namespace tolvane::corvex
