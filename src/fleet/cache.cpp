#include "fleet/cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "collect/bucket/reader.h"
#include "collect/bucket/writer.h"
#include "config/connections.h"
#include "fleet/poll.h"
#include "fleet/wait_line.h"
#include "util/atomic_file.h"
#include "util/failure.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/write_errors.h"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

bool safeKey(const std::string& key) {
  return !key.empty() && key.find('/') == std::string::npos && key != "." && key != "..";
}

fs::path cacheFile(const fs::path& dir, const std::string& key) {
  return dir / "cache" / ("server." + key + ".json");
}

}  // namespace

Status writeCache(const SqlServer& s) {
  auto dir = exeDir();
  if (!dir) return std::unexpected(wrap("exedir", dir.error()));
  if (!safeKey(s.MapKey)) return fail("writefile: invalid map key");
  const std::string body = s.toJson();
  // Never half a file; not flushed to disk: rewritten after every big poll,
  // and a file lost to a power cut only means a cold start for that server.
  if (auto st = swapFileContent(cacheFile(*dir, s.MapKey), body, 0644); !st) {
    Error e = wrap("writefile", st.error());
    countWriteError(OwnFile::Cache, e);
    return std::unexpected(std::move(e));
  }
  return {};
}

Status removeCache(const std::string& key) {
  auto dir = exeDir();
  if (!dir) return std::unexpected(wrap("exedir", dir.error()));
  if (!safeKey(key)) return fail("removefile: invalid map key");
  const fs::path file = cacheFile(*dir, key);
  for (const fs::path& p :
       {file, file.parent_path() / ("." + file.filename().string() + ".swap")}) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return fail("removefile: " + p.string() + ": " + ec.message());
  }
  return {};
}

SqlServer GetCachedServer(const std::string& key) {
  auto dir = exeDir();
  if (!dir) {
    WinLogln(wrap("exedir", dir.error()));
    return {};
  }
  if (!safeKey(key)) return {};
  const fs::path file = cacheFile(*dir, key);
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  // A server's record is a few hundred KB at most; a file far beyond that is
  // not read (it would cost several times its size to parse).
  constexpr uintmax_t kMaxCacheFileBytes = uintmax_t{64} << 20;
  if (const auto size = fs::file_size(file, ec); !ec && size > kMaxCacheFileBytes) {
    WinLogln(wrap("readfile: " + key, Error(fmt::format("{} is larger than {} MB", file.string(),
                                                        kMaxCacheFileBytes >> 20))));
    return {};
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    WinLogln(wrap("readfile: " + key, Error("cannot read " + file.string())));
    return {};
  }
  auto rec = SqlServer::fromJson(ss.str());
  if (!rec) {
    WinLogln(wrap("unmarshal: " + key, rec.error()));
    return {};
  }
  if (rec->LastBigPoll.isZero() || since(rec->LastBigPoll) > std::chrono::hours(1)) return {};
  rec->IsPolling = false;
  rec->PollActivity.clear();
  rec->LastPollError.clear();
  return std::move(*rec);
}

