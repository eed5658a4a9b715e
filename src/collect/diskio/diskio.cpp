/*
 * Turns the cumulative file I/O counters of an instance into deltas and per-second rates, and
 * converts the records to and from JSON. GetFileStats takes a reading, Sub makes a delta of two
 * readings, and Add sums such deltas as rates into a total. Sub and Add measure time by the
 * instance's own SampleMS; CaptureTime is only carried along.
 */
#include "collect/diskio/diskio.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "db/db.h"

namespace tolvane::diskio {

void VirtualFileStats::Add(const VirtualFileStats& other) {
  // Each division drops its fraction: 60,500 ms counts as 60 s, so 121 writes add 2. The check
  // below also keeps out zero and negative spans.
  const int64_t seconds = other.SampleMS / 1000;
  if (seconds < 1) return;
  Reads += other.Reads / seconds;
  Writes += other.Writes / seconds;
  ReadBytes += other.ReadBytes / seconds;
  WriteBytes += other.WriteBytes / seconds;
}

VirtualFileStats VirtualFileStats::Sub(const VirtualFileStats& previous, bool reset) const {
  VirtualFileStats d;
  // An empty previous record has SampleMS 0, so a first reading passes this check and comes out
  // whole.
  if (reset || previous.SampleMS >= SampleMS) return d;
  d.CaptureTime = CaptureTime;
  d.SampleMS = SampleMS - previous.SampleMS;
  d.Reads = Reads - previous.Reads;
  d.ReadBytes = ReadBytes - previous.ReadBytes;
  d.ReadStall = ReadStall - previous.ReadStall;
  d.Writes = Writes - previous.Writes;
  d.WriteBytes = WriteBytes - previous.WriteBytes;
  d.WriteStall = WriteStall - previous.WriteStall;
  // One falling counter clears all four volumes, so Add gets no negative rate from this delta; the
  // stalls may stay below 0.
  if (d.Reads < 0 || d.ReadBytes < 0 || d.Writes < 0 || d.WriteBytes < 0) {
    d.Reads = d.ReadBytes = d.Writes = d.WriteBytes = 0;
  }
  return d;
}

void VirtualFileStats::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.field("capture_time", CaptureTime);
  if (SampleMS != 0) w.field("sample_ms", SampleMS);
  if (Reads != 0) w.field("reads", Reads);
  if (ReadBytes != 0) w.field("read_bytes", ReadBytes);
  if (ReadStall != 0) w.field("read_stall", ReadStall);
  if (Writes != 0) w.field("writes", Writes);
  if (WriteBytes != 0) w.field("write_bytes", WriteBytes);
  if (WriteStall != 0) w.field("write_stall", WriteStall);
  if (StallMS != 0) w.field("stall_ms", StallMS);
  w.endObject();
}

Status VirtualFileStats::readJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("virtualfilestats: not an object");
  // Filled apart and copied at the end, so a failed read leaves this record unchanged.
  VirtualFileStats v;
  if (auto st = json::get(j, "capture_time", v.CaptureTime); !st) return st;
  const std::pair<const char*, int64_t*> fields[] = {
      {"sample_ms", &v.SampleMS},     {"reads", &v.Reads},     {"read_bytes", &v.ReadBytes},
      {"read_stall", &v.ReadStall},   {"writes", &v.Writes},   {"write_bytes", &v.WriteBytes},
      {"write_stall", &v.WriteStall}, {"stall_ms", &v.StallMS}};
  for (const auto& [key, field] : fields) {
    if (auto st = json::get(j, key, *field); !st) return st;
  }
  *this = v;
  return {};
}

Result<VirtualFileStats> GetFileStats(db::DB& db) {
  auto row = db.queryRow(kFileStatsQuery);
  if (!row) return std::unexpected(row.error());
  VirtualFileStats v;
  // The targets must follow the column order of kFileStatsQuery.
  if (auto st = row->scan(v.SampleMS, v.Reads, v.ReadBytes, v.ReadStall, v.Writes, v.WriteBytes,
                          v.WriteStall);
      !st) {
    return std::unexpected(st.error());
  }
  v.CaptureTime = Time::now();
  return v;
}

}  // namespace tolvane::diskio
