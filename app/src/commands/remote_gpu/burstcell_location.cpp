// Where the remote GPU worker runs, asked of RunPod's GraphQL API.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "commands/remote_gpu/burstcell_config.h"
#include "commands/remote_gpu/burstcell_remote.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "net/net.h"
#include "runtime/pool.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace commands::burstcell {

namespace {

// Finds where the remote worker runs by asking RunPod's GraphQL API for the account's pods and
// turning one pod's data-centre id into a city with coordinates. resolve_location takes the URL
// and key from resolve_config, sends the query, picks a pod and stores the result.
// get_burstcell_location answers from one shared in-memory record, which is filled from the copy
// in the config directory while it is still initial. A lookup that is skipped returns the last
// known record. The mutex covers copies of that record, not file or network work.
struct DataCentre {
  // In the first table `key` is a part of the data-centre id, in the second the whole location
  // text.
  std::string_view key, city, country;
  // Degrees, north and east positive: Sydney is -33.87, 151.21.
  double lat, lng;
};

// By the second part of the data-centre id: country codes, US states and "MTL". "CA" is
// California only under "US"; elsewhere it is left to the location text.
constexpr DataCentre kDataCentres[] = {
    {"IS", "Reykjavík", "Iceland", 64.15, -21.94},
    {"NO", "Oslo", "Norway", 59.91, 10.75},
    {"SE", "Stockholm", "Sweden", 59.33, 18.07},
    {"NL", "Amsterdam", "Netherlands", 52.37, 4.9},
    {"FR", "Paris", "France", 48.86, 2.35},
    {"RO", "Bucharest", "Romania", 44.43, 26.1},
    {"CZ", "Prague", "Czechia", 50.08, 14.44},
    {"DK", "Copenhagen", "Denmark", 55.68, 12.57},
    {"JP", "Tokyo", "Japan", 35.68, 139.69},
    {"IN", "Mumbai", "India", 19.08, 72.88},
    {"SG", "Singapore", "Singapore", 1.35, 103.82},
    {"AU", "Sydney", "Australia", -33.87, 151.21},
    {"CA", "San Jose, CA", "United States", 37.34, -121.89},
    {"OR", "Portland, OR", "United States", 45.52, -122.68},
    {"WA", "Seattle, WA", "United States", 47.61, -122.33},
    {"TX", "Dallas, TX", "United States", 32.78, -96.8},
    {"KS", "Kansas City, KS", "United States", 39.1, -94.58},
    {"MO", "St. Louis, MO", "United States", 38.63, -90.2},
    {"NE", "Omaha, NE", "United States", 41.26, -95.94},
    {"IL", "Chicago, IL", "United States", 41.88, -87.63},
    {"GA", "Atlanta, GA", "United States", 33.75, -84.39},
    {"NC", "Charlotte, NC", "United States", 35.23, -80.84},
    {"MD", "Baltimore, MD", "United States", 39.29, -76.61},
    {"DE", "Wilmington, DE", "United States", 39.75, -75.55},
    {"PA", "Philadelphia, PA", "United States", 39.95, -75.16},
    {"MTL", "Montréal", "Canada", 45.5, -73.57},
};

// By the machine's location text, exactly.
constexpr DataCentre kLocationNames[] = {
    {"Japan", "Tokyo", "Japan", 35.68, 139.69},
    {"India", "Mumbai", "India", 19.08, 72.88},
    {"Europe", "Europe", "Europe", 50, 10},
    {"Canada", "Canada", "Canada", 56, -106},
    {"France", "Paris", "France", 48.86, 2.35},
    {"SE Asia", "Singapore", "Singapore", 1.35, 103.82},
    {"Australia", "Sydney", "Australia", -33.87, 151.21},
    {"United States", "United States", "United States", 39, -98},
};

// A resolved record younger than this, 15 minutes, is returned without a request unless the caller
// forces one.
constexpr double kReuseSeconds = 900;

// location_cache() does not lock by itself, so its callers hold this for as long as they use the
// reference.
std::mutex g_location_mu;
BurstcellLocation& location_cache() {
  static auto* c = new BurstcellLocation();  // never destroyed: read by threads until exit
  return *c;
}

// The whole line goes out in one fwrite, so lines from several threads do not mix.
void say(const std::string& line) {
  std::string l = "[burstcell_location] " + line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

// Splits the id at its dashes and looks up the second part, case-sensitively: "EU-RO-1" gives "RO"
// and so Bucharest, "CA-MTL-1" gives Montréal. The result points into a constant table and stays
// valid; null means no entry.
const DataCentre* data_centre_place(std::string_view dc_id) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dash = dc_id.find('-', start);
    parts.push_back(dc_id.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // An id without a dash has no second part to look up.
  if (parts.size() < 2) return nullptr;
  if (parts[1] == "CA" && parts[0] != "US") return nullptr;
  for (const auto& p : kDataCentres)
    if (p.key == parts[1]) return &p;
  return nullptr;
}

// Null or a non-object gives null, so lookups can be chained and checked once at the end.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

std::optional<std::string> location_text_of(const json::Value* v) {
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The machine's data-centre id when it is a non-empty text.
std::optional<std::string> dc_of(const json::Value& pod) {
  auto dc = location_text_of(member(member(&pod, "machine"), "dataCenterId"));
  if (dc && dc->empty()) return std::nullopt;
  return dc;
}

// The pod whose machine tells the place: the first running pod when it has machine data, else
// the first pod of any status that has it.
const json::Value* chosen_pod(const json::Value& reply, std::string_view endpoint_id) {
  // The result points into `reply`, which must outlive it.
  const json::Value* endpoints = member(member(member(&reply, "data"), "myself"), "endpoints");
  if (!endpoints || !endpoints->is_array()) return nullptr;
  const json::Value* pods = nullptr;
  for (const auto& e : endpoints->as_array()) {
    auto id = location_text_of(member(&e, "id"));
    if (id && *id == endpoint_id) {
      pods = member(&e, "pods");
      break;
    }
  }
  if (!pods || !pods->is_array()) return nullptr;
  // Only the first running pod is considered here. With an exited pod that has an id, then a
  // running one without, then a running one with an id, this loop stops at the second and the next
  // loop returns the first.
  for (const auto& pod : pods->as_array()) {
    auto status = location_text_of(member(&pod, "desiredStatus"));
    if (status && *status == "RUNNING") {
      if (dc_of(pod)) return &pod;
      break;
    }
  }
  for (const auto& pod : pods->as_array())
    if (dc_of(pod)) return &pod;
  return nullptr;
}

}  // namespace

std::string graphql_url() {
  std::string base = setting("QUORVANE_RUNPOD_API_BASE", "https://api.runpod.io");
  while (base.ends_with('/')) base.pop_back();
  return base + "/graphql";
}

// The data-centre id decides; the location text is tried only when the id has no entry, so an
// unlisted id with "Japan" still gives Tokyo. Only the four place fields are written.
void place_location(BurstcellLocation& into, std::string_view dc_id, const std::optional<std::string>& region) {
  const DataCentre* p = data_centre_place(dc_id);
  if (!p && region)
    for (const auto& l : kLocationNames)
      if (l.key == *region) p = &l;
  // Clearing all four keeps an earlier city from standing beside an id it does not belong to.
  if (!p) {
    into.city.reset();
    into.country.reset();
    into.lat.reset();
    into.lng.reset();
    return;
  }
  into.city = std::string(p->city);
  into.country = std::string(p->country);
  into.lat = p->lat;
  into.lng = p->lng;
}

BurstcellLocation get_burstcell_location() {
  {
    std::lock_guard lock(g_location_mu);
    if (!location_cache().is_initial()) return location_cache();
  }
  // The file is read outside the lock; a lookup that stored meanwhile wins.
  auto stored = load_location(storage::user_config::config_dir());
  std::lock_guard lock(g_location_mu);
  if (stored && location_cache().is_initial()) location_cache() = *stored;
  return location_cache();
}

// Memory takes every status but the file only "resolved", so a lookup still in progress does not
// overwrite the last good place on disk.
void store_location(const BurstcellLocation& location) {
  {
    std::lock_guard lock(g_location_mu);
    location_cache() = location;
  }
  if (location.status != "resolved") return;
  const auto dir = storage::user_config::config_dir();
  // Without the directory only the saved copy is lost; memory already has the new record.
  if (auto made = fs::create_private_dirs(dir); !made) return;
  (void)store_location(dir, location);
}

// Blocks for as long as the request takes, up to 12 s, so callers with a thread to keep free go
// through the pool.
BurstcellLocation resolve_location(bool force) {
  if (!remote_enabled(storage::user_config::load())) return get_burstcell_location();
  auto endpoint = resolve_config();
  if (!endpoint) {
    say("resolve skipped (prewarm_error)");
    return get_burstcell_location();
  }
  // Taken before the request and used for both the age check and the new timestamp.
  const double now = now_seconds();
  BurstcellLocation cached = get_burstcell_location();
  // The comparison is strict: a record 899 s old is reused, one of 900 s is looked up again.
  if (!force && cached.status == "resolved" && now - cached.updated_at < kReuseSeconds) return cached;

  std::string_view base = endpoint->url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto slash = base.rfind('/');
  const std::string endpoint_id(slash == std::string_view::npos ? base : base.substr(slash + 1));
  // A URL without a path would yield its host name, such as "api.runpod.ai"; the dot tells it from
  // an id.
  if (endpoint_id.empty() || endpoint_id.find('.') != std::string::npos) {
    say("resolve skipped (endpoint_missing)");
    return get_burstcell_location();
  }

  net::HttpRequest req;
  req.url = graphql_url();
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string(kPodsQueryBody);
  req.bearer = endpoint->api_key;
  // Following a redirect could carry the bearer key to another host.
  req.follow = false;
  req.max_time = std::chrono::seconds(12);
  req.max_bytes = 4u << 20;  // an account's pod list; anything larger is not an answer
  const auto reply = net::http(req);

  const json::Value* pod = nullptr;
  // `pod` points into this value, so it has to live until the last use of `pod`.
  std::optional<json::Value> parsed;
  if (reply.outcome.ok()) {
    if (auto v = json::parse(text::lossy_utf8(reply.body))) parsed = std::move(*v);
    if (parsed) pod = chosen_pod(*parsed, endpoint_id);
  }
  if (!pod) {
    // A failed lookup keeps a place that was resolved before. Its renewed timestamp delays the
    // next unforced request by another 900 s, while a "locating" record does not pass the reuse
    // check and is asked about again on the next call.
    if (cached.status != "resolved") cached.status = "locating";
    cached.updated_at = now;
    store_location(cached);
    return cached;
  }
  const json::Value* machine = member(pod, "machine");
  BurstcellLocation found;
  found.status = "resolved";
  found.dc_id = dc_of(*pod);
  found.region = location_text_of(member(machine, "location"));
  found.gpu = location_text_of(member(machine, "gpuTypeId"));
  found.worker_id = location_text_of(member(pod, "id")).value_or("");
  // chosen_pod returns only pods that have an id, so dc_id is set here. An id and region found in
  // neither table still leave the status "resolved", just without a city.
  place_location(found, *found.dc_id, found.region);
  found.updated_at = now;
  store_location(found);
  say("resolved dc=" + *found.dc_id + " gpu=" + found.gpu.value_or("?"));
  return found;
}

// Runs the lookup on the blocking pool and waits for it; an omitted `force` counts as false. An
// exception is logged and answered with the last known location.
BurstcellLocation refresh_location_command(std::optional<bool> force) {
  try {
    return runtime::blocking_pool().submit([f = force.value_or(false)] { return resolve_location(f); }).get();
  } catch (const std::exception& e) {
    say(std::string("spawn_blocking panicked: ") + e.what());
    return get_burstcell_location();
  }
}

}  // namespace commands::burstcell
