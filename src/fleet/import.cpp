#include "fleet/import.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "collect/csv.h"
#include "config/connections.h"
#include "config/corvex/corvex.h"
#include "fleet/tags.h"
#include "util/log.h"
#include "util/paths.h"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

const std::string kStars(57, '*');

}  // namespace

std::string withoutPasswords(std::string_view cs) {
  std::string out;
  size_t i = 0;
  while (i < cs.size()) {
    // One piece: key=value up to the next ';' outside braces.
    size_t start = i;
    size_t eq = std::string_view::npos;
    while (i < cs.size() && cs[i] != ';') {
      if (cs[i] == '=' && eq == std::string_view::npos) {
        eq = i;
        size_t v = i + 1;
        while (v < cs.size() && std::isspace(static_cast<unsigned char>(cs[v]))) ++v;
        if (v < cs.size() && cs[v] == '{') {
          // A braced value runs to the first '}' that is not doubled.
          i = v + 1;
          while (i < cs.size()) {
            if (cs[i] == '}') {
              if (i + 1 < cs.size() && cs[i + 1] == '}') {
                i += 2;
                continue;
              }
              ++i;
              break;
            }
            ++i;
          }
          continue;
        }
      }
      ++i;
    }
    std::string_view piece = cs.substr(start, i - start);
    if (i < cs.size()) ++i;  // the ';'
    std::string key = eq == std::string_view::npos
                          ? std::string()
                          : lowerASCII(trimSpace(cs.substr(start, eq - start)));
    if (key == "pwd" || key == "password") continue;
    out.append(piece);
    out.push_back(';');
  }
  if (!out.empty() && !cs.empty() && cs.back() != ';') out.pop_back();
  return out;
}

Status importCSV(ServerList& list) {
  auto dir = exeDir();
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().text().c_str());
    std::exit(1);
  }
  const fs::path file = *dir / "servers.txt";
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  WinLogln("Importing servers.txt...");

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Error err(fmt::format("open {}: {}", file.string(), std::strerror(errno)));
    WinLogln("Error reading servers.txt: " + err.text());
    return std::unexpected(err);
  }
  csv::Reader reader(in);
  for (;;) {
    csv::ReadResult r = reader.read();
    if (r.kind == csv::ReadResult::Kind::End) break;
    if (r.kind == csv::ReadResult::Kind::IoError) return std::unexpected(*r.err);
    if (r.kind == csv::ReadResult::Kind::BadRow) {
      WinLogln(kStars);
      WinLogln("Bad row in servers.txt:", *r.err);
      WinLogln(kStars);
      continue;
    }
    const std::string& first = r.fields[0];
    settings::SQLServer s;
    if (r.fields.size() > 1) s.FriendlyName = r.fields[1];
    if (r.fields.size() > 2) {
      if (auto tags = parseTags(r.fields[2])) s.Tags = std::move(*tags);
    }
    if (first.find('=') == std::string::npos) {
      s.FQDN = first;
      s.TrustedConnection = true;
      WinLogln("Importing a trusted connection server FQDN: " + s.FQDN);
    } else {
      std::string server, user, password;
      if (auto parsed = corvex::Parse(first)) {
        server = parsed->Server;
        user = parsed->User;
        password = parsed->Password;
      } else {
        WinLogln(fmt::format(
            "Error parsing connection string: {}. Imported as custom connection string.",
            withoutPasswords(first)));
      }
      if (!server.empty() && !user.empty() && !password.empty()) {
        s.FQDN = server;
        s.Login = user;
        s.Password = password;
        WinLogln("Importing a parsed conenction string:", s.FQDN, s.FriendlyName, s.Login);
      } else {
        s.CustomConnectionString = first;
        WinLogln("Importing a custom connection string:", s.FriendlyName);
      }
    }
    if (auto key = settings::AddSQLServer(std::move(s)); !key) {
      return std::unexpected(wrap("addsqlserver", key.error()));
    }
  }
  list.SortKeys();
  list.mapTags();

  in.clear();  // the end of the file set the stream's fail state
  in.close();
  if (in.fail()) std::cout << "close: " << file.string() << '\n';

  const fs::path renamed =
      *dir / fmt::format("servers_imported_{}.txt", fileStamp(Time::now(), Zone::Local));
  fs::rename(file, renamed, ec);
  if (ec) return std::unexpected(wrap("rename", Error(ec.message())));
  WinLogln(fmt::format(
      "servers.txt imported and renamed to {}.  PLEASE DELETE THIS IF IT HAS PASSWORDS.",
      renamed.string()));
  return {};
}

}  // namespace tolvane
