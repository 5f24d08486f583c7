#include "analytics/event.h"

#include <algorithm>
#include <array>
#include <utility>

namespace analytics::event {
namespace {

using Reader = bool (*)(json::ValueSource&, AnalyticsEvent&);

// Reads the set-aside members as the properties of alternative I; events without a properties
// record ignore them.
template <std::size_t I>
bool read_props(json::ValueSource& src, AnalyticsEvent& out) {
  using P = std::variant_alternative_t<I, AnalyticsEvent>;
  P props{};
  if constexpr (json::described_record<P>) {
    if (!json::Codec<P>::read(src, props)) return false;
  }
  out.template emplace<I>(std::move(props));
  return true;
}

constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Reader, sizeof...(I)>{&read_props<I>...};
}(std::make_index_sequence<std::variant_size_v<AnalyticsEvent>>{});

static_assert(kReaders.size() == json::Codec<EventName>::N, "one alternative per event name");

// event_name, then the event's properties in their order, into an object being written.
template <class Sink>
void write_event_members(Sink& w, const AnalyticsEvent& event) {
  w.key("event_name");
  w.string(json::enum_name(static_cast<EventName>(event.index())));
  std::visit(
      [&](const auto& props) {
        using P = std::remove_cvref_t<decltype(props)>;
        if constexpr (json::described_record<P>) json::Codec<P>::write_members(w, props);
      },
      event);
}

}  // namespace

EventName name_of(const AnalyticsEvent& event) { return static_cast<EventName>(event.index()); }

std::expected<QueuedEvent, json::Error> read_queued_event(std::string_view line) {
  json::TextReader r(line);
  auto failed = [&]() -> std::expected<QueuedEvent, json::Error> { return std::unexpected(r.take_error()); };
  if (r.peek() != json::Tok::Object) {
    r.invalid_type("struct QueuedEvent");
    return failed();
  }
  // ts_ms is read in place; every other member is set aside, in line order, for the event.
  std::optional<std::uint64_t> ts_ms;
  json::Object rest;
  if (!r.begin_object()) return failed();
  bool more;
  std::string_view key;
  while (r.next_key(more, key) && more) {
    if (key == "ts_ms") {
      if (ts_ms) {
        r.fail(json::message::duplicate_field("ts_ms"));
        return failed();
      }
      std::uint64_t v = 0;
      if (!r.object_colon() || !json::Codec<std::uint64_t>::read(r, v)) return failed();
      ts_ms = v;
      continue;
    }
    std::string name(key);
    json::Value v;
    if (!r.object_colon() || !r.parse_value(v)) return failed();
    rest.emplace_back(std::move(name), std::move(v));
  }
  if (r.failed()) return failed();
  if (!ts_ms) {
    r.fail(json::message::missing_field("ts_ms"));
    return failed();
  }

  // Errors inside the set-aside members are reported where the object ended.
  auto fail_with = [&](const json::Error& e) {
    r.fail(e.message);
    return failed();
  };
  auto tag = std::find_if(rest.begin(), rest.end(), [](const json::Member& m) { return m.first == "event_name"; });
  if (tag == rest.end()) {
    r.fail(json::message::missing_field("event_name"));
    return failed();
  }
  EventName name{};
  {
    json::ValueSource src(tag->second);
    if (!json::Codec<EventName>::read(src, name)) return fail_with(src.error());
  }
  rest.erase(tag);

  QueuedEvent out;
  out.ts_ms = *ts_ms;
  const json::Value props(std::move(rest));
  json::ValueSource src(props);
  if (!kReaders[static_cast<std::size_t>(name)](src, out.event)) return fail_with(src.error());
  if (!r.finish()) return failed();
  return out;
}

std::string write_queued_event(const QueuedEvent& queued) {
  json::Writer w;
  w.begin_object();
  w.key("ts_ms");
  w.uint(queued.ts_ms);
  write_event_members(w, queued.event);
  w.end_object();
  return w.take();
}

json::Value event_object(const AnalyticsEvent& event) {
  json::ValueBuilder b;
  b.begin_object();
  write_event_members(b, event);
  b.end_object();
  return b.take();
}

AsrEngine asr_engine_from(const std::optional<std::string>& asr_engine) {
  if (!asr_engine) return AsrEngine::unknown;
  if (*asr_engine == "parakeet") return AsrEngine::parakeet;
  if (*asr_engine == "sensevoice") return AsrEngine::sensevoice;
  if (asr_engine->starts_with("whisper")) return AsrEngine::whisper;
  return AsrEngine::unknown;
}

RtfBucket rtf_bucket_from(std::optional<double> rtf) {
  if (!rtf) return RtfBucket::unknown;
  if (*rtf < 0.1) return RtfBucket::under_0_1;
  if (*rtf < 0.3) return RtfBucket::from_0_1_to_0_3;
  if (*rtf < 0.5) return RtfBucket::from_0_3_to_0_5;
  if (*rtf < 1.0) return RtfBucket::from_0_5_to_1;
  if (*rtf >= 1.0) return RtfBucket::one_plus;
  return RtfBucket::unknown;  // not a number
}

}  // namespace analytics::event
