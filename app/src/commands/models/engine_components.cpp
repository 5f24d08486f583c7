/*
 * Builds the list of engine components to download by taking the full fixed list and cutting its
 * last entry for users whose languages do not call for it.
 */
#include "commands/models/engine_components.h"

#include "pipeline/daemon_supervisor.h"

#include <cctype>
#include <string>

#include "storage/user_config.h"
#include "text/text.h"

namespace commands::engine_components {

using types::DownloadComponentId;
using types::DownloadTier;

std::vector<DownloadComponent> engine_max_queue_components() {
  return {
      {DownloadComponentId::lid, DownloadTier::required, 147'951'465},
      {DownloadComponentId::dunvale_turbo, DownloadTier::required, 1'924'942'235},
      {DownloadComponentId::tvrn4b, DownloadTier::required, 2'708'803'904},
      {DownloadComponentId::ja_asr, DownloadTier::background, 574'041'195},
  };
}


std::vector<DownloadComponent> engine_queue_components(const types::UserConfig& config) {
  std::vector<DownloadComponent> all = engine_max_queue_components();
  const bool cjk = daemon_supervisor::is_cjk_language(config.primary_language) ||
                   (config.secondary_language && daemon_supervisor::is_cjk_language(*config.secondary_language));
  // Relies on ja_asr being the last entry of the full list: a component added after it would be
  // dropped in its place, and ja_asr would stay for everyone.
  if (!cjk) all.pop_back();
  return all;
}

std::vector<DownloadComponent> engine_queue_components() { return engine_queue_components(storage::user_config::load()); }

}  // namespace commands::engine_components
