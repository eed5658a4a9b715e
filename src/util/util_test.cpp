/*
 * Checks the utility layer through its public calls: error chains, atomic file writes, time text,
 * JSON writing and reading, the ring log and UTF conversions. Most tests run a table of inputs
 * with exact expected bytes, and many feed the result back through the inverse function. Time
 * tests depend on the process-wide TZ variable, which is followed by tzset so that local
 * formatting sees the new zone. The log test writes to a ring shared by the whole process, and the
 * file test works in a temporary folder that it removes at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "util/atomic_file.h"
#include "util/error.h"
#include "util/json.h"
#include "util/log.h"
#include "util/time.h"
#include "util/utf8.h"

namespace tolvane {
namespace {

// Identity belongs to the error value, not its text: two errors reading "not found" are different,
// while a copy carried through two wraps still matches. The search runs from the outer error
// inward, so the inner one does not match the chain around it.
TEST(Error, WrapReadsOutermostFirstAndKeepsIdentity) {
  const Error notFound("not found");
  const Error sameText("not found");
  const Error chain = wrap("outer", wrap("inner", notFound));
  EXPECT_EQ(chain.text(), "outer: inner: not found");
  EXPECT_TRUE(chain.is(notFound));
  EXPECT_FALSE(chain.is(sameText));
  EXPECT_FALSE(notFound.is(chain));
}

// Both kinds of write replace the whole file (a shorter text as well) with
// its mode and leave no other file behind than the swap's sibling; a write
// into a missing folder fails and leaves nothing.
TEST(AtomicFile, ReplacesTheWholeFileSyncedOrSwapped) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the six X's in the string's own buffer, so the text must be writable and
  // `dir` can be taken from it only after the call.
  std::string tmpl = (fs::temp_directory_path() / "atomic-file-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  struct Case {
    const char* name;
    // Both writers share this signature, so one loop holds them to the same contract.
    Status (*write)(const fs::path&, std::string_view, mode_t);
    mode_t mode;
  };
  for (const Case& c :
       {Case{"synced", writeFileAtomic, 0600}, Case{"swapped", swapFileContent, 0644}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    // Three writes: the swap creates its sibling twice, then writes over it.
    for (const std::string& body :
         {std::string(5000, 'a'), std::string("short"), std::string("mid")}) {
      // The 5000-byte body comes first, so a writer that failed to cut the file would leave a
      // visible tail behind "short".
      ASSERT_TRUE(c.write(file, body, c.mode));
      EXPECT_EQ(read(file), body);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    // The parent folder does not exist, so the write has to fail at its first step, and the error
    // text must name that step.
    auto st2 = c.write(dir / "missing" / c.name, "x", c.mode);
    ASSERT_FALSE(st2);
    EXPECT_TRUE(st2.error().text().starts_with("create ")) << st2.error().text();
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing; the dot
  // files come first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".swapped.swap", "swapped", "synced"}));

  // What a save killed midway leaves goes at the next start; nothing else.
  for (const char* name : {".synced.tmp-Ab3xZ9", ".a.json.tmp-000000", ".synced.tmp-short",
                           "synced.tmp-Ab3xZ9", ".synced.tmp-Ab3xZ9x"}) {
    // Only the first two names fit the pattern of a leading dot, ".tmp-" and exactly six
    // characters at the end. The others have five characters, no leading dot, or seven characters.
    // The unnamed stream closes at the end of the statement, so each file is complete before the
    // sweep.
    std::ofstream(dir / name) << "secret copy";
  }
  // A folder whose name fits the pattern must stay, so the count below is 2 and not 3.
  fs::create_directory(dir / ".folder.tmp-Ab3xZ9");
  EXPECT_EQ(removeStaleTempFiles(dir), 2);
  names.clear();
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".folder.tmp-Ab3xZ9", ".swapped.swap",
                                             ".synced.tmp-Ab3xZ9x", ".synced.tmp-short", "swapped",
                                             "synced", "synced.tmp-Ab3xZ9"}));
  fs::remove_all(dir);
}

TEST(Time, FormatsAndParsesRFC3339) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    Time t;
    const char* text;
  };
  // The fractions cover none, a trimmed one (.5), the smallest nanosecond, whose leading zeros
  // must stay, and all nine digits.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time::fromUnix(1709287323), "2024-03-01T10:02:03Z"},
      {Time::fromUnix(1709287323, 500000000), "2024-03-01T10:02:03.5Z"},
      {Time::fromUnix(1709287323, 1), "2024-03-01T10:02:03.000000001Z"},
      {Time::fromUnix(549864182, 123456789),
       "1987-06-05T04:03:02.123456789Z"},  // two digits differ in each pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatRFC3339Nano(c.t), c.text);
    auto back = parseRFC3339(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.t);
  }
  // An offset is subtracted on reading: 11:02:03 at +01:00 is 10:02:03 UTC. The two texts after it
  // are refused for a space in place of the "T" and for a missing zone.
  EXPECT_EQ(parseRFC3339("2024-03-01T11:02:03+01:00"), Time::fromUnix(1709287323));
  EXPECT_FALSE(parseRFC3339("2024-03-01 10:02:03Z").has_value());
  EXPECT_FALSE(parseRFC3339("2024-03-01T10:02:03").has_value());
}

// TZ as it was (and the zone the C library took from it), once out of scope.
struct KeptTz {
  // The value is copied because a later setenv may invalidate getenv's pointer. `saved` stays
  // empty when TZ was unset, which differs from TZ set to an empty string.
  KeptTz() {
    if (const char* tz = std::getenv("TZ")) saved = tz;
  }
  // Running in the destructor restores the zone even when a failed ASSERT returns early from the
  // test.
  ~KeptTz() {
    if (saved)
      setenv("TZ", saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved;
};

// Without tzset the C library may go on using the zone it read earlier, since localtime_r need not
// look at TZ again.
void useTz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

TEST(Time, FormatsZoneOffsetsAndFractions) {
  const KeptTz kept;
  struct Case {
    const char* tz;
    Time t;
    Zone zone;
    const char* nano;
    const char* plain;
  };
  const Time t = Time::fromUnix(1709287323, 120000000);  // 2024-03-01T10:02:03.12Z
  // POSIX TZ strings count offsets west of UTC as positive, so "IST-5:30" prints as +05:30 and
  // "NST3:30" as -03:30. The 1716 case puts a positive fraction on a negative second: flooring
  // gives :40.999999999, where truncating toward zero would give :41.
  const Case cases[] = {
      {"IST-5:30", t, Zone::Local, "2024-03-01T15:32:03.12+05:30", "2024-03-01T15:32:03+05:30"},
      {"NST3:30", t, Zone::Local, "2024-03-01T06:32:03.12-03:30", "2024-03-01T06:32:03-03:30"},
      {"NST3:30", t, Zone::UTC, "2024-03-01T10:02:03.12Z", "2024-03-01T10:02:03Z"},
      {"UTC", Time::fromUnix(-8000000000, 999999999), Zone::UTC, "1716-06-28T09:46:40.999999999Z",
       "1716-06-28T09:46:40Z"},
      {"UTC", Time::fromUnix(0), Zone::Local, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    useTz(c.tz);
    EXPECT_EQ(formatRFC3339Nano(c.t, c.zone), c.nano);
    EXPECT_EQ(formatRFC3339(c.t, c.zone), c.plain);
    // The leading "x" shows that the text is added to what the string holds and does not replace
    // it.
    std::string appended = "x";
    appendRFC3339Nano(appended, c.t, c.zone);
    EXPECT_EQ(appended, std::string("x") + c.nano);
    EXPECT_EQ(parseRFC3339(c.nano), c.t);
  }
}

TEST(Time, FormatsDateTimesForPeople) {
  const KeptTz kept;
  struct Case {
    const char* tz;
    Time t;
    Zone zone;
    const char* plain;
    const char* zoned;
  };
  const Time t = Time::fromUnix(1799005881, 93000000);  // 2027-01-03T19:51:21.093Z
  // The CET rule has summer time from the last Sunday of March to the last of October, so this
  // January time gets +1 hour and "CET". The fraction .093 is dropped, and the zero time gives ""
  // even when the zone is asked for.
  const Case cases[] = {
      {"UTC", t, Zone::Local, "2027-01-03 19:51:21", "2027-01-03 19:51:21 UTC"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", t, Zone::Local, "2027-01-03 20:51:21",
       "2027-01-03 20:51:21 CET"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", t, Zone::UTC, "2027-01-03 19:51:21",
       "2027-01-03 19:51:21 UTC"},
      {"IST-5:30", Time::fromUnix(0), Zone::Local, "1970-01-01 05:30:00",
       "1970-01-01 05:30:00 IST"},
      {"UTC", Time(), Zone::Local, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.plain);
    useTz(c.tz);
    EXPECT_EQ(formatDateTime(c.t, c.zone), c.plain);
    EXPECT_EQ(formatDateTime(c.t, c.zone, true), c.zoned);
  }
}

// Local times across offset changes, each formatted after the one before
// it (so that remembered offsets are reused where they may be): the usual
// change on the hour, and one at 2:07 local time, inside a quarter hour.
TEST(Time, LocalOffsetsChangeAtTheirExactSecond) {
  const KeptTz kept;
  struct Case {
    const char* tz;
    int64_t unix;
    const char* text;
  };
  const int64_t change = 1711846800;  // 2024-03-31T01:00:00Z, the last Sunday of March
  // `change` is a multiple of 900, so `change` to `change + 899` is one quarter hour. In the first
  // zone the offset moves exactly at its start, so both ends agree on +02:00. In the second it
  // moves at `change + 420`, so the ends disagree and neither offset may serve the whole quarter.
  // The step back to `change + 360` after `change + 899` would print +02:00 if the later offset
  // had been kept.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", change - 1, "2024-03-31T01:59:59+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", change, "2024-03-31T03:00:00+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", change + 899, "2024-03-31T03:14:59+02:00"},
      {"AAA-1BBB,M3.5.0/2:07,M10.5.0/3", change, "2024-03-31T02:00:00+01:00"},
      {"AAA-1BBB,M3.5.0/2:07,M10.5.0/3", change + 419, "2024-03-31T02:06:59+01:00"},
      {"AAA-1BBB,M3.5.0/2:07,M10.5.0/3", change + 420, "2024-03-31T03:07:00+02:00"},
      {"AAA-1BBB,M3.5.0/2:07,M10.5.0/3", change + 899, "2024-03-31T03:14:59+02:00"},
      {"AAA-1BBB,M3.5.0/2:07,M10.5.0/3", change + 360, "2024-03-31T02:06:00+01:00"},
      {"UTC", change, "2024-03-31T01:00:00Z"},
  };
  std::string tzSet;
  LocalOffsets offsets;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.text);
    useTz(c.tz);
    if (tzSet != c.tz) offsets = LocalOffsets();  // remembered for one zone only
    tzSet = c.tz;
    // The plain formatter is checked first, so a failure below it points at the remembered
    // offsets.
    EXPECT_EQ(formatRFC3339(Time::fromUnix(c.unix), Zone::Local), c.text);
    // Twice through the remembered offsets: once seen, then checked.
    for (int i = 0; i < 2; ++i) {
      std::string text;
      appendRFC3339Nano(text, Time::fromUnix(c.unix), offsets);
      EXPECT_EQ(text, c.text);
    }
  }
}

// The zero time lies about 292 years before the epoch, so its distance from now exceeds what
// 64-bit nanoseconds hold. Saturation gives the maximum, about 292 years, which passes the
// 200-year bound; a wrapped result would be negative.
TEST(Time, ZeroTimeArithmeticSaturates) {
  EXPECT_GT(since(Time{}), std::chrono::hours(24 * 365 * 200));
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());
}

TEST(Time, FileStamps) {
  setenv("TZ", "UTC", 1);
  tzset();
  const Time morning = Time::fromUnix(1709255730);  // 2024-03-01 01:15:30 UTC
  const Time evening = morning.add(std::chrono::hours(12));
  EXPECT_EQ(fileStamp(morning, Zone::UTC), "20240301_011530");
  EXPECT_EQ(fileStamp(evening, Zone::UTC), "20240301_131530");
  // On the 12-hour clock 01:15:30 and 13:15:30 share one stamp, and midnight is written as 12, not
  // 00. Such a stamp therefore cannot be read back to a single time.
  EXPECT_EQ(fileStamp12(morning, Zone::UTC), fileStamp12(evening, Zone::UTC));
  EXPECT_EQ(fileStamp12(Time::fromUnix(1709251200), Zone::UTC), "20240301_120000");
  EXPECT_EQ(parseFileStampUTC("20240301_011530"), morning);
  EXPECT_FALSE(parseFileStampUTC("20241301_011530").has_value());
}

// Empty lists and objects stay on one line as [] and {}, while filled ones put each element on its
// own line, one indent deeper.
TEST(JsonWriter, IndentedFormMatchesByteForByte) {
  JsonWriter w("\t");
  w.beginObject()
      .field("name", "a<b>&c")
      .field("n", 5)
      .field("empty", std::vector<std::string>{})
      .key("list")
      .value(std::vector<std::string>{"x", "y"})
      .key("obj")
      .beginObject()
      .endObject()
      .endObject();
  EXPECT_EQ(w.str(),
            "{\n\t\"name\": \"a\\u003cb\\u003e\\u0026c\",\n\t\"n\": 5,\n\t\"empty\": [],\n"
            "\t\"list\": [\n\t\t\"x\",\n\t\t\"y\"\n\t],\n\t\"obj\": {}\n}");
}

TEST(JsonWriter, CompactFormAndRawNesting) {
  // Raw JSON goes into a compact document as it is, but an indented writer lays it out again at
  // the current depth.
  JsonWriter w;
  w.beginObject().key("a").raw(R"({"b":[1,2]})").field("c", true).endObject();
  EXPECT_EQ(w.str(), R"({"a":{"b":[1,2]},"c":true})");
  JsonWriter ind("  ");
  ind.beginObject().key("a").raw(R"({"b":1})").endObject();
  EXPECT_EQ(ind.str(), "{\n  \"a\": {\n    \"b\": 1\n  }\n}");
}

// Numbers and times given with their key are written in one step in a
// compact document; the bytes must be those of the key and value written
// apart, at every position in an object and at the extremes of each type.
TEST(JsonWriter, CompactNumberAndTimeFields) {
  const Time t = Time::fromUnix(1709255730).add(std::chrono::nanoseconds(120));
  JsonWriter w;
  // The narrow types must come out as numbers and not as characters, and a duration as its count
  // of nanoseconds. "only" opens a second object, where a comma left over from the first would
  // show.
  w.beginArray()
      .beginObject()
      .field("min", std::numeric_limits<int64_t>::min())
      .field("max", std::numeric_limits<int64_t>::max())
      .field("u", std::numeric_limits<uint64_t>::max())
      .field("i", -7)
      .field("s", int16_t{-300})
      .field("b", uint8_t{255})
      .field("flag", true)
      .field("d", std::chrono::nanoseconds(-1500))
      .field("zero", Time{})
      .field("t", t)
      .endObject()
      .beginObject()
      .field("only", 0)
      .endObject()
      .endArray();
  // The expected time comes from the formatter itself, so the test holds in whatever zone the
  // process runs.
  EXPECT_EQ(w.str(),
            "[{\"min\":-9223372036854775808,\"max\":9223372036854775807,"
            "\"u\":18446744073709551615,\"i\":-7,\"s\":-300,\"b\":255,\"flag\":true,"
            "\"d\":-1500,\"zero\":\"0001-01-01T00:00:00Z\",\"t\":\"" +
                formatRFC3339Nano(t, Zone::Local) + "\"},{\"only\":0}]");
  // The same fields indented take the general path.
  JsonWriter ind(" ");
  ind.beginObject().field("i", -7).field("t", Time{}).endObject();
  EXPECT_EQ(ind.str(), "{\n \"i\": -7,\n \"t\": \"0001-01-01T00:00:00Z\"\n}");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\t\x01", "\"\\n\\t\\u0001\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"", "\"\""},
      {"<a&b c>", "\"\\u003ca\\u0026b c\\u003e\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// The 32-bit form needs its own function: 0.1f widened to double would print as
// 0.10000000149011612. Exponents start at 1e21 and below 1e-6, so 0.000001 stays plain.
TEST(JsonWriter, ShortestFloats) {
  EXPECT_EQ(formatJsonFloat32(0.1f), "0.1");
  EXPECT_EQ(formatJsonFloat32(12.5f), "12.5");
  EXPECT_EQ(formatJsonFloat64(0.1), "0.1");
  EXPECT_EQ(formatJsonFloat64(100), "100");
  EXPECT_EQ(formatJsonFloat64(1e21), "1e+21");
  EXPECT_EQ(formatJsonFloat64(1e-7), "1e-7");
  EXPECT_EQ(formatJsonFloat64(0.000001), "0.000001");
}

TEST(JsonRead, CaseInsensitiveKeysAndTypeErrors) {
  auto doc = json::parse(R"({"PollWorkers": 5, "name": "x", "Name": "y", "flag": "yes"})");
  ASSERT_TRUE(doc.has_value());
  int workers = 0;
  ASSERT_TRUE(json::get(*doc, "pollWorkers", workers).has_value());
  EXPECT_EQ(workers, 5);
  std::string name;
  ASSERT_TRUE(json::get(*doc, "Name", name).has_value());
  EXPECT_EQ(name, "y");  // exact match wins
  std::string missing = "default";
  // An absent key counts as success and leaves the target untouched, so callers can preset
  // defaults; a value of the wrong type is an error.
  ASSERT_TRUE(json::get(*doc, "absent", missing).has_value());
  EXPECT_EQ(missing, "default");
  bool flag = false;
  EXPECT_FALSE(json::get(*doc, "flag", flag).has_value());
  EXPECT_FALSE(json::parse("{").has_value());
}

TEST(RingLog, KeepsNewestThousandNewestFirst) {
  RingLog ring;
  EXPECT_TRUE(ring.NewestValues().empty());
  // One entry more than the ring holds, so "1" must be the one pushed out.
  for (int i = 1; i <= 1001; ++i) ring.Enqueue(std::to_string(i));
  const auto events = ring.NewestValues();
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front().Message, "1001");
  EXPECT_EQ(events.back().Message, "2");
}

TEST(WinLogln, JoinsNonEmptyParts) {
  WinLogln("a", "", "b");
  WinLogln("", "x");
  WinLogln("n", 42, true, Error("boom"));
  // The ring is global and may hold entries of other tests, so only a minimum size and the three
  // newest are checked, newest first.
  const auto events = GLOBAL_RINGLOG.NewestValues();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].Message, "n 42 true boom");
  EXPECT_EQ(events[1].Message, "x");
  EXPECT_EQ(events[2].Message, "a b");
}

TEST(Utf8, Utf16RoundTripAndUnpairedSurrogate) {
  const std::string s = "a é € 😀";
  auto w = utf8ToUtf16(s);
  // Three characters and three spaces take one unit each, and the emoji takes two: 6 + 2 = 8.
  EXPECT_EQ(w.size(), 8u);  // the emoji is a surrogate pair
  EXPECT_EQ(utf16ToUtf8(w.data(), w.size()), s);
  const char16_t lone[] = {u'a', 0xd800, u'b', 0xdfff};
  // Each unpaired surrogate turns into one U+FFFD and uses up only itself, so the "b" after 0xd800
  // survives. The literal is split because "b" would be read as another hex digit of \xbd.
  EXPECT_EQ(utf16ToUtf8(lone, 4),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

// ASCII is converted a word at a time (four units, eight bytes): every
// length around two words, and one character past U+007F (in a unit's low
// byte or its high byte) at every place of it, word or tail.
TEST(Utf8, AsciiWordsAndOneWideUnitAnywhere) {
  for (size_t n = 0; n <= 17; ++n) {
    std::string ascii;
    // 0x7f is the highest value the ASCII path may accept, and the changing letters reveal bytes
    // stored in the wrong order.
    for (size_t i = 0; i < n; ++i) ascii += static_cast<char>(i % 2 ? 0x7f : 'a' + i);
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(ascii)), ascii) << n;
    for (size_t at = 0; at < n; ++at) {
      for (const std::string wide : {"\xc2\x80", "\xc3\xa9", "\xc4\x80"}) {  // U+0080, é, U+0100
        std::string s = ascii;
        s.replace(at, 1, wide);
        // A wide character also shifts where whole words can be read. With n = 17 and at = 3 the
        // first eight-byte load fails, bytes go singly up to the wide character, and word loads
        // resume at byte 5.
        EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s) << n << " " << at;
      }
    }
  }
}

TEST(Utf8, MalformedUtf8BecomesReplacementUnits) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  // In the last case U+1F600 less 0x10000 is 0xF600; its top bits give 0xD800 + 0x3D and its low
  // ten bits 0xDC00 + 0x200.
  const Case cases[] = {
      {"", u""},
      {"ab\xff"
       "c",
       u"ab\xfffd"
       "c"},                        // not a lead byte
      {"ab\xe2\x82", u"ab\xfffd"},  // truncated at the end: the rest is dropped
      {"\xf0\x9f\x98\x80!", u"\xd83d\xde00!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8ToUtf16(c.in), c.out);
  }
}

TEST(Utf8, DecodeOneSequence) {
  struct Case {
    std::string in;
    size_t wantLen;  // 0 = invalid
    uint32_t wantCp;
  };
  // Two bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9. The overlong C0 AF would decode to 0x2F, which
  // fits in one byte, and F4 90 80 80 to 0x110000, just past the limit.
  const std::vector<Case> cases = {
      {"A", 1, 0x41},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xff", 0, 0},              // not a lead byte
      {"\xc3", 0, 0},              // truncated
      {"\xc3\x41", 0, 0},          // bad continuation byte
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    uint32_t cp = 0;
    const size_t n = decodeUtf8(c.in, 0, cp);
    EXPECT_EQ(n, c.wantLen);
    // A failed decode may leave partly built bits in `cp`, so its value counts only when the
    // length is not 0.
    if (n != 0) {
      EXPECT_EQ(cp, c.wantCp);
    }
  }
}

}  // namespace
}  // namespace tolvane
