/*
 * Finds the handler for a statement by comparing normalized text, without parsing any SQL.
 * Registration and lookup both pass through the same fingerprint, so differences in case and
 * spacing vanish on both sides. An exact match is tried before the prefixes.
 */
#include "simsql/registry.h"

#include <cctype>

namespace tolvane::simsql {
namespace {

bool wordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' ||
         c == '$' || c == '?' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string Registry::fingerprint(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool pendingSpace = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Space at the start is dropped; elsewhere it is only noted until the next character shows
      // whether it matters.
      pendingSpace = !out.empty();
      continue;
    }
    // A space stays only between two word characters: "a = 1" becomes "a=1", but "select a" keeps
    // its space.
    if (pendingSpace && wordChar(out.back()) && wordChar(c)) out.push_back(' ');
    pendingSpace = false;
    // Parameter markers: @P<digits> -> ?
    if (c == '@' && i + 1 < sql.size() && (sql[i + 1] == 'P' || sql[i + 1] == 'p') &&
        i + 2 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 2]))) {
      size_t j = i + 2;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      // "@P12" becomes "?", while "@P1x" is an ordinary name and is kept.
      if (j == sql.size() || !wordChar(sql[j])) {
        out.push_back('?');
        i = j - 1;
        continue;
      }
    }
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  while (!out.empty() && (out.back() == ';' || out.back() == ' ')) out.pop_back();
  return out;
}

void Registry::add(std::string_view statement, Handler handler) {
  // Adding the same fingerprint again replaces the earlier handler.
  handlers_[fingerprint(statement)] = std::move(handler);
}

void Registry::addPrefix(std::string_view prefix, Handler handler) {
  prefixes_.emplace_back(fingerprint(prefix), std::move(handler));
}

const Handler* Registry::find(std::string_view sql) const {
  return findFingerprint(fingerprint(sql));
}

const Handler* Registry::findFingerprint(const std::string& fp) const {
  auto it = handlers_.find(fp);
  if (it != handlers_.end()) return &it->second;
  // Prefixes are tried in the order added, so the first match wins even when a later one is
  // longer.
  for (const auto& [prefix, handler] : prefixes_) {
    if (fp.starts_with(prefix)) return &handler;
  }
  return nullptr;
}

const Registry& defaultRegistry() {
  static const Registry registry = [] {
    Registry r;
    registerIdentityHandlers(r);
    registerCounterHandlers(r);
    registerWaitHandlers(r);
    registerActivityHandlers(r);
    registerDatabaseHandlers(r);
    return r;
  }();
  return registry;
}

Timestamp localTime(const State& s, Time t) {
  return Timestamp{t, static_cast<int16_t>(s.id.utcOffsetMinutes)};
}

Timestamp localNow(const State& s) { return localTime(s, s.now); }

}  // namespace tolvane::simsql
