/*
 * Turns result data into TDS token bytes and turns the payloads of client logins, SQL batches and
 * RPC calls back into values. On the way out, Writer methods append to one growing buffer, tokens
 * with a length field are patched once their body is known, and packetize then cuts the buffer
 * into packets with headers. Column metadata has to go out before the rows, built from the same
 * column list, because it tells the client how each row value is laid out. On the way in, the
 * parse functions expect a payload without packet headers and walk it with a bounds-checked
 * Reader, so short input comes back as a failed Result. Cell is the value type on both paths.
 */
#include "simsql/tds.h"

#include "util/utf8.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace tolvane::simsql::tds {
namespace {

constexpr uint8_t kCollation[5] = {0x09, 0x04, 0xd0, 0x00, 0x34};  // Latin1_General_CP1_CI_AS
constexpr int kMaxNVarChar = 4000;
constexpr int kMaxVarBinary = 8000;
// Wire position of each GUID byte: the first three groups are little-endian.
constexpr int kGuidOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// Selects between the chunked form and the form with a two-byte length. colMetadata and row both
// ask here, so the announced type and the encoded values agree. NVarChar sizes count UTF-16 units:
// 4000 still fits the short form as 8000 bytes, while 4001, zero or a negative size means max.
bool isMax(const Column& c) {
  switch (c.type) {
    case SqlType::NVarChar:
      return c.size <= 0 || c.size > kMaxNVarChar;
    case SqlType::VarChar:
    case SqlType::VarBinary:
      return c.size <= 0 || c.size > kMaxVarBinary;
    default:
      return false;
  }
}

// Wall clock split into days since `epoch` and nanoseconds within the day.
struct DayTime {
  int64_t days;
  int64_t nanos;
};
DayTime splitDay(Time t, int offsetMinutes, std::chrono::sys_days epoch) {
  SysTime tp = t.sys() + std::chrono::minutes(offsetMinutes);
  // Rounding down rather than toward zero keeps nanos non-negative before the epoch: one second
  // before it gives days -1 and 86399 seconds' worth of nanos.
  auto day = std::chrono::floor<std::chrono::days>(tp);
  return {(day - epoch).count(), (tp - day).count()};
}
constexpr std::chrono::sys_days kEpoch1900{std::chrono::year(1900) / 1 / 1};
constexpr std::chrono::sys_days kEpoch0001{std::chrono::year(1) / 1 / 1};

// Writes the low n bytes, least significant first, and drops the rest: 0x123456 with n = 3 gives
// 56 34 12. n must not exceed 8.
void put(Writer& w, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) w.u8(static_cast<uint8_t>(v >> (8 * i)));
}

template <typename T>
const T* as(const Cell& c) {
  return std::get_if<T>(&c);
}

// A bool becomes 0 or 1, and a double loses its fraction, so 2.9 gives 2. A null cell matches none
// of the alternatives and fails, which is why row tests for null first.
Result<int64_t> intOf(const Cell& c) {
  if (auto* v = as<int64_t>(c)) return *v;
  if (auto* v = as<bool>(c)) return *v ? 1 : 0;
  if (auto* v = as<double>(c)) return static_cast<int64_t>(*v);
  return fail("value is not an integer");
}

Result<double> doubleOf(const Cell& c) {
  // The double has to be tried before intOf, which would cut 2.5 down to 2.
  if (auto* v = as<double>(c)) return *v;
  auto n = intOf(c);
  if (!n) return fail("value is not a number");
  return static_cast<double>(*n);
}

// The text of a cell; a number is formatted into `scratch`.
Result<std::string_view> textOf(const Cell& c, std::string& scratch) {
  // The returned view points into the cell or into scratch, so both must outlive it. Bools, times,
  // GUIDs, bytes and null are refused.
  if (auto* v = as<std::string>(c)) return *v;
  if (auto* v = as<int64_t>(c)) return scratch = std::to_string(*v);
  if (auto* v = as<double>(c)) return scratch = fmt::format("{}", *v);
  return fail("value is not text");
}

// Writes the chunked form used for max columns: the total byte count, chunks that each carry their
// own length, then a zero length as terminator. 20000 bytes go out as chunks of 8000 and 12000. An
// empty value is a zero total plus the terminator, which keeps it distinct from null, whose total
// is all ones.
void plp(Writer& w, const void* p, size_t n) {
  w.u64(n);
  // Two chunks when long enough, to exercise the client's reassembly.
  const auto* b = static_cast<const uint8_t*>(p);
  size_t first = n > 8000 ? 8000 : n;
  if (first > 0) {
    w.u32(static_cast<uint32_t>(first));
    w.bytes(b, first);
  }
  if (n > first) {
    w.u32(static_cast<uint32_t>(n - first));
    w.bytes(b + first, n - first);
  }
  w.u32(0);
}

