/*
 * Builds the list of inputs from two halves that run side by side, so their time limits overlap
 * instead of adding up. The recorder half goes to the async pool while the calling thread handles
 * the syscap half; then the rows are merged and ranked. On a timeout the recorder half gives no
 * rows, while the syscap half falls back to the cache's last-known ones. Jobs hold shared pointers
 * to the state, because they may run on after the caller has left.
 */
#include "commands/livenote/livenote.h"

#include <future>
#include <set>

#include "k7/daemon.h"
#include "k7/device.h"
#include "log/log.h"
#include "runtime/pool.h"

namespace commands::livenote {

namespace {
constexpr std::string_view kLivenoteTarget = "quorvane::commands::livenote";
}

std::vector<SourceRow> cached_syscap_rows_with_timeout(std::shared_ptr<SyscapSourceCache> cache) {
  if (auto rows = cache->fresh_rows(kSyscapMaxAge)) {
    logging::info(kLivenoteTarget, "livenote_list_sources: syscap half served from cache", {{"count", rows->size()}});
    return std::move(*rows);
  }
  // A successful claim is answered by `complete_attempt` in the job below; a call that fails to
  // claim starts nothing and does not wait.
  if (!cache->try_claim_attempt()) {
    logging::info(kLivenoteTarget,
                  "livenote_list_sources: syscap half — an attempt is already outstanding, serving last-known rows rather "
                  "than spawning a second thread");
    return cache->last_known_rows();
  }
  // The job shares the promise, so it can still set the value after a timeout. Dropping a future
  // that comes from a promise does not block.
  auto answer = std::make_shared<std::promise<std::vector<SourceRow>>>();
  auto got = answer->get_future();
  // The attempt outlives this half when it is slow: it fills the cache for the next request.
  runtime::async_pool().spawn([cache, answer] {
    std::vector<SourceRow> rows;
    auto job = runtime::blocking_pool().submit([] { return ::livenote::sources::list_sources(); });
    try {
      auto listed = job.get();
      if (!listed) {
        logging::warn(kLivenoteTarget, "livenote_list_sources: syscap enumeration failed — caching zero syscap rows", {{"error", listed.error()}});
      } else {
        rows = std::move(*listed);
        logging::info(kLivenoteTarget, "livenote_list_sources: syscap half resolved", {{"count", rows.size()}});
      }
    } catch (const std::exception& e) {
      logging::warn(kLivenoteTarget, "livenote_list_sources: syscap enumeration thread join error — caching zero syscap rows",
                    {{"error", e.what()}});
    }
    // A listing error and a caught exception both arrive here with empty rows, so the attempt is
    // completed in those cases too. The cache comes first because the next line moves the rows
    // away.
    cache->complete_attempt(rows);
    answer->set_value(std::move(rows));
  });
  if (got.wait_for(kHalfTimeout) == std::future_status::ready) return got.get();
  logging::warn(kLivenoteTarget,
                "livenote_list_sources: syscap half timed out — serving last-known rows; the background attempt keeps "
                "running and will self-heal the cache if/when it lands",
                {{"timeout_ms", kHalfTimeout.count()}});
  return cache->last_known_rows();
}

std::vector<SourceRow> k7_rows_with_timeout(std::shared_ptr<k7::daemon::K7DaemonState> daemon,
                                            std::shared_ptr<k7::daemon::K7UsbState> usb) {
  auto job = runtime::async_pool().submit([daemon, usb] {
    std::set<std::string> open;
    // Each lock has its own block, so the two mutexes are not held together and need no order
    // between them. A null state adds nothing.
    if (usb) {
      std::lock_guard l(usb->mutex);
      for (const auto& [serial, _] : usb->sessions) open.insert(serial);
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    if (daemon) {
      std::lock_guard l(daemon->mutex);
      for (const auto& [key, entry] : daemon->devices) {
        const auto model = k7::device::from_product_string(entry.model);
        if (!model || (*model != k7::device::TovrinModel::K7 && *model != k7::device::TovrinModel::K7Mini &&
                       *model != k7::device::TovrinModel::R5W))
          continue;
        // A recorder is listed when the daemon knows it as one of the three models and its USB
        // session is open.
        if (open.contains(entry.serial)) pairs.emplace_back(entry.serial, entry.model);
      }
    }
    return ::livenote::sources::k7_rows_from_infos(pairs);
  });
  if (job.wait_for(kHalfTimeout) == std::future_status::ready) {
    auto rows = job.get();
    logging::info(kLivenoteTarget, "livenote_list_sources: k7 half resolved", {{"count", rows.size()}});
    return rows;
  }
  logging::warn(kLivenoteTarget,
                "livenote_list_sources: K7 half timed out — degrading to zero K7 rows rather than blocking Live Note's "
                "instant-start promise",
                {{"timeout_ms", kHalfTimeout.count()}});
  return {};
}

std::vector<SourceRow> list_sources_with_timeouts(std::shared_ptr<k7::daemon::K7DaemonState> daemon,
                                                  std::shared_ptr<k7::daemon::K7UsbState> usb,
                                                  std::shared_ptr<SyscapSourceCache> cache) {
  logging::info(kLivenoteTarget, "livenote_list_sources: entry");
  auto k7_half = runtime::async_pool().submit([daemon, usb] { return k7_rows_with_timeout(daemon, usb); });
  auto syscap = cached_syscap_rows_with_timeout(cache);
  // This `get` has no limit of its own; it relies on the one inside `k7_rows_with_timeout`.
  auto rows = ::livenote::sources::ensure_this_mac_default_present(::livenote::sources::merge_and_rank(k7_half.get(), syscap));
  logging::info(kLivenoteTarget, "livenote_list_sources: returning", {{"total", rows.size()}});
  return rows;
}

}  // namespace commands::livenote
