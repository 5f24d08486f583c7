// A person's dossier: <cortex root>/person/<slug>.dossier.json, written whole by the memory
// store's projection and handed to the front end in compact form. Much of it is copied from
// language-model answers, so this reader is the file's only gate.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace memory::dossier {

// All three members must be present in the JSON, though an empty list of ids passes. Equality here
// and in the structs below goes member by member, so the order of list items counts.
struct StandCard {
  std::string text;
  std::string context;
  std::vector<std::string> source_meeting_ids;
  friend bool operator==(const StandCard&, const StandCard&) = default;
};

// due is free text such as "Fri", not a parsed date. A card where it is missing or null fails the
// read of the whole dossier.
struct InFlightCard {
  std::string owner;
  std::string text;
  std::string due;
  std::vector<std::string> source_meeting_ids;
  friend bool operator==(const InFlightCard&, const InFlightCard&) = default;
};

// A list left out of the JSON reads as empty.
struct Stand {
  std::vector<StandCard> consensus;
  std::vector<StandCard> conflicts;
  std::vector<StandCard> achievements;
  std::vector<InFlightCard> in_flight;
  friend bool operator==(const Stand&, const Stand&) = default;
};

struct GoldenLine {
  std::string quote;
  std::string stamp;
  std::string why;
  friend bool operator==(const GoldenLine&, const GoldenLine&) = default;
};

struct Dossier {
  // Must be an integer from 0 to 4294967295; -1, 1.0 and 4294967296 are refused. The value itself
  // is not checked, so 2 reads as well as 1.
  std::uint32_t v = 0;
  std::string person_slug;
  std::string generated_at;
  std::string model;
  std::vector<std::string> source_meeting_ids;
  std::string engram_commit;
  // Absent and null both read as nullopt, which is written back as null. Null in any other member
  // is an error.
  std::optional<std::string> throughline;
  Stand stand;
  std::vector<GoldenLine> golden_lines;
  friend bool operator==(const Dossier&, const Dossier&) = default;
};

// The file's bytes; only white space may follow the one JSON value.
std::expected<Dossier, json::Error> read_dossier(std::string_view bytes);

// The reply of get_dossier: "null" for none, else the nine keys in order, compact.
std::string write_for_frontend(const std::optional<Dossier>& dossier);

}  // namespace memory::dossier

// The specialisations must be declared before any code that reads or writes these types, or the
// primary template would be picked.
template <>
struct json::Record<memory::dossier::StandCard> {
  using T = memory::dossier::StandCard;
  // Shows up in error texts, as in "expected struct StandCard with 3 elements".
  static constexpr std::string_view name = "StandCard";
  // Order matters: the reader also takes a card as an array, matched by position, so ["t","c",[]]
  // is a card and ["t","c"] fails with length 2.
  static constexpr auto fields = std::tuple{
      json::required("text", &T::text),
      json::required("context", &T::context),
      json::required("source_meeting_ids", &T::source_meeting_ids),
  };
};
template <>
struct json::Record<memory::dossier::InFlightCard> {
  using T = memory::dossier::InFlightCard;
  static constexpr std::string_view name = "InFlightCard";
  static constexpr auto fields = std::tuple{
      json::required("owner", &T::owner),
      json::required("text", &T::text),
      json::required("due", &T::due),
      json::required("source_meeting_ids", &T::source_meeting_ids),
  };
};
template <>
struct json::Record<memory::dossier::Stand> {
  using T = memory::dossier::Stand;
  static constexpr std::string_view name = "Stand";
  // A defaulted field may be absent but not null: the member then keeps its initial value.
  static constexpr auto fields = std::tuple{
      json::defaulted("consensus", &T::consensus),
      json::defaulted("conflicts", &T::conflicts),
      json::defaulted("achievements", &T::achievements),
      json::defaulted("in_flight", &T::in_flight),
  };
};
template <>
struct json::Record<memory::dossier::GoldenLine> {
  using T = memory::dossier::GoldenLine;
  static constexpr std::string_view name = "GoldenLine";
  static constexpr auto fields = std::tuple{
      json::required("quote", &T::quote),
      json::required("stamp", &T::stamp),
      json::required("why", &T::why),
  };
};
template <>
struct json::Record<memory::dossier::Dossier> {
  using T = memory::dossier::Dossier;
  static constexpr std::string_view name = "Dossier";
  // This order is the order of the written keys, and of the fields checked for absence: without v
  // and model, the error names v. In array form trailing defaulted fields may be left out but
  // throughline may not, so four elements fail at length 6 and seven pass.
  static constexpr auto fields = std::tuple{
      json::required("v", &T::v),
      json::required("person_slug", &T::person_slug),
      json::required("generated_at", &T::generated_at),
      json::required("model", &T::model),
      json::defaulted("source_meeting_ids", &T::source_meeting_ids),
      json::defaulted("engram_commit", &T::engram_commit),
      json::optional("throughline", &T::throughline),
      json::defaulted("stand", &T::stand),
      json::defaulted("golden_lines", &T::golden_lines),
  };
};