// Cursor over a vector it only refers to, so the vector must outlive it. A read that fails leaves
// the position where it was. A start position past the end is accepted, but then even a read of
// zero characters fails.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b, size_t pos = 0) : b_(b), pos_(pos) {}
  bool has(size_t n) const { return pos_ + n <= b_.size(); }
  bool atEnd() const { return pos_ >= b_.size(); }
  size_t pos() const { return pos_; }
  // Assembles n bytes, least significant first, without extending the sign: 34 12 gives 0x1234.
  // The limit of 8 also protects readParamValue, which passes length bytes straight from the
  // request.
  Result<uint64_t> le(int n) {
    if (n < 0 || n > 8) return fail(fmt::format("integer of {} bytes", n));
    if (!has(n)) return fail("truncated request");
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  // The count is in UTF-16 units, not characters, so a surrogate pair counts as two.
  Result<std::u16string> utf16(size_t chars) {
    if (!has(chars * 2)) return fail("truncated request");
    std::u16string s(chars, u'\0');
    for (size_t i = 0; i < chars; ++i)
      s[i] = static_cast<char16_t>(b_[pos_ + 2 * i] | (b_[pos_ + 2 * i + 1] << 8));
    pos_ += chars * 2;
    return s;
  }
  Result<Bytes> raw(size_t n) {
    if (!has(n)) return fail("truncated request");
    Bytes out(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return out;
  }
  Status skip(size_t n) {
    if (!has(n)) return fail("truncated request");
    pos_ += n;
    return {};
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_;
};

// Evaluates the expression once, then either returns its error from the enclosing function or
// lambda, or declares var with the value. It expands to several statements, so it needs a braced
// block, and each name can be used once per scope.
#define TRY_ASSIGN(var, expr)                 \
  auto var##_r = (expr);                      \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = *var##_r

std::string utf16BytesToUtf8(const Bytes& b) {
  // The halved size drops an odd trailing byte.
  std::u16string s(b.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return utf16ToUtf8(s);
}

// Single-byte (Latin-1) text: each byte is its own code point.
std::string latin1ToUtf8(const Bytes& b) { return utf16ToUtf8(std::u16string(b.begin(), b.end())); }

// Widens a two's complement number of the given width. 0xFFFE with 2 bytes: flipping the sign bit
// gives 0x7FFE, and subtracting 0x8000 gives -2. The width must be at least 1; readParamValue
// returns null for a zero length before it gets here.
int64_t signExtend(uint64_t v, int bytes) {
  if (bytes >= 8) return static_cast<int64_t>(v);
  uint64_t sign = uint64_t{1} << (bytes * 8 - 1);
  return static_cast<int64_t>((v ^ sign) - sign);
}

// The moment `days` after `epoch` plus `nanos`, or an error when `nanos` is
// not a time of day or the day lies outside what Time holds (about 1678 to
// 2262; a day's margin left at each end for an offset of up to ±546 hours).
Result<SysTime> dayTime(std::chrono::sys_days epoch, int64_t days, int64_t nanos) {
  using namespace std::chrono;
  if (nanos < 0 || nanos >= duration_cast<nanoseconds>(std::chrono::days(1)).count())
    return fail("time of day out of range");
  // The margin is 23 days because the largest 16-bit minute offset is just under that. The upper
  // limit takes one more, since the last day also has its time of day added.
  static const sys_days first = ceil<std::chrono::days>(SysTime::min()) + std::chrono::days(23);
  static const sys_days last = floor<std::chrono::days>(SysTime::max()) - std::chrono::days(24);
  // The range is tested in whole days, before the conversion to SysTime, because a day in the year
  // 9999 would overflow its nanosecond count.
  const sys_days day = epoch + std::chrono::days(days);
  if (day < first || day > last) return fail("date out of range");
  return SysTime(day) + nanoseconds(nanos);
}

Result<Timestamp> fromDays(int64_t days, int64_t nanos, std::chrono::sys_days epoch,
                           int16_t offset = 0) {
  // The input is a local clock, so the offset is subtracted to reach UTC: 14:00 at +120 minutes is
  // stored as 12:00.
  TRY_ASSIGN(tp, dayTime(epoch, days, nanos));
  return Timestamp{Time(tp - std::chrono::minutes(offset)), offset};
}

// Reads TYPE_INFO and the value of one RPC parameter.
Result<Cell> readParamValue(Reader& r) {
  // The type byte decides the layout. Fixed types have their value right behind it, while nullable
  // ones carry a maximum length and then an actual length. Fields whose content is not needed are
  // still read, because the reader must end exactly behind the value for parseRpc to find the next
  // parameter.
  TRY_ASSIGN(type, r.le(1));
  auto fixedInt = [&](int n) -> Result<Cell> {
    TRY_ASSIGN(v, r.le(n));
    return Cell(signExtend(v, n));
  };
  switch (type) {
    case 0x30: {  // INT1 (unsigned)
      TRY_ASSIGN(v, r.le(1));
      // No sign extension here: 200 stays 200 instead of becoming -56.
      return Cell(static_cast<int64_t>(v));
    }
    case 0x34:
      return fixedInt(2);
    case 0x38:
      return fixedInt(4);
    case 0x7F:
      return fixedInt(8);
    case 0x32: {
      TRY_ASSIGN(v, r.le(1));
      return Cell(v != 0);
    }
    case 0x3E: {
      TRY_ASSIGN(v, r.le(8));
      double d;
      std::memcpy(&d, &v, 8);
      return Cell(d);
    }
    case 0x26:  // INTN
    case 0x68:  // BITN
    case 0x6D:  // FLTN
    case 0x6F:  // DATETIMN
    case 0x24:  // GUID
    {
      TRY_ASSIGN(maxLen, r.le(1));
      (void)maxLen;
      TRY_ASSIGN(len, r.le(1));
      // In this family a zero length means null, and no value bytes follow.
      if (len == 0) return Cell(std::monostate{});
      if (type == 0x24) {
        if (len != 16) return fail(fmt::format("GUID value of {} bytes", len));
        TRY_ASSIGN(raw, r.raw(len));
        Guid g{};
        // The table only swaps pairs of positions, so it is its own inverse and serves both here
        // and in row.
        for (int i = 0; i < 16; ++i) g[i] = raw[kGuidOrder[i]];
        return Cell(g);
      }
      TRY_ASSIGN(v, r.le(static_cast<int>(len)));
      // One-byte integers are unsigned, as with INT1; wider ones are signed.
      if (type == 0x26) return len == 1 ? Cell(static_cast<int64_t>(v)) : Cell(signExtend(v, len));
      if (type == 0x68) return Cell(v != 0);
      if (type == 0x6D) {
        if (len == 4) {
          float f;
          uint32_t u = static_cast<uint32_t>(v);
          std::memcpy(&f, &u, 4);
          return Cell(static_cast<double>(f));
        }
        double d;
        std::memcpy(&d, &v, 8);
        return Cell(d);
      }
      // DATETIMN: days since 1900 + 1/300 s ticks (or smalldatetime: u16 days + u16 minutes).
      if (len != 4 && len != 8) return fail(fmt::format("DATETIMN value of {} bytes", len));
      // The low half holds the days and the high half the minutes: 0x00960001 is day 1 and 150
      // minutes, or 1900-01-02 02:30. Minutes of 1440 or more are refused in dayTime.
      if (len == 4) {
        TRY_ASSIGN(ts, fromDays(static_cast<int64_t>(v & 0xffff),
                                static_cast<int64_t>(v >> 16) * 60'000'000'000, kEpoch1900));
        return Cell(ts);
      }
      // The day count is signed, so dates before 1900 come out as negative days.
      int64_t days = signExtend(v & 0xffffffff, 4);
      int64_t ticks = static_cast<int64_t>(v >> 32);
      // Multiplying before dividing keeps the precision: 300 ticks give exactly 1,000,000,000 ns.
      // Even the largest 32-bit tick count fits in 64 bits after the multiplication.
      TRY_ASSIGN(ts, fromDays(days, ticks * 10'000'000 / 3, kEpoch1900));
      return Cell(ts);
    }
    case 0x28:    // DATE
    case 0x2A:    // DATETIME2
    case 0x2B: {  // DATETIMEOFFSET
      uint64_t scale = 0;
      if (type != 0x28) {
        TRY_ASSIGN(s, r.le(1));
        scale = s;
      }
      if (scale > 7) return fail(fmt::format("time scale {}", scale));
      TRY_ASSIGN(len, r.le(1));
      if (len == 0) return Cell(std::monostate{});
      // The width follows from how many units a day has: 8,640,000 at scale 2 fit three bytes,
      // 864,000,000 at scale 4 fit four, and 864,000,000,000 at scale 7 need five.
      int timeLen = type == 0x28 ? 0 : (scale <= 2 ? 3 : scale <= 4 ? 4 : 5);
      uint64_t units = 0;
      if (timeLen) {
        TRY_ASSIGN(t, r.le(timeLen));
        units = t;
      }
      TRY_ASSIGN(days, r.le(3));
      // Units of 10^-scale s since midnight, at most a day's worth.
      uint64_t perDay = 86'400;
      for (uint64_t i = 0; i < scale; ++i) perDay *= 10;
      // Testing before the conversion to nanoseconds keeps the multiplication below from
      // overflowing. At scale 7, 36,000,000,000 units pass and become 3,600,000,000,000 ns, which
      // is 01:00.
      if (units >= perDay) return fail("time of day out of range");
      uint64_t nanos = units;
      for (uint64_t i = scale; i < 9; ++i) nanos *= 10;
      int16_t offset = 0;
      if (type == 0x2B) {
        TRY_ASSIGN(o, r.le(2));
        // Minutes as a signed 16-bit number: 0xFFC4 is -60.
        offset = static_cast<int16_t>(o);
        // The stored clock is UTC: undo the shift fromDays applies.
        TRY_ASSIGN(tp,
                   dayTime(kEpoch0001, static_cast<int64_t>(days), static_cast<int64_t>(nanos)));
        return Cell(Timestamp{Time(tp), offset});
      }
      TRY_ASSIGN(ts, fromDays(static_cast<int64_t>(days), static_cast<int64_t>(nanos), kEpoch0001));
      return Cell(ts);
    }
    case 0x6A:
    case 0x6C: {  // DECIMALN / NUMERICN
      TRY_ASSIGN(size, r.le(1));
      (void)size;
      TRY_ASSIGN(prec, r.le(1));
      (void)prec;
      TRY_ASSIGN(scale, r.le(1));
      TRY_ASSIGN(len, r.le(1));
      if (len == 0) return Cell(std::monostate{});
      TRY_ASSIGN(sign, r.le(1));
      // The length includes the sign byte, so the magnitude is one byte shorter.
      TRY_ASSIGN(mag, r.raw(len - 1));
      double v = 0;
      // The magnitude is little-endian, so the loop starts at its top byte. Bytes 39 30 give 48 *
      // 256 + 57 = 12345, and scale 2 makes that 123.45. The result is a double, so digits beyond
      // its precision are rounded.
      for (size_t i = mag.size(); i-- > 0;) v = v * 256 + mag[i];
      v /= std::pow(10.0, static_cast<double>(scale));
      // A non-zero sign byte means positive, the same convention row writes.
      return Cell(sign ? v : -v);
    }
    case 0xE7:  // NVARCHAR
    case 0xEF:  // NCHAR
    case 0xA7:  // VARCHAR
    case 0xAF:  // CHAR
    case 0xA5:  // VARBINARY
    case 0xAD:  // BINARY
    {
      TRY_ASSIGN(maxLen, r.le(2));
      // Binary types have no collation, so skipping five bytes for them would eat into the value.
      bool hasCollation = type != 0xA5 && type != 0xAD;
      if (hasCollation) {
        auto st = r.skip(5);
        if (!st) return fail(st.error());
      }
      Bytes data;
      // A maximum length of 0xFFFF announces the chunked form that plp writes.
      if (maxLen == 0xFFFF) {
        TRY_ASSIGN(total, r.le(8));
        // An all-ones total is null and ends the value at once. With other totals, the zero-length
        // chunk ends the loop, not the announced count.
        if (total == ~uint64_t{0}) return Cell(std::monostate{});
        for (;;) {
          TRY_ASSIGN(len, r.le(4));
          if (len == 0) break;
          TRY_ASSIGN(chunk, r.raw(len));
          data.insert(data.end(), chunk.begin(), chunk.end());
        }
      } else {
        TRY_ASSIGN(len, r.le(2));
        // Null has its own marker here, so a zero length is an empty value rather than null.
        if (len == 0xFFFF) return Cell(std::monostate{});
        TRY_ASSIGN(d, r.raw(len));
        data = std::move(d);
      }
      if (type == 0xE7 || type == 0xEF) return Cell(utf16BytesToUtf8(data));
      if (type == 0xA7 || type == 0xAF) return Cell(latin1ToUtf8(data));
      return Cell(std::move(data));
    }
    case 0x63:  // NTEXT
    case 0x23:  // TEXT
    case 0x22:  // IMAGE
    {
      TRY_ASSIGN(maxLen, r.le(4));
      (void)maxLen;
      if (type != 0x22) {
        auto st = r.skip(5);
        if (!st) return fail(st.error());
      }
      TRY_ASSIGN(len, r.le(4));
      // These types use four-byte lengths, so their null marker is four bytes wide too.
      if (len == 0xFFFFFFFF) return Cell(std::monostate{});
      TRY_ASSIGN(d, r.raw(len));
      if (type == 0x63) return Cell(utf16BytesToUtf8(d));
      if (type == 0x23) return Cell(latin1ToUtf8(d));
      return Cell(std::move(d));
    }
    default:
      // An unknown type has an unknown length, so there is no way to step over it to the next
      // parameter.
      return fail(fmt::format("unsupported parameter type 0x{:02x}", type));
  }
}

}  // namespace

void Writer::u16(uint16_t v) { put(*this, v, 2); }
void Writer::u16be(uint16_t v) {
  u8(static_cast<uint8_t>(v >> 8));
  u8(static_cast<uint8_t>(v));
}
void Writer::u32(uint32_t v) { put(*this, v, 4); }
void Writer::u32be(uint32_t v) {
  u16be(static_cast<uint16_t>(v >> 16));
  u16be(static_cast<uint16_t>(v));
}
void Writer::u64(uint64_t v) { put(*this, v, 8); }
void Writer::bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  buf_.insert(buf_.end(), b, b + n);
}
void Writer::utf16(std::u16string_view s) {
  for (char16_t c : s) u16(static_cast<uint16_t>(c));
}
// The count is in UTF-16 units, so the text is converted first and then cut to 255, the most a
// one-byte count can express.
void Writer::bVarchar(std::string_view utf8) {
  auto s = utf8ToUtf16(utf8);
  if (s.size() > 255) s.resize(255);
  u8(static_cast<uint8_t>(s.size()));
  utf16(s);
}
void Writer::usVarchar(std::string_view utf8) {
  auto s = utf8ToUtf16(utf8);
  if (s.size() > 65535) s.resize(65535);
  u16(static_cast<uint16_t>(s.size()));
  utf16(s);
}
// Overwrites two bytes that must already be in the buffer; it does not append.
void Writer::patchU16(size_t at, uint16_t v) {
  buf_[at] = static_cast<uint8_t>(v);
  buf_[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Shows the pattern of the length-prefixed tokens: remember where the length goes, write a
// placeholder, append the body, patch. The length leaves out the token byte and its own two bytes,
// so two empty values give 3: the type byte and two zero counts.
void Writer::envChange(uint8_t type, std::string_view newValue, std::string_view oldValue) {
  u8(0xE3);
  size_t lenAt = size();
  u16(0);
  u8(type);
  bVarchar(newValue);
  bVarchar(oldValue);
  patchU16(lenAt, static_cast<uint16_t>(size() - lenAt - 2));
}

// Same token as envChange, but the values are raw bytes counted in bytes. Each count is a single
// byte, so a value may hold at most 255.
void Writer::envChangeBytes(uint8_t type, const std::vector<uint8_t>& newValue,
                            const std::vector<uint8_t>& oldValue) {
  u8(0xE3);
  size_t lenAt = size();
  u16(0);
  u8(type);
  u8(static_cast<uint8_t>(newValue.size()));
  bytes(newValue.data(), newValue.size());
  u8(static_cast<uint8_t>(oldValue.size()));
  bytes(oldValue.data(), oldValue.size());
  patchU16(lenAt, static_cast<uint16_t>(size() - lenAt - 2));
}

void Writer::message(bool error, int32_t number, uint8_t state, uint8_t cls, std::string_view text,
                     std::string_view server) {
  u8(error ? 0xAA : 0xAB);
  size_t lenAt = size();
  u16(0);
  u32(static_cast<uint32_t>(number));
  u8(state);
  u8(cls);
  usVarchar(text);
  bVarchar(server);
  // The procedure name is left empty, and the line number after it is fixed at 1.
  bVarchar("");
  u32(1);
  patchU16(lenAt, static_cast<uint16_t>(size() - lenAt - 2));
}

void Writer::loginAck(uint32_t tdsVersion, uint8_t major, uint8_t minor, uint16_t build) {
  u8(0xAD);
  size_t lenAt = size();
  u16(0);
  u8(1);
  // Version and build go out big-endian, unlike the other integers in the tokens.
  u32be(tdsVersion);
  bVarchar("Microsoft SQL Server");
  u8(major);
  u8(minor);
  u16be(build);
  patchU16(lenAt, static_cast<uint16_t>(size() - lenAt - 2));
}

// The caller picks the token byte because the variants share this body. The size is fixed at 13
// bytes, so there is no length to patch.
void Writer::done(uint8_t token, uint16_t status, uint16_t curCmd, uint64_t rows) {
  u8(token);
  u16(status);
  u16(curCmd);
  u64(rows);
}

void Writer::returnStatus(int32_t v) {
  u8(0x79);
  u32(static_cast<uint32_t>(v));
}

void Writer::returnIntValue(int32_t v) {
  u8(0xAC);
  u16(0);    // ordinal
  u8(0);     // empty name
  u8(0x01);  // output parameter
  u32(0);    // user type
  u16(0);    // flags
  // Nullable integer type with maximum length 4, then the actual length 4 and the value, the
  // layout readParamValue reads for 0x26.
  u8(0x26);
  u8(4);
  u8(4);
  u32(static_cast<uint32_t>(v));
}

// Describes the columns in the order row writes them. A change to a type's width or scale here
// needs the matching change in row, or the client misreads what follows.
void Writer::colMetadata(const std::vector<Column>& cols) {
  u8(0x81);
  u16(static_cast<uint16_t>(cols.size()));
  for (const Column& c : cols) {
    u32(0);       // user type
    u16(0x0001);  // nullable
    bool max = isMax(c);
    switch (c.type) {
      case SqlType::NVarChar:
        u8(0xE7);
        // The wire size is in bytes while the column size counts UTF-16 units, so 50 is announced
        // as 100.
        u16(max ? 0xFFFF : static_cast<uint16_t>(2 * c.size));
        bytes(kCollation, 5);
        break;
      case SqlType::VarChar:
        u8(0xA7);
        u16(max ? 0xFFFF : static_cast<uint16_t>(c.size));
        bytes(kCollation, 5);
        break;
      case SqlType::VarBinary:
        u8(0xA5);
        u16(max ? 0xFFFF : static_cast<uint16_t>(c.size));
        break;
      case SqlType::Int:
        // The integer types share one type code and differ only in the width that follows.
        u8(0x26);
        u8(4);
        break;
      case SqlType::BigInt:
        u8(0x26);
        u8(8);
        break;
      case SqlType::SmallInt:
        u8(0x26);
        u8(2);
        break;
      case SqlType::TinyInt:
        u8(0x26);
        u8(1);
        break;
      case SqlType::Bit:
        u8(0x68);
        u8(1);
        break;
      case SqlType::Float:
        u8(0x6D);
        u8(8);
        break;
      case SqlType::DateTime:
        u8(0x6F);
        u8(8);
        break;
      case SqlType::DateTime2:
        u8(0x2A);
        // Scale 7 means units of 100 ns, which is why row writes the time in five bytes.
        u8(7);
        break;
      case SqlType::DateTimeOffset:
        u8(0x2B);
        u8(7);
        break;
      case SqlType::UniqueIdentifier:
        u8(0x24);
        u8(16);
        break;
      case SqlType::Decimal:
        u8(0x6A);
        // Nine bytes are one sign byte plus an eight-byte magnitude; 18 is the precision, and the
        // column size serves as the scale.
        u8(9);
        u8(18);
        u8(static_cast<uint8_t>(c.size));
        break;
    }
    bVarchar(c.name);
  }
}

Status Writer::row(const std::vector<Column>& cols, const std::vector<Cell>& cells) {
  // This check comes before anything is written. A failure further down leaves the row token and
  // the earlier columns in the buffer, so the caller cannot go on using it as a complete message.
  if (cells.size() != cols.size()) return fail("row has the wrong number of values");
  u8(0xD1);
  for (size_t i = 0; i < cols.size(); ++i) {
    const Column& c = cols[i];
    const Cell& v = cells[i];
    bool null = std::holds_alternative<std::monostate>(v);
    bool max = isMax(c);
    auto bad = [&](const Error& e) {
      return fail(fmt::format("column {} ({}): {}", i, c.name, e.text()));
    };
    switch (c.type) {
      case SqlType::NVarChar: {
        if (null) {
          // The null marker must match the announced form: eight bytes for max columns, two for
          // the others. The remaining types mark null with a zero length byte.
          max ? u64(~uint64_t{0}) : u16(0xFFFF);
          break;
        }
        std::string scratch;
        auto t = textOf(v, scratch);
        if (!t) return bad(t.error());
        auto s = utf8ToUtf16(*t);
        if (max) {
          // Encoded into a temporary first, because plp needs the byte count ahead of the data.
          Writer tmp;
          tmp.utf16(s);
          plp(*this, tmp.data().data(), tmp.size());
        } else {
          // Text that is too long is cut to the column size, not reported as an error. The size is
          // positive here, since isMax catches zero and below.
          if (s.size() > static_cast<size_t>(c.size)) s.resize(c.size);
          u16(static_cast<uint16_t>(2 * s.size()));
          utf16(s);
        }
        break;
      }
      case SqlType::VarChar: {
        if (null) {
          max ? u64(~uint64_t{0}) : u16(0xFFFF);
          break;
        }
        std::string scratch;
        auto t = textOf(v, scratch);
        if (!t) return bad(t.error());
        std::string latin;
        // Units from 0 to 255 map to the same byte, so é becomes E9; the euro sign becomes '?',
        // and a surrogate pair becomes two of them.
        for (char16_t ch : utf8ToUtf16(*t)) latin.push_back(ch < 256 ? static_cast<char>(ch) : '?');
        if (max) {
          plp(*this, latin.data(), latin.size());
        } else {
          if (latin.size() > static_cast<size_t>(c.size)) latin.resize(c.size);
          u16(static_cast<uint16_t>(latin.size()));
          bytes(latin.data(), latin.size());
        }
        break;
      }
      case SqlType::VarBinary: {
        if (null) {
          max ? u64(~uint64_t{0}) : u16(0xFFFF);
          break;
        }
        const Bytes* b = as<Bytes>(v);
        if (!b) return bad(Error("value is not bytes"));
        if (max) {
          plp(*this, b->data(), b->size());
        } else {
          size_t n = std::min(b->size(), static_cast<size_t>(c.size));
          u16(static_cast<uint16_t>(n));
          bytes(b->data(), n);
        }
        break;
      }
      case SqlType::Int:
      case SqlType::BigInt:
      case SqlType::SmallInt:
      case SqlType::TinyInt: {
        if (null) {
          u8(0);
          break;
        }
        auto n = intOf(v);
        if (!n) return bad(n.error());
        int width = c.type == SqlType::Int        ? 4
                    : c.type == SqlType::BigInt   ? 8
                    : c.type == SqlType::SmallInt ? 2
                                                  : 1;
        // The width is both the length byte and the number of bytes written. Low bytes of two's
        // complement keep the sign: -1 as SmallInt is 02 FF FF.
        u8(static_cast<uint8_t>(width));
        put(*this, static_cast<uint64_t>(*n), width);
        break;
      }
      case SqlType::Bit: {
        if (null) {
          u8(0);
          break;
        }
        auto n = intOf(v);
        if (!n) return bad(n.error());
        u8(1);
        u8(*n != 0 ? 1 : 0);
        break;
      }
      case SqlType::Float: {
        if (null) {
          u8(0);
          break;
        }
        auto num = doubleOf(v);
        if (!num) return bad(num.error());
        const double d = *num;
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        u8(8);
        u64(bits);
        break;
      }
      case SqlType::Decimal: {
        if (null) {
          u8(0);
          break;
        }
        auto num = doubleOf(v);
        if (!num) return bad(num.error());
        const double d = *num;
        // The sign travels separately, so the absolute value is scaled and rounded: -12.34 at
        // scale 2 gives sign 0 and magnitude 1234.
        double scaled = std::round(std::fabs(d) * std::pow(10.0, c.size));
        u8(9);
        u8(d < 0 ? 0 : 1);
        u64(static_cast<uint64_t>(scaled));
        break;
      }
      case SqlType::DateTime:
      case SqlType::DateTime2:
      case SqlType::DateTimeOffset: {
        if (null) {
          u8(0);
          break;
        }
        const Timestamp* ts = as<Timestamp>(v);
        if (!ts) return bad(Error("value is not a time"));
        if (c.type == SqlType::DateTime) {
          // This type has no room for an offset, so the local clock is written.
          DayTime dt = splitDay(ts->at, ts->offsetMinutes, kEpoch1900);
          int64_t ticks = (dt.nanos / 1'000'000 * 3 + 5) / 10;
          u8(8);
          // Going through int32 keeps days before 1900 as negative two's complement numbers.
          u32(static_cast<uint32_t>(static_cast<int32_t>(dt.days)));
          u32(static_cast<uint32_t>(ticks));
        } else {
          // DateTime2 stores the local clock and loses the offset. DateTimeOffset stores UTC and
          // appends the offset, which is how readParamValue decodes it.
          int offset = c.type == SqlType::DateTime2 ? ts->offsetMinutes : 0;
          DayTime dt = splitDay(ts->at, offset, kEpoch0001);
          // Five bytes of time and three of days make 8; the two-byte offset makes 10.
          u8(c.type == SqlType::DateTime2 ? 8 : 10);
          put(*this, static_cast<uint64_t>(dt.nanos / 100), 5);
          put(*this, static_cast<uint64_t>(dt.days), 3);
          if (c.type == SqlType::DateTimeOffset) u16(static_cast<uint16_t>(ts->offsetMinutes));
        }
        break;
      }
      case SqlType::UniqueIdentifier: {
        if (null) {
          u8(0);
          break;
        }
        const Guid* g = as<Guid>(v);
        if (!g) return bad(Error("value is not a GUID"));
        u8(16);
        for (int k = 0; k < 16; ++k) u8((*g)[kGuidOrder[k]]);
        break;
      }
    }
  }
  return {};
}

std::vector<uint8_t> packetize(uint8_t type, const std::vector<uint8_t>& message,
                               size_t packetSize) {
  // Each packet gives eight bytes to its header, so packetSize must be larger than 8, and it must
  // fit the 16-bit length field. With 4096, a message of 5000 bytes becomes bodies of 4088 and
  // 912.
  const size_t body = packetSize - 8;
  std::vector<uint8_t> out;
  out.reserve(message.size() + (message.size() / body + 1) * 8);
  size_t pos = 0;
  uint8_t id = 1;
  // The body runs at least once, so an empty message still yields one packet, header only and
  // flagged as last.
  do {
    size_t n = std::min(body, message.size() - pos);
    bool last = pos + n == message.size();
    size_t len = n + 8;
    out.push_back(type);
    out.push_back(last ? 0x01 : 0x00);
    // The length is big-endian and includes the header.
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    out.push_back(0x00);
    out.push_back(0x35);  // SPID 53
    // Packet numbers start at 1 and wrap from 255 to 0.
    out.push_back(id++);
    out.push_back(0);
    out.insert(out.end(), message.begin() + pos, message.begin() + pos + n);
    pos += n;
  } while (pos < message.size());
  return out;
}

// The reply is constant and takes nothing from the client's request into account.
std::vector<uint8_t> preloginReply() {
  return {0x00, 0x00, 0x1a, 0x00, 0x06, 0x01, 0x00, 0x20, 0x00, 0x01, 0x02, 0x00,
          0x21, 0x00, 0x01, 0x03, 0x00, 0x22, 0x00, 0x00, 0x04, 0x00, 0x22, 0x00,
          0x01, 0xff, 0x10, 0x00, 0x03, 0xe8, 0x00, 0x00, 0x02, 0x00, 0x00};
}

Result<Login7> parseLogin7(const std::vector<uint8_t>& p) {
  // The size check covers the fixed part, so the offset and length pairs read below, up to byte
  // 72, are present. The text they point to is still checked by the Reader in field.
  if (p.size() < 94) return fail("LOGIN7 too short");
  Reader r(p);
  Login7 l;
  // Each pair holds a byte offset from the start of the payload and a count of UTF-16 units. The
  // offset must lie within the payload even when the count is zero.
  auto field = [&](size_t at) -> Result<std::u16string> {
    Reader f(p, at);
    TRY_ASSIGN(ib, f.le(2));
    TRY_ASSIGN(cch, f.le(2));
    Reader s(p, ib);
    return s.utf16(cch);
  };
  TRY_ASSIGN(len, r.le(4));
  (void)len;
  TRY_ASSIGN(ver, r.le(4));
  TRY_ASSIGN(psize, r.le(4));
  l.tdsVersion = static_cast<uint32_t>(ver);
  l.packetSize = static_cast<uint32_t>(psize);
  TRY_ASSIGN(host, field(36));
  TRY_ASSIGN(user, field(40));
  TRY_ASSIGN(pwd, field(44));
  TRY_ASSIGN(app, field(48));
  TRY_ASSIGN(db, field(68));
  // Password: each byte had its nibbles swapped and was XORed with 0xA5.
  for (char16_t& c : pwd) {
    // Undoes the steps in reverse order, XOR first and then the swap: 0xB3 becomes 0x16 and then
    // 0x61, the letter a. The two bytes of a unit are handled separately, and this must happen
    // before the conversion to UTF-8.
    uint8_t lo = static_cast<uint8_t>(c) ^ 0xA5, hi = static_cast<uint8_t>(c >> 8) ^ 0xA5;
    lo = static_cast<uint8_t>((lo << 4) | (lo >> 4));
    hi = static_cast<uint8_t>((hi << 4) | (hi >> 4));
    c = static_cast<char16_t>(lo | (hi << 8));
  }
  l.hostName = utf16ToUtf8(host);
  l.userName = utf16ToUtf8(user);
  l.password = utf16ToUtf8(pwd);
  l.appName = utf16ToUtf8(app);
  l.database = utf16ToUtf8(db);
  return l;
}

namespace {
// Returns the offset at which the request proper starts. The leading total counts its own four
// bytes, so it can be used as that offset directly. A total below 4 or beyond the payload is taken
// to mean there are no headers: text starting with "SE" reads as 4,522,067, so a shorter batch is
// parsed from 0.
size_t skipAllHeaders(const std::vector<uint8_t>& p) {
  if (p.size() < 4) return 0;
  uint32_t total = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return total >= 4 && total <= p.size() ? total : 0;
}
}  // namespace

Result<std::string> parseSqlBatch(const std::vector<uint8_t>& p) {
  size_t at = skipAllHeaders(p);
  Reader r(p, at);
  // Everything after the headers is text; the division leaves out an odd last byte.
  TRY_ASSIGN(s, r.utf16((p.size() - at) / 2));
  return utf16ToUtf8(s);
}

Result<RpcRequest> parseRpc(const std::vector<uint8_t>& p) {
  Reader r(p, skipAllHeaders(p));
  RpcRequest req;
  TRY_ASSIGN(nameLen, r.le(2));
  // A name length of 0xFFFF is a marker that a numeric procedure id follows instead of a name.
  if (nameLen == 0xFFFF) {
    TRY_ASSIGN(id, r.le(2));
    req.procId = static_cast<uint16_t>(id);
  } else {
    TRY_ASSIGN(name, r.utf16(nameLen));
    std::string n = utf16ToUtf8(name);
    // The cast to unsigned char is required because tolower is undefined for negative values,
    // which bytes of non-ASCII UTF-8 text can be.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.procName = n;
  }
  TRY_ASSIGN(flags, r.le(2));
  (void)flags;
  // The request carries no parameter count, so parameters are read until the payload is used up.
  // Their order is kept, and a parameter without a name gets an empty one.
  while (!r.atEnd()) {
    RpcRequest::Param param;
    TRY_ASSIGN(nlen, r.le(1));
    TRY_ASSIGN(name, r.utf16(nlen));
    param.name = utf16ToUtf8(name);
    TRY_ASSIGN(status, r.le(1));
    param.output = (status & 0x01) != 0;
    // Handled without TRY_ASSIGN so that the error can name the parameter's position, counted from
    // 1.
    auto v = readParamValue(r);
    if (!v) return fail(wrap(fmt::format("parameter {}", req.params.size() + 1), v.error()));
    param.value = std::move(*v);
    req.params.push_back(std::move(param));
  }
  return req;
}

}  // namespace tolvane::simsql::tds
