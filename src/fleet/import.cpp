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
#include <mutex>
#include <vector>

#include "collect/csv.h"
#include "config/connections.h"
#include "config/corvex/corvex.h"
#include "fleet/tags.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

const std::string kStars(57, '*');
// Far above any real list (100,000 rows of long connection strings).
constexpr uintmax_t kMaxImportBytes = uintmax_t{64} << 20;

// Why a row's server address cannot be imported, or nullptr: control
// characters or bytes that are not UTF-8 (a binary file, a damaged line).
const char* unusableAddress(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return "holds control characters";
  }
  size_t replaced = 0;
  (void)toValidUtf8(text, &replaced);
  return replaced > 0 ? "is not valid UTF-8" : nullptr;
}

std::mutex noticeMu;
std::string notice;

void setImportNotice(std::string text) {
  std::lock_guard lock(noticeMu);
  notice = std::move(text);
}

}  // namespace

std::string importNotice() {
  std::lock_guard lock(noticeMu);
  return notice;
}

Status importCSV(ServerList& list) {
  auto dir = exeDir();
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().text().c_str());
    std::exit(1);
  }
  const fs::path original = *dir / "servers.txt";
  std::error_code ec;
  if (!fs::exists(original, ec)) return {};
  // The file is renamed before it is read, so that it is imported once: a
  // file this account cannot rename (say, root's in a folder with the
  // sticky bit) would otherwise be imported again at every start.
  const fs::path file =
      *dir / fmt::format("servers_imported_{}.txt", fileStamp(Time::now(), Zone::Local));
  if (const auto size = fs::file_size(original, ec); !ec && size > kMaxImportBytes) {
    const std::string text =
        fmt::format("servers.txt was not imported: it is larger than {} MB", kMaxImportBytes >> 20);
    WinLogln(text);
    setImportNotice(text);
    return std::unexpected(Error(text));
  }
  fs::rename(original, file, ec);
  if (ec) {
    const std::string text = fmt::format(
        "servers.txt was not imported: it cannot be renamed ({}), so it would be imported again "
        "at every start. It still holds its passwords: delete it, or let the account that runs "
        "the program own it and restart.",
        ec.message());
    WinLogln(text);
    setImportNotice(text);
    return std::unexpected(wrap("rename", Error(ec.message())));
  }
  WinLogln("Importing servers.txt...");

  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Error err(fmt::format("open {}: {}", file.string(), std::strerror(errno)));
    WinLogln("Error reading servers.txt: " + err.text());
    return std::unexpected(err);
  }
  // A file saved by a Windows editor may start with a UTF-8 byte-order mark.
  char bom[3] = {};
  if (!in.read(bom, 3) || std::string_view(bom, 3) != "\xEF\xBB\xBF") {
    in.clear();
    in.seekg(0);
  }
  // The rows are stored together at the end: one read and one save of the
  // connections file however long the file is.
  std::vector<settings::SQLServer> rows;
  csv::Reader reader(in);
  size_t rowNumber = 0;
  for (;;) {
    csv::ReadResult r = reader.read();
    if (r.kind == csv::ReadResult::Kind::End) break;
    ++rowNumber;
    if (r.kind == csv::ReadResult::Kind::IoError) return std::unexpected(*r.err);
    if (r.kind == csv::ReadResult::Kind::BadRow) {
      WinLogln(kStars);
      WinLogln("Bad row in servers.txt:", *r.err);
      WinLogln(kStars);
      continue;
    }
    const std::string& first = r.fields[0];
    if (const char* why = unusableAddress(first)) {
      WinLogln(fmt::format("Skipped row {} of servers.txt: its server address {}", rowNumber, why));
      continue;
    }
    settings::SQLServer s;
    if (r.fields.size() > 1) s.FriendlyName = r.fields[1];
    if (r.fields.size() > 2) {
      if (auto tags = parseTags(r.fields[2])) s.Tags = std::move(*tags);
    }
    if (trimSpace(first).empty()) {
      WinLogln("Skipped a row of servers.txt with an empty server address; friendly name:",
               s.FriendlyName.empty() ? "(none)" : s.FriendlyName);
      continue;
    }
    if (first.find('=') == std::string::npos) {
      s.FQDN = first;
      s.TrustedConnection = true;
      WinLogln("Importing a trusted connection server FQDN: " + s.FQDN);
    } else {
      std::string server, user, password;
      const auto parsed = corvex::Parse(first);
      if (parsed) {
        server = parsed->Server;
        user = parsed->User;
        password = parsed->Password;
      } else {
        WinLogln(fmt::format(
            "Error parsing connection string: {}. Imported as custom connection string.",
            corvex::MaskPasswords(first)));
      }
      if (server.empty() && parsed) {
        WinLogln(fmt::format("Skipped row {} of servers.txt: its connection string names no server",
                             rowNumber));
        continue;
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
    rows.push_back(std::move(s));
  }
  if (rows.empty() && rowNumber > 0) {
    // Not a list of servers at all (random bytes, another file): nothing is
    // stored, and the file goes back to be looked at.
    in.close();
    fs::rename(file, original, ec);
    const std::string text =
        fmt::format("servers.txt was not imported: none of its {} rows names a server", rowNumber);
    WinLogln(text);
    setImportNotice(text);
    return std::unexpected(Error(text));
  }
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (const auto& s : rows) names.push_back(s.LinkName());
  auto keys = settings::AddSQLServers(std::move(rows));
  if (!keys) {
    // Nothing was stored: the file goes back to be imported next time.
    in.close();
    fs::rename(file, original, ec);
    return std::unexpected(wrap("addsqlserver", keys.error()));
  }
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (const auto& key = (*keys)[i]; !key) {
      WinLogln(
          fmt::format("Skipped a row of servers.txt for {}: {}", names[i], key.error().text()));
    }
  }
  list.SortKeys();
  list.mapTags();

  in.clear();  // the end of the file set the stream's fail state
  in.close();
  if (in.fail()) std::cout << "close: " << file.string() << '\n';
  WinLogln(fmt::format(
      "servers.txt imported and renamed to {}.  PLEASE DELETE THIS IF IT HAS PASSWORDS.",
      file.string()));
  return {};
}

}  // namespace tolvane
