// Our JSON reader and writers against nlohmann-json on the same inputs, in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "types/user_config.h"

namespace {

// About 1 MiB: an array of settings records with varied values.
const std::string& records_text() {
  static const std::string text = [] {
    std::vector<types::UserConfig> all;
    std::mt19937 rng(7);
    std::size_t bytes = 0;
    while (bytes < (1u << 20)) {
      types::UserConfig c = types::UserConfig::default_();
      c.name = "User " + std::to_string(rng() % 100000);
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
    while (approx < (10u << 20)) {
      json::Value o = json::Value::object();
      o.set("id", json::Value(static_cast<std::uint64_t>(rng())));
      o.set("delta", json::Value(-static_cast<std::int64_t>(rng() % 100000)));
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

void BM_ReadRecords_Ours(benchmark::State& state) {
  const std::string& text = records_text();
  for (auto _ : state) {
    auto r = json::from_text<std::vector<types::UserConfig>>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadRecords_Nlohmann(benchmark::State& state) {
  const std::string& text = records_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteRecords_Ours(benchmark::State& state) {
  auto records = *json::from_text<std::vector<types::UserConfig>>(records_text());
  for (auto _ : state) {
    std::string s = json::to_text(records);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * records_text().size()));
}

void BM_WriteRecords_Nlohmann(benchmark::State& state) {
  auto j = nlohmann::json::parse(records_text());
  for (auto _ : state) {
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * records_text().size()));
}

void BM_ParseGeneric_Ours(benchmark::State& state) {
  const std::string& text = generic_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseGeneric_Nlohmann(benchmark::State& state) {
  const std::string& text = generic_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteGeneric_Ours(benchmark::State& state) {
  auto v = *json::parse(generic_text());
  for (auto _ : state) {
    std::string s = json::write(v);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * generic_text().size()));
}

void BM_WriteGeneric_Nlohmann(benchmark::State& state) {
  auto j = nlohmann::json::parse(generic_text());
  for (auto _ : state) {
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * generic_text().size()));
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
BENCHMARK_MAIN();
