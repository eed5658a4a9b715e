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
#include "util/atomic_file.h"
#include "util/failure.h"
#include "util/log.h"
#include "util/paths.h"

namespace tolvane {
namespace fs = std::filesystem;

namespace {

bool safeKey(const std::string& key) {
  return !key.empty() && key.find('/') == std::string::npos && key != "." && key != "..";
}

fs::path cacheFile(const fs::path& dir, const std::string& key) {
  return dir / "cache" / ("server." + key + ".json");
}

// Wait-type names seen during one replay: a local look-up spares the
// process-wide name pool's lock for each of the hundreds of names per line.
struct NameCache {
  WaitList scratch;  // reused for every line; copied out at its exact size
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, WaitName, Hash, std::equal_to<>> names;
  WaitName get(std::string_view s) {
    auto it = names.find(s);
    if (it != names.end()) return it->second;
    WaitName n(s);
    names.emplace(std::string(s), n);
    return n;
  }
};

// A ServerEvent line carrying a Waits snapshot, decoded in one pass.
struct DecodedEvent {
  std::string mapKey;
  struct Waits waits;
};

enum class DecodeFail { None, Event, Payload };

DecodeFail decodeLine(simdjson::ondemand::parser& parser, NameCache& cache, std::string& line,
                      DecodedEvent& out, std::string& why) {
  using namespace simdjson;
  if (line.capacity() < line.size() + SIMDJSON_PADDING)
    line.reserve(line.size() + SIMDJSON_PADDING);
  padded_string_view view(line.data(), line.size(), line.capacity());
  ondemand::document doc;
  if (auto e = parser.iterate(view).get(doc); e) {
    why = error_message(e);
    return DecodeFail::Event;
  }
  ondemand::object obj;
  if (auto e = doc.get_object().get(obj); e) {
    why = error_message(e);
    return DecodeFail::Event;
  }
  bool havePayload = false;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key); e) {
      why = error_message(e);
      return DecodeFail::Event;
    }
    if (key == "map_key") {
      std::string_view v;
      if (auto e = field.value().get_string().get(v); e) {
        why = error_message(e);
        return DecodeFail::Event;
      }
      out.mapKey.assign(v);
    } else if (key == "payload") {
      ondemand::value v;
      if (auto e = field.value().get(v); e) {
        why = error_message(e);
        return DecodeFail::Event;
      }
      ondemand::object p;
      if (auto e = v.get_object().get(p); e) {
        why = error_message(e);
        return DecodeFail::Payload;
      }
      havePayload = true;
      struct Waits& w = out.waits;
      for (auto pf : p) {
        std::string_view pk;
        if (auto e = pf.unescaped_key().get(pk); e) {
          why = error_message(e);
          return DecodeFail::Payload;
        }
        if (pk == "event_time") {
          std::string_view s;
          if (auto e = pf.value().get_string().get(s); e) {
            why = error_message(e);
            return DecodeFail::Payload;
          }
          auto t = parseRFC3339(s);
          if (!t) {
            why = "bad event_time";
            return DecodeFail::Payload;
          }
          w.EventTime = *t;
        } else if (pk == "duration") {
          int64_t d = 0;
          if (auto e = pf.value().get_int64().get(d); e) {
            why = error_message(e);
            return DecodeFail::Payload;
          }
          w.Duration = Duration(d);
        } else if (pk == "waits") {
          ondemand::object m;
          if (auto e = pf.value().get_object().get(m); e) {
            why = error_message(e);
            return DecodeFail::Payload;
          }
          WaitList& list = cache.scratch;
          list.clear();
          for (auto entry : m) {
            std::string_view name;
            if (auto e = entry.unescaped_key().get(name); e) {
              why = error_message(e);
              return DecodeFail::Payload;
            }
            ondemand::object wo;
            if (auto e = entry.value().get_object().get(wo); e) {
              why = error_message(e);
              return DecodeFail::Payload;
            }
            const WaitName key = cache.get(name);
            struct Wait x;
            x.Wait = key;
            for (auto wf : wo) {
              std::string_view wk;
              if (auto e = wf.unescaped_key().get(wk); e) {
                why = error_message(e);
                return DecodeFail::Payload;
              }
              if (wk == "wait") {
                std::string_view s;
                if (auto e = wf.value().get_string().get(s); e) {
                  why = error_message(e);
                  return DecodeFail::Payload;
                }
                if (s != key.view()) x.Wait = cache.get(s);
                continue;
              }
              int64_t* target = wk == "wait_time"                ? &x.WaitTime
                                : wk == "wait_time_delta"        ? &x.WaitTimeDelta
                                : wk == "signal_wait_time"       ? &x.SignalWaitTime
                                : wk == "signal_wait_time_delta" ? &x.SignalWaitTimeDelta
                                                                 : nullptr;
              if (!target) continue;
              if (auto e = wf.value().get_int64().get(*target); e) {
                why = error_message(e);
                return DecodeFail::Payload;
              }
            }
            list.set(key, x);
          }
          w.Waits = list;
        } else if (pk == "wait_summary") {
          ondemand::object m;
          if (auto e = pf.value().get_object().get(m); e) {
            why = error_message(e);
            return DecodeFail::Payload;
          }
          for (auto entry : m) {
            std::string_view name;
            int64_t v = 0;
            if (auto e = entry.unescaped_key().get(name); e) {
              why = error_message(e);
              return DecodeFail::Payload;
            }
            if (auto e = entry.value().get_int64().get(v); e) {
              why = error_message(e);
              return DecodeFail::Payload;
            }
            w.WaitSummary.set(cache.get(name), v);
          }
        }
      }
    }
  }
  if (!havePayload) {
    why = "no payload";
    return DecodeFail::Payload;
  }
  return DecodeFail::None;
}

}  // namespace

