// Our JSON reader and writers against nlohmann-json, RapidJSON and simdjson's DOM on the same
// inputs, in the same run. Besides the settings records and a generic document, three generated
// shapes of a few MiB each: a social feed (much Unicode text and escapes), a geographic document
// (mostly floats) and a concert catalogue (integers and keys). Run pinned to one core with
// repetitions interleaved, e.g.
//   taskset -c 2 json_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
// Peak memory of a parsed document against its text is reported by the *_Memory benchmarks as
// the counters peak_x and kept_x.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "json/document.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "types/user_config.h"
#include "usage.h"

// ---- allocation counting, on only inside the memory benchmarks ----

namespace {
// Compares JSON parsing and writing across several libraries on generated texts. Each text is
// built once from a fixed seed on first use and then shared, so the libraries being compared read
// the same bytes. Most benchmarks hand a lambda to each_run, which times it and sets the byte
// rate; those taking an argument get their text through shape. The memory benchmarks go through
// parse_memory, which switches on counters in the replaced global new and delete around a single
// parse. Those counters are process-wide, so they cover what is allocated with new on whatever
// thread while they are on.
std::atomic<bool> g_counting{false};
// Signed, because a block allocated while counting was off can be freed while it is on, which
// subtracts bytes that were never added.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// malloc(0) may return null, so an empty request asks for one byte and null can only mean failure.
// The counters use malloc_usable_size and not n, since a free sees just the pointer and has to
// subtract the same figure that was added.
void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    // fetch_add returns the total before the addition, so the block's size is added once more to
    // get the total that includes it.
    const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    // A failed exchange loads the current peak into `peak`, so the loop either stores `now` or
    // stops once another thread has recorded a peak at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}
// delete on a null pointer must do nothing, hence the early return. The usable size has to be read
// before free, as the pointer may not be used afterwards.
void counted_free(void* p) {
  if (!p) return;
  if (g_counting.load(std::memory_order_relaxed)) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

// These replace the global operators for the whole program. The array and sized forms go through
// the same pair of functions, so memory from malloc always goes back to free. Memory that a
// library takes straight from malloc passes the counters by.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

// About 1 MiB: an array of settings records with varied values.
const std::string& records_text() {
  // The lambda runs once, on the first call, and later calls return the same string. The standard
  // fixes the output of mt19937, so seed 7 gives the same values on each run.
  static const std::string text = [] {
    std::vector<types::UserConfig> all;
    std::mt19937 rng(7);
    std::size_t bytes = 0;
    // Each record is serialised just to measure it, and the loop stops with the first one that
    // reaches 1 MiB. The array's own brackets and separators are not in the sum.
    while (bytes < (1u << 20)) {
      types::UserConfig c = types::UserConfig::default_();
      c.name = "User " + std::to_string(rng() % 100000);
      // The quotes must be escaped by a writer and unescaped by a reader, and C3 A9 is a two-byte
      // UTF-8 character, so these strings can't be handled as plain ASCII throughout.
      c.job = "Engineer \"line\" \xc3\xa9";
      c.q9_cache_max_mb = rng() % 5000;
      c.calendar_calendar_ids = {"cal-" + std::to_string(rng() % 100), "work"};
      c.workload_backends = {{"summary", "spark"}, {"ask", "tvrn4b"}};
      c.meeting_root = "/Users/someone/Meetings/" + std::to_string(rng() % 1000);
      bytes += json::to_text(c).size();
      all.push_back(std::move(c));
    }
    return json::to_text(all);
  }();
  return text;
}

// About 10 MiB of generic JSON: objects, arrays, numbers of every kind, escaped strings.
const std::string& generic_text() {
  static const std::string text = [] {
    std::mt19937 rng(11);
    json::Value root = json::Value::array();
    std::size_t approx = 0;
    // The size is an estimate of 200 bytes an object, not a measurement: 10485760 / 200 rounds up
    // to 52429 objects, whatever length the text then has.
    while (approx < (10u << 20)) {
      json::Value o = json::Value::object();
      o.set("id", json::Value(static_cast<std::uint64_t>(rng())));
      // The cast comes before the minus sign because rng() is unsigned, and negating it directly
      // would wrap to a huge positive number. The values run from -99999 to 0.
      o.set("delta", json::Value(-static_cast<std::int64_t>(rng() % 100000)));
      // Dividing by 7 mostly gives fractions that need many digits, while the tenths in the array
      // below need at most one decimal, so both long and short numbers are covered.
      o.set("score", json::Value(static_cast<double>(rng()) / 7.0));
      o.set("label", json::Value("item \\ \"" + std::to_string(rng() % 1000) + "\" \xe2\x82\xac"));
      json::Value arr = json::Value::array();
      for (int i = 0; i < 8; ++i) arr.push(json::Value(static_cast<double>(rng() % 1000) / 10.0));
      o.set("values", std::move(arr));
      o.set("flag", json::Value(rng() % 2 == 0));
      o.set("none", json::Value());
      approx += 200;
      root.push(std::move(o));
    }
    return json::write(root);
  }();
  return text;
}

// Runs `step` once per iteration, its result kept from the optimiser, counting `bytes` a run.
template <class Step>
void each_run(benchmark::State& state, std::size_t bytes, Step&& step) {
  // The result is destroyed at the end of each pass, inside the timed loop, so freeing a parsed
  // tree or an output string is part of the measured time. Nothing here looks at whether the step
  // succeeded; a step that can report failure has to check it itself.
  for (auto _ : state) {
    auto r = step();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ReadRecords_Ours(benchmark::State& state) {
  const std::string& text = records_text();
  each_run(state, text.size(), [&] { return json::from_text<std::vector<types::UserConfig>>(text); });
}

// This builds a generic tree, while the benchmark above fills typed UserConfig records from the
// same text, so the two end with different results in memory.
void BM_ReadRecords_Nlohmann(benchmark::State& state) {
  const std::string& text = records_text();
  each_run(state, text.size(), [&] { return nlohmann::json::parse(text); });
}

// Parsing the records is set-up and stays outside the timed loop. The rate is taken over the input
// text's size and not over what the writer produced, so both record writers are divided by the
// same number.
void BM_WriteRecords_Ours(benchmark::State& state) {
  auto records = *json::from_text<std::vector<types::UserConfig>>(records_text());
  each_run(state, records_text().size(), [&] { return json::to_text(records); });
}

void BM_WriteRecords_Nlohmann(benchmark::State& state) {
  auto j = nlohmann::json::parse(records_text());
  each_run(state, records_text().size(), [&] { return j.dump(); });
}

void BM_ParseGeneric_Ours(benchmark::State& state) {
  const std::string& text = generic_text();
  each_run(state, text.size(), [&] { return json::parse(text); });
}

void BM_ParseGeneric_Nlohmann(benchmark::State& state) {
  const std::string& text = generic_text();
  each_run(state, text.size(), [&] { return nlohmann::json::parse(text); });
}

// The tree is parsed once before timing and only read by the loop, so each pass writes the same
// document.
void BM_WriteGeneric_Ours(benchmark::State& state) {
  auto v = *json::parse(generic_text());
  each_run(state, generic_text().size(), [&] { return json::write(v); });
}

void BM_WriteGeneric_Nlohmann(benchmark::State& state) {
  auto j = nlohmann::json::parse(generic_text());
  each_run(state, generic_text().size(), [&] { return j.dump(); });
}

// ---- the three standard shapes ----

std::string unicode_text(std::mt19937& rng, int words) {
  // The table mixes plain ASCII, UTF-8 sequences of two, three and four bytes, and strings with
  // quotes, a newline and a tab that JSON must escape.
  static const char* const pieces[] = {
      "hello", "world", "\xe6\x9d\xb1\xe4\xba\xac", "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf",
      "caf\xc3\xa9", "\xf0\x9f\x98\x80", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "#meeting", "@ana",
      "\"quoted\"", "line\nbreak", "tab\there", "https://t.co/abc", "\xe2\x80\x94", "\xed\x95\x9c\xea\xb5\xad",
  };
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out.push_back(' ');
    // The sizeof quotient is the number of entries, 15 here, so the index runs from 0 to 14 and
    // follows the table if it grows. One number is drawn per word, so adding or removing a draw
    // changes the texts generated after it.
    out += pieces[rng() % (sizeof pieces / sizeof *pieces)];
  }
  return out;
}

// A social feed: statuses with users, entities, counters and much non-ASCII text.
const std::string& feed_text() {
  static const std::string text = [] {
    std::mt19937 rng(21);
    json::Value statuses = json::Value::array();
    std::size_t approx = 0;
    while (approx < (3u << 20)) {
      json::Value user = json::Value::object();
      // The range 100000000 to 999999999 gives each id nine digits. The number is kept in a
      // variable because the next two fields must show the same id, once as an integer and once as
      // a string.
      const std::uint64_t uid = 100000000ull + rng() % 900000000ull;
      user.set("id", json::Value(uid));
      user.set("id_str", json::Value(std::to_string(uid)));
      user.set("name", json::Value(unicode_text(rng, 2)));
      user.set("screen_name", json::Value("user_" + std::to_string(rng() % 100000)));
      user.set("location", json::Value(unicode_text(rng, 1)));
      user.set("description", json::Value(unicode_text(rng, 12)));
      user.set("followers_count", json::Value(static_cast<std::uint64_t>(rng() % 100000)));
      user.set("friends_count", json::Value(static_cast<std::uint64_t>(rng() % 5000)));
      user.set("verified", json::Value(rng() % 10 == 0));
      user.set("profile_image_url", json::Value("http://pbs.example/profile_images/" + std::to_string(rng()) + "/a_normal.jpg"));
      json::Value hashtags = json::Value::array();
      // n is drawn once in the loop's initialiser. Drawing it in the condition would pick a new
      // limit on each pass. There are 0 to 2 hashtags, so empty arrays occur too.
      for (unsigned i = 0, n = rng() % 3; i < n; ++i) {
        json::Value h = json::Value::object();
        h.set("text", json::Value(unicode_text(rng, 1)));
        json::Value at = json::Value::array();
        at.push(json::Value(static_cast<std::uint64_t>(rng() % 100)));
        at.push(json::Value(static_cast<std::uint64_t>(rng() % 140)));
        h.set("indices", std::move(at));
        hashtags.push(std::move(h));
      }
      json::Value entities = json::Value::object();
      entities.set("hashtags", std::move(hashtags));
      entities.set("urls", json::Value::array());
      json::Value st = json::Value::object();
      st.set("created_at", json::Value("Sun Aug 31 00:29:15 +0000 2014"));
      // These ids lie far above 2^53 = 9007199254740992, the point past which a double can't hold
      // each integer, so a reader has to keep them as 64-bit integers to preserve the last digits.
      // The sum still fits in a signed 64-bit integer.
      const std::uint64_t id = 505874924095815681ull + rng();
      st.set("id", json::Value(id));
      st.set("id_str", json::Value(std::to_string(id)));
      st.set("text", json::Value(unicode_text(rng, 20)));
      st.set("source", json::Value("<a href=\"http://example.com\" rel=\"nofollow\">client</a>"));
      st.set("truncated", json::Value(false));
      st.set("in_reply_to_status_id", json::Value());
      st.set("user", std::move(user));
      st.set("entities", std::move(entities));
      st.set("retweet_count", json::Value(static_cast<std::uint64_t>(rng() % 1000)));
      st.set("favorite_count", json::Value(static_cast<std::uint64_t>(rng() % 1000)));
      st.set("favorited", json::Value(false));
      st.set("lang", json::Value("ja"));
      // The status is measured before the push below moves it away. Writing it out gives its real
      // length, so the finished text passes 3 MiB by roughly one status and the outer wrapping.
      approx += json::write(st).size();
      statuses.push(std::move(st));
    }
    json::Value root = json::Value::object();
    root.set("statuses", std::move(statuses));
    return json::write(root);
  }();
  return text;
}

// A geographic document: polygons of many [longitude, latitude] pairs with full-precision floats.
const std::string& geo_text() {
  static const std::string text = [] {
    // The engine's output is fixed by the standard but the distribution's is not, so the
    // coordinates repeat from run to run with one standard library and may differ with another.
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> jitter(-0.01, 0.01);
    json::Value features = json::Value::array();
    std::size_t approx = 0;
    while (approx < (3u << 20)) {
      json::Value ring = json::Value::array();
      // The start lies between -140 and -60.01 in longitude and between 42 and 61.99 in latitude,
      // in steps of a hundredth. The cast to double comes before the division, which would
      // otherwise drop the fraction.
      double lng = -140 + static_cast<double>(rng() % 8000) / 100, lat = 42 + static_cast<double>(rng() % 2000) / 100;
      for (int i = 0; i < 500; ++i) {
        // Each point moves at most 0.01 from the one before, so a ring drifts by no more than 5
        // degrees over its 500 points. The random steps are what fill the coordinates with long
        // fractions.
        lng += jitter(rng);
        lat += jitter(rng);
        json::Value pt = json::Value::array();
        pt.push(json::Value(lng));
        pt.push(json::Value(lat));
        ring.push(std::move(pt));
      }
      json::Value coords = json::Value::array();
      coords.push(std::move(ring));
      json::Value geometry = json::Value::object();
      geometry.set("type", json::Value("Polygon"));
      geometry.set("coordinates", std::move(coords));
      json::Value props = json::Value::object();
      props.set("name", json::Value("Region " + std::to_string(rng() % 1000)));
      json::Value f = json::Value::object();
      f.set("type", json::Value("Feature"));
      f.set("properties", std::move(props));
      f.set("geometry", std::move(geometry));
      // Each feature counts as 500 points of 40 bytes, 20000 in all, so the loop stops after 158
      // features (3145728 / 20000 is about 157.3), which makes 79000 points.
      approx += 500 * 40;
      features.push(std::move(f));
    }
    json::Value root = json::Value::object();
    root.set("type", json::Value("FeatureCollection"));
    root.set("features", std::move(features));
    return json::write(root);
  }();
  return text;
}

// A concert catalogue: events keyed by id, performances with prices and seat categories, almost
// all integers and keys.
const std::string& catalogue_text() {
  static const std::string text = [] {
    std::mt19937 rng(41);
    json::Value events = json::Value::object();
    json::Value performances = json::Value::array();
    std::size_t approx = 0;
    // n counts the events and also feeds their ids, names and dates. With 1300 bytes estimated for
    // an event and its performance together, the loop ends after 2420 rounds.
    for (std::uint64_t n = 0; approx < (3u << 20); ++n) {
      // Steps of 4 keep the ids distinct (138586341, 138586345 and so on), which matters because
      // the id is also the key of the event in the `events` object.
      const std::uint64_t event_id = 138586341 + n * 4;
      json::Value e = json::Value::object();
      e.set("description", json::Value());
      e.set("id", json::Value(event_id));
      // Only n = 0, 3, 6 and so on get a logo string; the others get null, so the same key holds
      // two types.
      e.set("logo", n % 3 ? json::Value() : json::Value("/images/UE0AAAAACEKo6QAAAAZDSVRN"));
      e.set("name", json::Value("Concert " + std::to_string(n)));
      json::Value sub = json::Value::array();
      for (int i = 0; i < 4; ++i) sub.push(json::Value(static_cast<std::uint64_t>(337184260 + rng() % 100)));
      e.set("subTopicIds", std::move(sub));
      e.set("subjectCode", json::Value());
      e.set("subtitle", json::Value());
      json::Value topics = json::Value::array();
      topics.push(json::Value(static_cast<std::uint64_t>(324846099)));
      topics.push(json::Value(static_cast<std::uint64_t>(107888604)));
      e.set("topicIds", std::move(topics));
      // e is empty of use after this move, but event_id is a plain number and is read again below
      // to tie the performance to its event.
      events.set(std::to_string(event_id), std::move(e));

      json::Value prices = json::Value::array();
      json::Value seats = json::Value::array();
      for (int i = 0; i < 6; ++i) {
        // One draw serves both the price and the seat entry, so the two arrays refer to the same
        // category at the same position. Two entries of one performance may still draw the same
        // category.
        const std::uint64_t cat = 338937290 + rng() % 50;
        json::Value price = json::Value::object();
        price.set("amount", json::Value(static_cast<std::uint64_t>(9000 + rng() % 90000)));
        price.set("audienceSubCategoryId", json::Value(static_cast<std::uint64_t>(337100890)));
        price.set("seatCategoryId", json::Value(cat));
        prices.push(std::move(price));
        json::Value area = json::Value::object();
        area.set("areaId", json::Value(static_cast<std::uint64_t>(205705990 + rng() % 20)));
        area.set("blockIds", json::Value::array());
        json::Value areas = json::Value::array();
        areas.push(std::move(area));
        json::Value seat = json::Value::object();
        seat.set("areas", std::move(areas));
        seat.set("seatCategoryId", json::Value(cat));
        seats.push(std::move(seat));
      }
      json::Value p = json::Value::object();
      p.set("eventId", json::Value(event_id));
      p.set("id", json::Value(static_cast<std::uint64_t>(339887544 + n)));
      p.set("logo", json::Value());
      p.set("name", json::Value());
      p.set("prices", std::move(prices));
      p.set("seatCategories", std::move(seats));
      p.set("seatMapImage", json::Value());
      p.set("start", json::Value(static_cast<std::uint64_t>(1372616400000ull + n * 86400000ull)));
      p.set("venueCode", json::Value("PLEYEL_PLEYEL"));
      approx += 1300;
      performances.push(std::move(p));
    }
    json::Value root = json::Value::object();
    root.set("events", std::move(events));
    root.set("performances", std::move(performances));
    return json::write(root);
  }();
  return text;
}

// The shape the benchmark's argument names (0 feed, 1 geo, 2 catalogue), named in its label.
const std::string& shape(benchmark::State& state) {
  // Anything other than 0 or 1 selects the catalogue. The text is built here if it does not exist
  // yet, so callers must call this before their timed loop. The reference stays valid until the
  // program ends, as it points to a static string.
  const auto i = state.range(0);
  state.SetLabel(i == 0 ? "feed" : i == 1 ? "geo" : "catalogue");
  return i == 0 ? feed_text() : i == 1 ? geo_text() : catalogue_text();
}

// SkipWithError marks the run as failed but does not leave the lambda, so the result is returned
// in either case and the benchmark loop ends afterwards.
void BM_Parse_Ours(benchmark::State& state) {
  const std::string& text = shape(state);
  each_run(state, text.size(), [&] {
    auto v = json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    return v;
  });
}

// The arena document: the same reading rules and errors, no Value per node.
void BM_Parse_OursDocument(benchmark::State& state) {
  const std::string& text = shape(state);
  each_run(state, text.size(), [&] {
    auto d = json::Document::parse(text);
    if (!d) state.SkipWithError("parse failed");
    return d;
  });
}

// The full-precision flag asks for correctly rounded doubles, which costs time on the geographic
// text in particular. The Document is made inside the loop, so its allocation and release are
// timed as they are for the results in each_run.
void BM_Parse_RapidJsonFullPrecision(benchmark::State& state) {
  const std::string& text = shape(state);
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// nlohmann's parse throws on malformed text by default, so there is no result to test here.
void BM_Parse_Nlohmann(benchmark::State& state) {
  const std::string& text = shape(state);
  each_run(state, text.size(), [&] { return nlohmann::json::parse(text); });
}

// The default number parsing may be off in a double's last digits in exchange for speed, so this
// row and the full-precision one above do different work on floats.
void BM_Parse_RapidJson(benchmark::State& state) {
  const std::string& text = shape(state);
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Parse_SimdjsonDom(benchmark::State& state) {
  const std::string& text = shape(state);
  // simdjson may read some bytes past the end of its input, so it needs a copy with padding behind
  // it. The copy is made once, before the loop, and its cost is not in the figure.
  const simdjson::padded_string padded(text);
  // The parser owns the parsed document and reuses its buffers, so later passes save the
  // allocations that the other libraries repeat. A document is valid only until the next parse,
  // and here it is not used beyond its own pass.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The writers' outputs are compact, from the same parsed document; their sizes are shown as
// out_bytes, so a difference in the work done would be seen.
void BM_Write_Ours(benchmark::State& state) {
  const std::string& text = shape(state);
  const json::Value v = *json::parse(text);
  each_run(state, text.size(), [&] { return json::write(v); });
  // This extra write comes after the loop, so measuring the output adds nothing to the time.
  state.counters["out_bytes"] = static_cast<double>(json::write(v).size());
}

void BM_Write_Nlohmann(benchmark::State& state) {
  const std::string& text = shape(state);
  // nlohmann's default object keeps its keys sorted, so dump() writes them in that order and not
  // in the order of the input.
  const auto j = nlohmann::json::parse(text);
  each_run(state, text.size(), [&] { return j.dump(); });
}

void BM_Write_RapidJson(benchmark::State& state) {
  const std::string& text = shape(state);
  rapidjson::Document d;
  // Parsing at full precision gives the writer the doubles that the text stands for, so it does
  // not format slightly different numbers.
  d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  for (auto _ : state) {
    // A new buffer on each pass makes its growth part of the time, as it is for the writers that
    // return a new string.
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // The timed buffers are gone by now, so the document is written once more to learn the output's
  // size.
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  d.Accept(w);
  state.counters["out_bytes"] = static_cast<double>(buf.GetSize());
}

// Bytes held at the peak of a parse and after it, against the text's size.
template <class Parse>
void parse_memory(benchmark::State& state, Parse&& parse) {
  // The text is fetched first because building it allocates a great deal, and that must happen
  // while counting is still off.
  const std::string& text = shape(state);
  double peak_x = 0, kept_x = 0;
  for (auto _ : state) {
    // Both counters are cleared before counting starts, so each pass begins from zero and blocks
    // allocated earlier are left out.
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    auto v = parse(text);
    // The live total is read while v still exists, so it is what the parsed document holds on to.
    // Counting stops before v is destroyed at the end of the pass, so its release is not
    // subtracted.
    const long long kept = g_live.load();
    g_counting = false;
    benchmark::DoNotOptimize(v);
    // For example, a peak of 9 MiB on a text of 3 MiB gives 3. The last pass's figures are the
    // ones reported.
    peak_x = static_cast<double>(g_peak.load()) / static_cast<double>(text.size());
    kept_x = static_cast<double>(kept) / static_cast<double>(text.size());
  }
  state.counters["peak_x"] = peak_x;
  state.counters["kept_x"] = kept_x;
}

void BM_Parse_Memory(benchmark::State& state) {
  parse_memory(state, [](const std::string& text) { return json::parse(text); });
}

void BM_ParseDocument_Memory(benchmark::State& state) {
  parse_memory(state, [](const std::string& text) { return json::Document::parse(text); });
}

}  // namespace

BENCHMARK(BM_ReadRecords_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecords_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseGeneric_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseGeneric_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteGeneric_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteGeneric_Nlohmann)->Unit(benchmark::kMillisecond);
// DenseRange includes both ends, so this registers three runs with the arguments 0, 1 and 2 that
// shape understands.
BENCHMARK(BM_Parse_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_OursDocument)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJson)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJsonFullPrecision)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_SimdjsonDom)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Nlohmann)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_RapidJson)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// One pass is enough because the figure of interest is a byte count and not a time. Without a
// fixed count the library would repeat the parse to fill its minimum time.
BENCHMARK(BM_Parse_Memory)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDocument_Memory)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: json_bench [Google Benchmark options]

Our JSON reader and writers against nlohmann-json, RapidJSON and simdjson's DOM on the same
inputs in the same run: the settings records, a generic document and three generated shapes of a
few MiB (a social feed, a geographic document, a concert catalogue); the *_Memory benchmarks
give a parsed document's peak and kept memory against its text.

Run it pinned to one core, repetitions interleaved:
  taskset -c 2 build/bench/json_bench --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
