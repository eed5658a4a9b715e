#include "config/corvex/corvex.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "platform/odbc_drivers.h"

namespace tolvane::corvex {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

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

// How a driver reads a braced value. The ODBC rule (Microsoft's drivers):
// the value runs to the first single '}', a doubled "}}" stands for one.
// FreeTDS: the value runs literally up to the first "};", and a doubled '}'
// stays doubled.
enum class Quoting { Odbc, FreeTds };

Quoting quotingOf(const std::string& driver) {
  if (driver == "FreeTDS") return Quoting::FreeTds;
  // A FreeTDS library may be registered under another name.
  const std::string lib =
      std::filesystem::path(platform::odbcDriverLibrary(driver)).filename().string();
  if (lib.find("tdsodbc") != std::string::npos) return Quoting::FreeTds;
  return Quoting::Odbc;
}

// The value as written into a connection string: unchanged unless it would
// change the string's structure or lose blanks when read back; braced
// otherwise, as the driver reads braces. A value the driver cannot carry is
// refused, naming the field (never the value).
Result<std::string> quoteValue(std::string_view v, Quoting q, std::string_view field) {
  if (v.find('\0') != std::string_view::npos) {
    return fail(fmt::format("the {} holds a NUL character, which no driver can carry", field));
  }
  const bool needs = !v.empty() && (v.find_first_of(";={}") != std::string_view::npos ||
                                    kSpace.find(v.front()) != std::string_view::npos ||
                                    kSpace.find(v.back()) != std::string_view::npos);
  if (!needs) return std::string(v);
  if (q == Quoting::FreeTds) {
    if (v.find("};") != std::string_view::npos) {
      return fail(fmt::format(
          "the {} holds \"}};\", which the FreeTDS driver cannot carry; choose another", field));
    }
    return "{" + std::string(v) + "}";
  }
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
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

const std::vector<std::string>& KnownDrivers() {
  static const std::vector<std::string> names = {"ODBC Driver 18 for SQL Server",
                                                 "ODBC Driver 17 for SQL Server",
                                                 "ODBC Driver 13 for SQL Server",
                                                 "ODBC Driver 11 for SQL Server",
                                                 "SQL Server Native Client 11.0",
                                                 "SQL Server Native Client 10.0",
                                                 "SQL Server",
                                                 "FreeTDS"};
  return names;
}

Result<std::vector<std::string>> InstalledDrivers() {
  auto all = getDrivers();
  if (!all) return fail(wrap("getDrivers", all.error()));
  std::vector<std::string> out;
  for (auto& name : *all) {
    if (contains(KnownDrivers(), name)) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

Result<std::string> BestDriver() {
  auto all = getDrivers();
  if (!all) return fail(wrap("getDrivers", all.error()));
  for (const auto& name : KnownDrivers()) {
    if (contains(*all, name)) return name;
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
  const Quoting q = quotingOf(driver_);
  std::string s;
  auto piece = [&](std::string_view key, std::string_view value, std::string_view field) -> Status {
    auto v = quoteValue(value, q, field);
    if (!v) return fail(v.error());
    s += std::string(key) + "=" + *v + "; ";
    return {};
  };
  if (driver_.find_first_of("{}") != std::string::npos || driver_.find('\0') != std::string::npos)
    return fail("the driver name holds a brace, which no driver can carry");
  s += "Driver={" + driver_ + "}; ";
  if (Server.empty()) return fail("invalid server");
  if (auto st = piece("Server", Server, "server address"); !st) return fail(st.error());
  if (Trusted || (User.empty() && Password.empty())) {
    s += "Trusted_Connection=Yes; ";
  } else {
    if (auto st = piece("UID", User, "login"); !st) return fail(st.error());
    if (auto st = piece("PWD", Password, "password"); !st) return fail(st.error());
  }
  if (!Database.empty()) {
    if (auto st = piece("Database", Database, "database"); !st) return fail(st.error());
  }
  if (!AppName.empty()) {
    if (auto st = piece("App", AppName, "application name"); !st) return fail(st.error());
  }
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
      out.append(kPasswordMask);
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
  if (afterPassword && !trim(piece).empty()) return std::string(kPasswordMask);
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
