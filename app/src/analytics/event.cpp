/*
 * Turns analytics events into queue lines and JSON values, reads them back, and reduces raw facts
 * to buckets or checked text. The variant index doubles as the EventName value in both directions:
 * writing casts it to a name, and reading uses the parsed name to pick a slot in tables built from
 * the variant. A queue line gives up its ts_ms first, then has enumerations stored as numbers
 * turned into names, and only then goes to the event reader, which knows nothing of the older
 * form.
 */
#include "analytics/event.h"

#include <algorithm>
#include <array>
#include <utility>

#include "text/text.h"
#include "types/meeting_meta.h"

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
  // Reached only once the properties have been read in full, so a failed read leaves out as it
  // was.
  out.template emplace<I>(std::move(props));
  return true;
}

constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Reader, sizeof...(I)>{&read_props<I>...};
}(std::make_index_sequence<std::variant_size_v<AnalyticsEvent>>{});

// Compares the counts alone. Names and alternatives must also stand in the same order, which
// whoever edits either list has to keep up.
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

// An enumeration given by its declaration index, as earlier writers of the queue left it, becomes
// the name it stands for; an index out of range fails as the readers of indices fail.
template <class E>
std::optional<std::string> index_to_name(json::Value& v) {
  // Anything but an unsigned number passes through untouched, and the codec that reads the value
  // later judges it.
  if (v.kind() != json::Kind::UInt) return std::nullopt;
  constexpr auto& names = json::Codec<E>::names;
  const std::uint64_t i = v.as_uint();
  // With four names, 3 is the last index accepted and 4 is an error.
  if (i >= names.size())
    return json::message::invalid_value(json::describe::integer(static_cast<unsigned __int128>(i)),
                                        "variant index 0 <= i < " + std::to_string(names.size()));
  v = json::Value(names[i]);
  return std::nullopt;
}

template <std::size_t I>
std::optional<std::string> props_indices_to_names(json::Object& members) {
  using P = std::variant_alternative_t<I, AnalyticsEvent>;
  // Shared by the fields below: the first error stands, and nothing further is converted after it.
  std::optional<std::string> error;
  if constexpr (json::described_record<P>) {
    std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& f) {
            using M = std::remove_cvref_t<decltype(std::declval<P&>().*(f.member))>;
            // Only fields of an enumeration type are converted. A number under a text or boolean
            // key stays a number for the reader to judge.
            if constexpr (json::described_enum<M>) {
              for (auto& m : members)
                if (!error && m.first == f.key) error = index_to_name<M>(m.second);
            }
          };
          (one(field), ...);
        },
        json::Record<P>::fields);
  }
  return error;
}

using IndexFixer = std::optional<std::string> (*)(json::Object&);
// Uses the same slot order as kReaders, so a parsed name picks the matching entry in both tables.
constexpr auto kIndexFixers = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<IndexFixer, sizeof...(I)>{&props_indices_to_names<I>...};
}(std::make_index_sequence<std::variant_size_v<AnalyticsEvent>>{});

// The queue line's event name and enumeration properties in their stored-name form.
std::optional<std::string> queued_indices_to_names(json::Object& members) {
  // Takes the first event_name; a second one is left for read_analytics_event, which refuses
  // duplicates.
  json::Value* tag = nullptr;
  for (auto& m : members)
    if (m.first == "event_name") {
      tag = &m.second;
      break;
    }
  if (!tag) return std::nullopt;  // the event's reader says what is missing
  // The name has to be converted before the properties, because it decides which event's fields
  // are looked at.
  if (auto error = index_to_name<EventName>(*tag)) return error;
  // A tag of another kind or an unknown name is no error at this point; the event's reader reports
  // it.
  if (!tag->is_string()) return std::nullopt;
  const auto name = json::enum_parse<EventName>(tag->as_string());
  if (!name) return std::nullopt;
  return kIndexFixers[static_cast<std::size_t>(*name)](members);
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
      // A repeated timestamp refuses the whole line instead of letting the last one win.
      if (ts_ms) {
        r.fail(json::message::duplicate_field("ts_ms"));
        return failed();
      }
      std::uint64_t v = 0;
      if (!r.object_colon() || !json::Codec<std::uint64_t>::read(r, v)) return failed();
      ts_ms = v;
      continue;
    }
    // The key is only a view, so it is copied before the reader moves on to the value.
    std::string name(key);
    json::Value v;
    if (!r.object_colon() || !r.parse_value(v)) return failed();
    rest.emplace_back(std::move(name), std::move(v));
  }
  // The loop ends at the closing brace and on a failed read alike; this check tells the two apart.
  if (r.failed()) return failed();
  if (!ts_ms) {
    r.fail(json::message::missing_field("ts_ms"));
    return failed();
  }

  // Errors inside the set-aside members are reported where the object ended. The queue is a
  // stored file: an enumeration written as its index reads as the value it stands for.
  if (auto error = queued_indices_to_names(rest)) {
    r.fail(std::move(*error));
    return failed();
  }
  auto event = read_analytics_event(rest);
  if (!event) {
    r.fail(event.error().message);
    return failed();
  }
  // Refuses text after the object, such as a second object on the line. Coming last, it lets an
  // error in the event itself be reported first.
  if (!r.finish()) return failed();
  return QueuedEvent{*ts_ms, std::move(*event)};
}