ReplayCounts replayWaits(ServerList& list, const std::string& cacheDir, Duration limit) {
  ReplayCounts n;
  const Time start = Time::now();
  auto reader = bucket::NewReader(std::string(bucket::WaitsPrefix), cacheDir);
  if (auto err = reader->Err()) {
    spdlog::error("{}", wrap("bucket.newreader", *err).text());
    return n;
  }
  spdlog::debug("cache: reader configured");
  // Joined before returning: after a timeout the cancelled reader stops at
  // its next line, and no reader outlives the replay (nor the process).
  std::jthread readerTask([reader] { reader->StartReader(); });

  const Time cutoff = start.add(-std::chrono::minutes(60));
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
  simdjson::ondemand::parser parser;
  WaitLineNames names;
  std::string line;
  bool usedAny = false;
  // A snapshot past the hour is not kept; nor is one taken after the replay
  // started (the poll tasks already run and write to the same files, and
  // such a snapshot is in its ring already).
  auto outOfRange = [&](Time at) {
    if (at.before(cutoff)) {
      spdlog::trace("cache: reading: more than 60min ago");
      return true;
    }
    if (!at.before(start)) {
      spdlog::trace("cache: reading: written during the replay");
      return true;
    }
    return false;
  };
  for (;;) {
    auto r = reader->Results->receive(line, deadline);
    if (r == bucket::LineChannel::Recv::Timeout) {
      spdlog::debug("cache: reader: timeout");
      reader->Results->cancel();  // ends the reader task
      break;
    }
    if (!usedAny) spdlog::trace("cache: reading first result");
    if (r == bucket::LineChannel::Recv::Closed) {
      spdlog::debug("cache: reader: empty channel");
      break;
    }
    ++n.read;
    spdlog::trace("cache: reading: unmarshal server event: {}", n.read);
    // The oldest files hold lines past the hour: the time at the head of a
    // line skips those without decoding it.
    if (auto at = leadingEventTime(line); at && outOfRange(*at)) continue;
    WaitLine ev;
    std::string why;
    switch (decodeWaitLine(parser, names, line, ev, why)) {
      case WaitLineFail::Event:
        spdlog::error("{}", wrap("se.unmarshal", Error(why)).text());
        continue;
      case WaitLineFail::Payload:
        spdlog::error("{}", wrap("payload.unmarshal", Error(why)).text());
        continue;
      case WaitLineFail::None:
        break;
    }
    if (outOfRange(ev.waits.EventTime)) continue;
    spdlog::trace("cache: reading: get wrapper");
    auto [w, found] = list.GetWrapper(ev.mapKey);
    if (!found || !w) {
      spdlog::trace("cache: reading: server not found: {}", ev.mapKey);
      continue;
    }
    spdlog::trace("cache: reading: enqueue");
    auto snap = std::make_shared<const struct Waits>(std::move(ev.waits));
    {
      std::unique_lock lock(w->RWMutex);
      w->Waits.Enqueue(std::move(snap));
    }
    if (!usedAny) spdlog::trace("cache: processed first result");
    usedAny = true;
    ++n.used;
  }
  readerTask.join();
  if (auto err = reader->Err()) spdlog::error("br.Err: {}", err->text());
  spdlog::info("Waits: Read: {}  Used: {} ({})", commaInt(n.read), commaInt(n.used),
               durationString(since(start)));
  return n;
}

Status readConnections(ServerList& list, const PollStarter& startPoll, const std::string& cacheDir,
                       Duration replayLimit) {
  // The stored form: each entry's secrets are unprotected on their own, so
  // one damaged blob costs only its own server.
  auto cfg = settings::ReadConnections();
  if (!cfg) return std::unexpected(wrap("readconnections", cfg.error()));
  std::vector<std::shared_ptr<SqlServerWrapper>> added;
  const PollStarter collect = [&](const std::shared_ptr<SqlServerWrapper>& w) {
    added.push_back(w);
  };
  std::vector<std::pair<std::string, settings::SQLServer>> entries;
  std::vector<std::string> fileKeys;  // each entry's key in the file, for messages
  entries.reserve(cfg->SQLServers.size());
  for (auto& [k, entry] : cfg->SQLServers) {
    if (auto st = settings::DecryptSecrets(entry); !st) {
      WinLogln(fmt::format("Skipping server {}: {}", k, wrap("Decrypt", st.error()).text()));
      continue;
    }
    fileKeys.push_back(k);
    entries.emplace_back(entry.Key(), std::move(entry));
  }
  // One sort and one tag rebuild for the whole fleet, and the credentials
  // from this one read of the file.
  const auto statuses = list.AddManyFromSettings(
      entries, collect,
      [](const std::string& key) -> std::optional<SqlServer> { return GetCachedServer(key); },
      settings::credentialsOf(*cfg));
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!statuses[i]) {
      WinLogln(fmt::format("Skipping server {}: {}", fileKeys[i],
                           wrap("addfromsettings", statuses[i].error()).text()));
    }
  }
  spdlog::debug("setup: cache: {}", cacheDir);
  // The replay finishes before the first poll starts, so a replayed
  // snapshot never lands in a ring after a fresh one.
  replayWaits(list, cacheDir, replayLimit);
  if (startPoll) {
    for (const auto& w : added) startPoll(w);
  }
  return {};
}

Status readConnections() {
  auto dir = exeDir();
  if (!dir) {
    Error e = wrap("exedir", dir.error());
    spdlog::error("{}", e.text());
    return std::unexpected(e);
  }
  return readConnections(servers, startPollTask, (*dir / "cache").string());
}

}  // namespace tolvane
