// The front matter of the index books' pages: a cluster's index page (topic, series or folder)
// and a person's page. Read from the YAML between the page's "---" lines; both are written as
// compact JSON for command replies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace types {

struct ClusterIndexFrontmatter {
  // kind is a defaulted field, so a page may leave it out; "topic" is the value it starts from.
  std::string kind = "topic";
  std::string id;
  std::string name;
  std::string color;
  std::string description;
  std::vector<std::string> aliases;
  std::string created;
  std::string last_seen;
  // Required in a page, so the 0 matters only for values built in code.
  std::uint64_t member_count = 0;
  std::string centroid_version;
  // An optional tells a missing cadence from an empty one. For plain strings such as description,
  // the two look the same after reading.
  std::optional<std::string> cadence;
  std::optional<std::string> next_expected;
  std::string prompt;
  std::string backfill_status;
  std::string backfill_error;
  bool operator==(const ClusterIndexFrontmatter&) const = default;
};

struct PersonIndexFrontmatter {
  std::string kind = "person";
  std::string id{};
  std::string slug{};
  std::string name{};
  std::string created{};
  std::string last_seen{};
  // 32 bits wide here, 64 in the cluster's front matter; take care when a count moves between the
  // two.
  std::uint32_t member_count = 0;
  // Written for the front end only: a page's own `color` entry is never taken, the books code
  // fills it.
  std::string color{};
  bool operator==(const PersonIndexFrontmatter&) const = default;
};

// The result owns its strings, so the text behind the view may be released after the call.
std::expected<ClusterIndexFrontmatter, json::Error> read_cluster_index_frontmatter(std::string_view yaml_text);
std::string write_cluster_index_frontmatter(const ClusterIndexFrontmatter& v);
std::expected<PersonIndexFrontmatter, json::Error> read_person_index_frontmatter(std::string_view yaml_text);
std::string write_person_index_frontmatter(const PersonIndexFrontmatter& v);

}  // namespace types

template <>
struct json::Record<types::ClusterIndexFrontmatter> {
  using R = types::ClusterIndexFrontmatter;
  static constexpr std::string_view name = "ClusterIndexFrontmatter";
  // These names are the YAML keys of a page and also the JSON keys of a reply, so renaming one
  // changes both. A page that lacks a required field is refused; the defaulted ones may be absent.
  static constexpr auto fields = std::tuple{
      json::defaulted("kind", &R::kind),
      json::required("id", &R::id),
      json::required("name", &R::name),
      json::required("color", &R::color),
      json::defaulted("description", &R::description),
      json::defaulted("aliases", &R::aliases),
      json::required("created", &R::created),
      json::required("last_seen", &R::last_seen),
      json::required("member_count", &R::member_count),
      json::defaulted("centroid_version", &R::centroid_version),
      json::defaulted("cadence", &R::cadence),
      json::defaulted("next_expected", &R::next_expected),
      json::defaulted("prompt", &R::prompt),
      json::defaulted("backfill_status", &R::backfill_status),
      json::defaulted("backfill_error", &R::backfill_error),
  };
};

template <>
struct json::Record<types::PersonIndexFrontmatter> {
  using R = types::PersonIndexFrontmatter;
  static constexpr std::string_view name = "PersonIndexFrontmatter";
  // The cluster table requires color, while here it is write-only, so a person page without one
  // can still be read. slug is required and has no counterpart in the cluster table.
  static constexpr auto fields = std::tuple{
      json::defaulted("kind", &R::kind),       json::required("id", &R::id),
      json::required("slug", &R::slug),        json::required("name", &R::name),
      json::required("created", &R::created),  json::required("last_seen", &R::last_seen),
      json::required("member_count", &R::member_count),
      json::defaulted("color", &R::color).write_only(),
  };
};