std::expected<AnalyticsEvent, json::Error> read_analytics_event(const json::Object& members) {
  auto fail = [](std::string message) { return std::unexpected(json::Error{std::move(message)}); };
  const json::Value* tag = nullptr;
  json::Object props;
  // The name may stand anywhere among the members, so all of them are sorted through before any is
  // read as a property.
  for (const auto& m : members) {
    if (m.first == "event_name") {
      if (tag) return fail(json::message::duplicate_field("event_name"));
      tag = &m.second;
      continue;
    }
    props.push_back(m);
  }
  if (!tag) return fail(json::message::missing_field("event_name"));
  EventName name{};
  {
    json::ValueSource src(*tag);
    if (!json::Codec<EventName>::read(src, name)) return std::unexpected(src.take_error());
  }
  AnalyticsEvent out;
  const json::Value value(std::move(props));
  json::ValueSource src(value);
  if (!kReaders[static_cast<std::size_t>(name)](src, out)) return std::unexpected(src.take_error());
  return out;
}

// Returns the line without its newline, which is added when lines are joined into the file.
std::string write_queued_event(const QueuedEvent& queued) {
  json::Writer w;
  w.begin_object();
  w.key("ts_ms");
  w.uint(queued.ts_ms);
  write_event_members(w, queued.event);
  w.end_object();
  return w.take();
}

// The same members as a queue line without ts_ms, with enumerations as names.
json::Value event_to_value(const AnalyticsEvent& event) {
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
  // Matched by prefix, so "whisper-small" counts as whisper, while the other engines need the
  // exact word: "parakeet-v2" gives unknown.
  if (asr_engine->starts_with("whisper")) return AsrEngine::whisper;
  return AsrEngine::unknown;
}

TranscriptionCompletedProps transcription_completed_props(const types::MeetingMeta& meta) {
  // A detected language takes precedence over the script's language.
  const auto& lang = meta.detected_language ? meta.detected_language : meta.script_language;
  return TranscriptionCompletedProps{
      .engine = asr_engine_from(meta.asr_engine),
      .language = sanitize_language_tag(lang.value_or("")),
      .rtf_bucket = rtf_bucket_from(meta.asr_rtf),
  };
}

RtfBucket rtf_bucket_from(std::optional<double> rtf) {
  if (!rtf) return RtfBucket::unknown;
  // Each test relies on the ones before it having returned. Lower bounds belong to their bucket:
  // 0.1 goes to from_0_1_to_0_3 and 1.0 to one_plus.
  if (*rtf < 0.1) return RtfBucket::under_0_1;
  if (*rtf < 0.3) return RtfBucket::from_0_1_to_0_3;
  if (*rtf < 0.5) return RtfBucket::from_0_3_to_0_5;
  if (*rtf < 1.0) return RtfBucket::from_0_5_to_1;
  return RtfBucket::one_plus;  // NaN too: a factor was recorded, just not a usable one
}

RamGbBucket ram_gb_bucket_from(std::uint32_t memory_gb) {
  // Sizes between the steps fall to the lower one: 18 counts as sixteen and 36 as thirty_two_plus.
  if (memory_gb < 16) return RamGbBucket::under16;
  if (memory_gb < 24) return RamGbBucket::sixteen;
  if (memory_gb < 32) return RamGbBucket::twenty_four;
  return RamGbBucket::thirty_two_plus;
}

std::expected<RamGbBucket, json::Error> value_to_ram_gb_bucket(const json::Value& v) {
  return json::from_value<RamGbBucket>(v);
}

namespace {
// Plain ranges do not depend on the C locale and simply fail for bytes outside ASCII, where
// std::isalpha is undefined for negative char values.
bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

// ^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8}){0,2}$
bool is_language_tag(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && ascii_alpha(s[i])) ++i;
  if (i < 2 || i > 3) return false;
  // For "zh-Hans-CN" the language ends at 2, then subtags of 4 and 2 characters reach the end.
  // "en-" fails on an empty subtag, and a third subtag is refused.
  for (int subtags = 0; i < s.size(); ++subtags) {
    if (subtags == 2 || s[i] != '-') return false;
    const std::size_t start = ++i;
    while (i < s.size() && ascii_alnum(s[i])) ++i;
    if (i - start < 2 || i - start > 8) return false;
  }
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9,._+-]{0,39}$
bool is_token(std::string_view s) {
  // The first character is held to a stricter set, so punctuation cannot lead: "Mac14,2" passes
  // and "-x" does not.
  if (s.empty() || s.size() > 40 || !ascii_alnum(s[0])) return false;
  for (char c : s)
    if (!ascii_alnum(c) && c != ',' && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}
}  // namespace

std::string sanitize_language_tag(std::string_view tag) {
  std::string t = text::trim(tag);
  // A bad tag is replaced whole, not cut down to its valid part, so free text cannot slip into an
  // event. "en_US" gives "und" because of the underscore.
  return is_language_tag(t) ? t : std::string("und");
}

std::string sanitize_token(std::string_view token) {
  // Blanks at the ends are forgiven, but one inside is not: "26 (beta)" becomes "unknown".
  std::string t = text::trim(token);
  return is_token(t) ? t : std::string("unknown");
}

}  // namespace analytics::event

namespace json {
std::expected<analytics::event::AppLaunchedProps, Error> value_to_app_launched_props(const Value& v) {
  return from_value<analytics::event::AppLaunchedProps>(v);
}
}  // namespace json