Status writeCache(const SqlServer& s) {
  auto dir = exeDir();
  if (!dir) return std::unexpected(wrap("exedir", dir.error()));
  if (!safeKey(s.MapKey)) return fail("writefile: invalid map key");
  const std::string body = s.toJson();
  // Written beside and renamed over, so a reader never sees half a file.
  if (auto st = writeFileAtomic(cacheFile(*dir, s.MapKey), body, 0644); !st) {
    return std::unexpected(wrap("writefile", st.error()));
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
  NameCache names;
  std::string line;
  bool usedAny = false;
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
    DecodedEvent ev;
    std::string why;
    switch (decodeLine(parser, names, line, ev, why)) {
      case DecodeFail::Event:
        spdlog::error("{}", wrap("se.unmarshal", Error(why)).text());
        continue;
      case DecodeFail::Payload:
        spdlog::error("{}", wrap("payload.unmarshal", Error(why)).text());
        continue;
      case DecodeFail::None:
        break;
    }
    if (ev.waits.EventTime.before(cutoff)) {
      spdlog::trace("cache: reading: more than 60min ago");
      continue;
    }
    // The poll tasks already run and write to the same files: a snapshot
    // taken after the replay started is in its ring already.
    if (!ev.waits.EventTime.before(start)) {
      spdlog::trace("cache: reading: written during the replay");
      continue;
    }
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
  for (auto& [k, entry] : cfg->SQLServers) {
    auto skip = [&](const Error& err) {
      WinLogln(fmt::format("Skipping server {}: {}", k, err.text()));
    };
    if (auto st = settings::DecryptSecrets(entry); !st) {
      skip(wrap("Decrypt", st.error()));
      continue;
    }
    auto st = list.AddFromSettings(
        entry.Key(), entry, collect,
        [](const std::string& key) -> std::optional<SqlServer> { return GetCachedServer(key); });
    if (!st) skip(wrap("addfromsettings", st.error()));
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
