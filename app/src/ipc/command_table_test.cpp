// The command table against the command list as the front end knows it: every name, kind, key,
// argument kind and optional mark, and for each command not yet given a body, that it takes its
// arguments exactly as declared before answering "not_implemented: <name>".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <future>
#include <map>
#include <set>
#include <sstream>

#include "ipc/command_table.h"
#include "json/reader.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/cli_help.h"
#include "shell/dispatch.h"
#include "testing/shell/test_app.h"

namespace {

// One line per command: name | kind | arguments in order ("none", or "`key` (kind[, optional])"
// joined by "; ").
constexpr std::string_view kCommands = R"(
add_dictionary_entry | sync | `from` (text); `to` (text)
archive_eligible | sync | none
archive_meeting | sync | `id` (text)
create_backup | sync | `includeAudio` (Boolean, optional)
delete_dictionary_entry | sync | `id` (text)
estimate_backup_size | sync | none
get_pipeline_queue | sync | none
get_profile_name | sync | none
get_user_config | sync | none
list_dictionary | sync | none
list_tiers | sync | none
parse_backup_manifest | sync | `zipPath` (text)
prune_archives_older_than | sync | `months` (unsigned 32-bit integer)
restore_backup | sync | `zipPath` (text)
set_dictionary_entry_enabled | sync | `id` (text); `enabled` (Boolean)
set_profile_name | sync | `name` (text)
set_user_config | sync | `config` (`UserConfig` record)
update_dictionary_entry | sync | `id` (text); `from` (text); `to` (text)
k7_usb_smoke | async | none
firmware_check | async | `serial` (text)
firmware_ota_flash | async | `serial` (text); `confirm` (Boolean); `version` (text, optional)
firmware_ota_probe | async | `serial` (text)
k7_audio_src | async | `serial` (text); `fileName` (text)
k7_delete_files | async | `serial` (text); `fileNames` (list of texts)
k7_enter_adfu | async | none
k7_get_device_info | async | `serial` (text)
k7_get_files | async | `serial` (text)
k7_get_status | async | `serial` (text)
k7_get_time | async | `serial` (text)
k7_list_devices | async | none
k7_pair | async | `peripheralId` (text)
k7_refresh_files | async | `serial` (text)
k7_scan | async | none
k7_skimlet_clear | async | `serial` (text)
k7_skimlet_connect | async | `serial` (text); `mac` (text)
k7_skimlet_disconnect | async | `serial` (text); `mac` (text)
k7_skimlet_forget | async | `serial` (text); `mac` (text)
k7_skimlet_info | async | `serial` (text)
k7_skimlet_paired | async | `serial` (text)
k7_skimlet_poll | async | `serial` (text)
k7_skimlet_scan | async | `serial` (text); `count` (unsigned 8-bit integer, optional)
k7_skimlet_stop_scan | async | `serial` (text)
k7_sync_file | async | `serial` (text); `fileName` (text)
k7_sync_now | async | `serial` (text)
k7_sync_time | async | `serial` (text)
k7_unpair | async | `serial` (text)
bluetooth_request_permission | async | none
bundle_install_state | sync | none
get_gate_result | sync | none
get_hardware_specs | sync | none
microphone_request_permission | async | none
open_external_url | async | `url` (text)
open_mailto | async | `url` (text)
pipeline_daemon_status | sync | none
quit_app | sync | none
restart_app | sync | none
set_menu_labels | async | `labels` (`MenuLabels` record)
assign_note_to_folder | sync | `meetingId` (text); `folderId` (text)
cancel_demo_pack | sync | none
cancel_summary | sync | `id` (text)
create_folder | async | `name` (text); `prompt` (text); `color` (text); `applyToAll` (Boolean)
create_label | async | `name` (text); `prompt` (text); `color` (text); `applyToAll` (Boolean)
delete_all_local | sync | none
delete_folder | async | `folderId` (text)
delete_label | async | `labelId` (text)
delete_meeting | sync | `id` (text)
get_meeting | sync | `id` (text)
get_meeting_root | sync | none
get_meeting_status | sync | `id` (text)
get_watch_folder | sync | none
import_audio | sync | `path` (text)
import_demo_pack | async | `onProgress` (channel)
list_folders | async | none
list_labels | async | none
list_meetings | async | none
list_meetings_for_galaxy | async | none
list_todos | async | `category` (text)
load_demo_data | sync | none
mark_meeting_viewed | sync | `meetingId` (text)
preview_folder_matches | async | `prompt` (text)
preview_label_matches | async | `prompt` (text)
purge_old_trash | sync | `days` (unsigned 32-bit integer)
regenerate_summary | sync | `id` (text)
rename_label | sync | `labelId` (text); `name` (text)
replace_transcript_text | async | `req` (`ReplaceTextRequest` record)
reprocess_audio | sync | `id` (text)
retry_waiting_model_notes | async | none
set_meeting_root | sync | `path` (text)
set_watch_folder | sync | `path` (text)
unassign_note_from_folder | sync | `meetingId` (text); `folderId` (text)
unload_demo_pack | async | none
update_folder_prompt | sync | `folderId` (text); `prompt` (text)
update_label_prompt | sync | `labelId` (text); `prompt` (text)
update_todo_status | sync | `id` (text); `meetingId` (text); `newStatus` (text)
warmup_meeting | sync | `id` (text)
livenote_commit_jot | async | `meetingId` (text); `text` (text); `tMs` (unsigned 64-bit integer)
livenote_delete_anchor | async | `meetingId` (text); `jotIdx` (unsigned 64-bit integer)
livenote_discard | async | `meetingId` (text)
livenote_discard_recovery | async | `meetingId` (text)
livenote_edit_anchor | async | `meetingId` (text); `jotIdx` (unsigned 64-bit integer); `label` (text)
livenote_edit_jot | async | `meetingId` (text); `index` (unsigned 64-bit integer); `text` (text)
livenote_list_sources | async | none
livenote_pause | async | `meetingId` (text)
livenote_reanchor | async | `meetingId` (text)
livenote_resume | async | `meetingId` (text)
livenote_resume_recovery | async | `meetingId` (text)
livenote_save_draft | async | `meetingId` (text); `tMs` (unsigned 64-bit integer); `text` (text)
livenote_session_status | async | `meetingId` (text)
livenote_set_ink_visible | async | `meetingId` (text); `visible` (Boolean)
livenote_start | async | `deviceId` (text, optional); `title` (text, optional)
livenote_stop | async | `meetingId` (text)
livenote_switch_source | async | `meetingId` (text); `deviceId` (text, optional)
engram_history | sync | `path` (text)
force_reencode_meeting | async | `meetingId` (text)
get_active_corpus | sync | none
get_engram | sync | `path` (text)
list_engrams | sync | `kind` (`EngramKind`)
list_proposed_updates | sync | none
list_resolved_proposed_updates | sync | `limit` (unsigned 32-bit integer)
memory_lint | sync | none
memory_status | sync | none
query_memory | sync | `q` (text); `scope` (`QueryScope`)
read_engram_at | sync | `path` (text); `commit` (`CommitRef` record)
rebuild_brain_db | sync | none
resolve_proposed_update | sync | `id` (text); `verdict` (text)
set_active_corpus | sync | `corpus` (`ActiveCorpus`)
user_edit_engram | sync | `path` (text); `field` (text); `value` (text)
get_working_memory | sync | `anchorDate` (text)
recall_memory | sync | `query` (text); `anchorDate` (text)
ask_meeting | async | `scope` (text); `scopeId` (text, optional); `prompt` (text); `onEvent` (channel)
assign_whisper_label | sync | `whisperId` (text); `labelId` (text)
cancel_ask | sync | none
cancel_rewrite | sync | none
clear_provider_key | sync | `provider` (text)
combine_whispers | sync | `whisperIds` (list of texts)
delete_whisper | sync | `id` (text)
download_all_models | async | none
download_lid_model | async | none
download_optional_model | async | `id` (text)
dunvale_model_complete | async | none
dunvale_provision_estimate | async | none
engine_max_queue_components | sync | none
engine_queue_components | sync | none
engine_set_status | sync | none
get_burstcell_active | sync | none
get_burstcell_location | sync | none
get_burstcell_warmth | sync | none
get_byok_key_id | sync | none
get_provider_key_id | sync | `provider` (text)
get_whisper | sync | `id` (text)
lid_model_status | sync | none
list_whispers | async | none
migrate_misrouted_whispers | async | none
prewarm_burstcell | async | `trigger` (text, optional)
provision_dunvale_model | async | none
provision_tvrn4b_model | async | none
refresh_burstcell_location | async | `force` (Boolean, optional)
refresh_burstcell_remote_config | async | none
replace_whisper_transcript | async | `whisperId` (text); `from` (text); `to` (text); `scope` (text); `occurrenceIndex` (unsigned 64-bit integer, optional)
rewrite_text | async | `text` (text)
set_byok_key | sync | `key` (text)
set_provider_key | sync | `provider` (text); `key` (text)
system_proxy_url_cmd | sync | none
test_connection | async | `engine` (text); `url` (text, optional); `model` (text, optional)
turbo_model_status | async | none
tvrn4b_engine_status | sync | none
tvrn4b_model_complete | sync | none
tvrn4b_provision_estimate | async | none
tvrn4b_retry_engine | async | none
unassign_whisper_label | sync | `whisperId` (text); `labelId` (text)
all_eligible_segments | sync | `meetingId` (text); `speakerId` (text); `minDur` (number, optional)
clip_cleanup | sync | `path` (text)
confirm_speaker_label | sync | `macId` (text); `confirmedSpeakerId` (text)
dismiss_merge_suggestion | sync | `aMacId` (text); `bMacId` (text)
dismiss_proposed_contact | sync | `name` (text)
extract_speaker_clip | sync | `meetingId` (text); `speakerLabel` (text); `durationS` (unsigned 32-bit integer)
extract_speaker_clip_at | sync | `meetingId` (text); `startOffsetS` (number); `durationS` (unsigned 32-bit integer)
extract_speaker_clips_top_n | sync | `meetingId` (text); `speakerId` (text); `n` (unsigned 64-bit integer, optional)
find_candidate_meetings | sync | `contactName` (text); `excludeMeetingIds` (list of texts)
find_merge_suggestions | sync | none
get_attention_count | sync | none
get_auto_clip_offset | sync | `meetingId` (text); `speakerLabel` (text); `durationS` (32-bit number)
get_contacts | sync | none
get_dossier | async | `slug` (text)
get_meeting_waveform | sync | `meetingId` (text)
get_pending_label_count | sync | none
get_pending_labels | sync | none
get_proposed_contacts | sync | none
get_proposed_contacts_count | sync | none
get_speaker_turns | sync | `meetingId` (text); `speakerLabel` (text)
list_speakers | sync | none
mark_meeting_rejected_for_enrollment | sync | `macId` (text); `meetingId` (text)
merge_contacts | sync | `keepMacId` (text); `dropMacId` (text)
open_system_settings_contacts | async | none
reevaluate_skipped_meeting | sync | `meetingId` (text); `contactName` (text)
reject_speaker_label | sync | `macId` (text); `rejectedMeetingId` (text)
rename_speaker | sync | `req` (`RenameRequest` record)
save_proposed_contact | async | `name` (text)
sync_contacts | async | none
backfill_cluster_membership | sync | `clusterId` (text)
get_cluster_index | sync | `clusterId` (text)
get_page | sync | `meetingId` (text)
get_person_index | sync | `personId` (text)
list_clusters | async | none
list_pages_in_book | sync | `bookId` (text); `kind` (text)
list_people | sync | none
merge_clusters | sync | `srcId` (text); `dstId` (text)
open_cluster_index_file | async | `clusterId` (text)
rename_cluster | sync | `clusterId` (text); `newName` (text)
retire_series | sync | `clusterId` (text)
set_cluster_color | sync | `clusterId` (text); `color` (text)
update_cluster_index | sync | `clusterId` (text); `description` (text); `aliases` (list of texts)
srcoftruth_bulk_backfill | async | none
srcoftruth_diag | async | none
srcoftruth_events_ack | async | `clientId` (text); `eventId` (text)
srcoftruth_events_status | async | `clientId` (text)
srcoftruth_events_tail | async | `clientId` (text); `since` (text); `max` (unsigned 64-bit integer)
srcoftruth_obj_get_bytes | async | `sha` (text)
srcoftruth_obj_get_to_file | async | `sha` (text); `path` (text)
srcoftruth_obj_put_bytes | async | `bytes` (list of byte values)
srcoftruth_obj_put_file | async | `path` (text)
srcoftruth_ref_cas | async | `name` (text); `old` (text); `new` (text)
srcoftruth_ref_get | async | `name` (text)
srcoftruth_subscribe_start | async | none
srcoftruth_subscribe_stop | async | none
vessik_connect | async | `deviceId` (text, optional)
vessik_debug_fire | async | none
vessik_disconnect | async | none
vessik_get_firmware_version | async | none
vessik_invalidate_cache | async | `remoteName` (text)
vessik_list_recordings | async | none
vessik_ota_push | async | `binPath` (text)
vessik_ping | async | none
vessik_push_result | async | `meetingId` (text)
vessik_push_upcoming_events | async | none
vessik_q9_source_smoke | async | none
vessik_run_sim | async | `file` (text)
vessik_scan_devices | async | none
vessik_set_state | async | `state` (object)
vessik_sim_check | async | none
vessik_start_capture | async | `mode` (text)
vessik_stop_capture | async | `captureId` (text)
account_bind_device | async | `serial` (text)
account_devices | async | none
account_refresh | async | none
account_register | async | `email` (text); `password` (text); `password2` (text); `activateCode` (text)
account_reset_password | async | `email` (text); `code` (text); `newPassword` (text)
account_send_activate_code | async | `email` (text)
account_send_reset_code | async | `email` (text)
account_sign_in | async | `email` (text); `password` (text)
account_sign_out | async | none
account_status | sync | none
analytics_track | sync | `name` (text); `props` (JSON value)
audio_detect_silences | async | `meetingId` (text)
audio_save_edited | async | `meetingId` (text); `segments` (list of segment records)
audio_waveform_peaks | async | `meetingId` (text); `buckets` (unsigned 64-bit integer)
calendar_check_permission | async | none
calendar_request_permission | async | none
compose_email | async | `subject` (text); `html` (text); `attachmentPaths` (list of texts); `noteHtml` (text, optional)
email_file_size | sync | `path` (text)
email_smtp_password_exists | sync | none
email_smtp_set_password | sync | `password` (text)
email_smtp_test | async | none
export_note_pdf | async | `html` (text); `outPath` (text)
get_analytics_enabled | sync | none
list_calendars | async | none
list_events | async | `from` (text); `to` (text); `calendarIds` (list of texts, optional)
open_calendar_privacy_settings | async | none
reset_analytics_install_id | sync | none
send_email_html | async | `to` (list of texts); `cc` (list of texts); `subject` (text); `html` (text); `noteHtml` (text, optional)
set_analytics_enabled | sync | `enabled` (Boolean)
set_calendar_enabled | sync | `enabled` (Boolean)
)";

// Commands still answering "not_implemented". An area that gives a command its body removes it
// here, so the list only ever shrinks.
constexpr std::string_view kNotImplemented = R"(
)";

// One argument as the list above spells it. `kind` is the text inside the brackets without the
// optional mark, so it can be compared directly with the kind the command declares.
struct Arg {
  std::string key, kind;
  bool optional = false;
};
// One parsed line of the list. The order of `args` matters, because the declared parameters are
// compared with it position by position.
struct Row {
  std::string name, kind;
  std::vector<Arg> args;
};

// Blank lines are dropped because the raw strings open with a line break, which would otherwise
// give an empty first entry. A list holding nothing but that line break therefore yields an empty
// vector.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Turns the text list into rows that the tests can compare with the declared commands. Each line
// must hold both ` | ` separators, and a kind must not contain a semicolon followed by a space,
// since that is where arguments are split.
std::vector<Row> expected_rows() {
  std::vector<Row> rows;
  for (const std::string& line : lines_of(kCommands)) {
    Row r;
    // The second search starts after the first separator, which is three characters long. For
    // `archive_meeting | sync | ...` a is 15 and b is 22, so the kind starts at 18 and has 22 - 15
    // - 3 = 4 characters, and the arguments start at 25.
    auto a = line.find(" | "), b = line.find(" | ", a + 3);
    r.name = line.substr(0, a);
    r.kind = line.substr(a + 3, b - a - 3);
    std::string args = line.substr(b + 3);
    if (args != "none") {
      std::size_t pos = 0;
      while (pos < args.size()) {
        std::size_t end = args.find("; ", pos);
        // The last argument has no separator after it, so it runs to the end of the text. Adding 2
        // to that end then puts `pos` past the size, which stops the loop.
        if (end == std::string::npos) end = args.size();
        std::string one = args.substr(pos, end - pos);
        Arg arg;
        // Starts at 1 to step over the opening backtick. The first one found after it closes the
        // key, even when the kind has backticks of its own, as in the `UserConfig` record.
        auto k2 = one.find('`', 1);
        arg.key = one.substr(1, k2 - 1);
        // Skips the closing backtick, the space and the opening bracket, then drops the closing
        // bracket. For the argument `id` of kind text the piece is 11 characters long and k2 is 3,
        // so the kind starts at 6 and has 11 - 3 - 4 = 4 characters.
        arg.kind = one.substr(k2 + 3, one.size() - k2 - 4);
        if (arg.kind.ends_with(", optional")) {
          arg.optional = true;
          // Cuts the mark off so that the kind alone remains: the 17 characters of "Boolean,
          // optional" less the 10 of the mark leave the 7 of "Boolean".
          arg.kind.resize(arg.kind.size() - std::string_view(", optional").size());
        }
        r.args.push_back(arg);
        pos = end + 2;
      }
    }
    rows.push_back(r);
  }
  return rows;
}

// A value of the kind the front end would send, and one of the wrong JSON type with the start of
// the reader's message for it.
std::string good_value(const std::string& kind) {
  // The keys must match the kinds in the command list letter for letter. The values are JSON
  // source text, not decoded values, which is why texts carry their own quotes; they are pasted
  // into a payload unchanged.
  static const std::map<std::string, std::string> values = {
      {"text", R"("x")"},
      {"Boolean", "true"},
      {"unsigned 8-bit integer", "7"},
      {"unsigned 32-bit integer", "7"},
      {"unsigned 64-bit integer", "7"},
      {"number", "1.5"},
      {"32-bit number", "2"},
      {"list of texts", R"(["a","b"])"},
      {"list of byte values", "[0,255]"},
      {"list of segment records", "[]"},
      {"object", R"({"a":1})"},
      {"JSON value", R"({"a":[1]})"},
      {"channel", R"("__CHANNEL__:9")"},
      {"`EngramKind`", R"("Person")"},
      {"`ActiveCorpus`", R"("demo")"},
      {"`QueryScope`", R"("All")"},
  };
  auto it = values.find(kind);
  if (it != values.end()) return it->second;
  // Named records get an empty object. A kind found in neither place gives empty text, which
  // leaves its key without a value and makes the payload invalid JSON, so a new kind in the list
  // needs an entry in the map before it can be used here.
  return kind.ends_with(" record") ? "{}" : "";
}

std::pair<std::string, std::string> wrong_value(const std::string& kind) {
  // 12.5 is a good value for the two number kinds, so they need a string to provoke a type error.
  // The kind "JSON value" has no wrong value at all, and the caller has to pass over it.
  if (kind == "number" || kind == "32-bit number") return {R"("x")", R"(invalid type: string "x")"};
  return {"12.5", "invalid type: floating point `12.5`"};
}

// Gives each test a fresh app holding the whole command table, and lets it call commands by name
// with raw JSON text, as the front end would. The app works with a pool owned by the fixture, so
// the order in which the two are torn down matters.
class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The options are filled inside a lambda called on the spot. The command vector holds unique
    // pointers and cannot be copied, so it is moved into the options and on from there. The app
    // receives the address of `pool`, not a pool of its own.
    auto created = shell::App::create([&] { shell::AppOptions o; o.commands = ipc::command_table(); o.async_pool = &pool; return o; }());
    // A fatal failure in SetUp keeps the test body from running, so the tests may use `app`
    // without checking it for null. TearDown still runs, and resetting an empty pointer does
    // nothing.
    ASSERT_TRUE(created.has_value()) << created.error();
    app = std::move(*created);
  }
  void TearDown() override {
    // The app goes first because it was given a pointer to the pool; shutting the pool down first
    // would leave a live app with a pool that has stopped.
    app.reset();
    pool.shutdown();
  }
  // A failed call carries its message in `json` as a JSON string, quotes included. That is why the
  // tests either parse the reply before comparing it or look for a message that begins with a
  // quote.
  shell::Reply call(const std::string& name, const std::string& payload) {
    return shell::invoke(app->handle(), name, payload);
  }
  // Writes an object with a good value for each argument, and can spoil one of them. With the
  // default `skip` no index matches and the object is complete. With an index alone that key is
  // left out; with `replace` as well, the key stays and takes the given text. For arguments `id`
  // and `name`, skipping 0 gives {"name":"x"}, and replacing 0 with null gives
  // {"id":null,"name":"x"}.
  static std::string payload(const std::vector<Arg>& args, std::size_t skip = SIZE_MAX, const std::string* replace = nullptr) {
    std::string out = "{";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i == skip && replace == nullptr) continue;
      // Looks at the text written so far instead of the index: when argument 0 is the one left
      // out, argument 1 comes first and must have no comma before it.
      if (out.size() > 1) out += ",";
      out += "\"" + args[i].key + "\":" + (i == skip ? *replace : good_value(args[i].kind));
    }
    return out + "}";
  }

  // Declared ahead of `app`, so the implicit destruction of members, which runs in reverse order,
  // would also remove the app before the pool.
  runtime::WorkerPool pool{2, "table-test", 8};
  std::unique_ptr<shell::App> app;
};

// Checks the table in both directions: the counts catch a command added or dropped without a
// change to the list, and the loop looks up each listed name and compares its details. Adding a
// command means a new line in the list and new totals here.
TEST_F(CommandTableTest, DeclaresEveryCommandWithItsKindKeysAndArgumentKinds) {
  const auto rows = expected_rows();
  ASSERT_EQ(rows.size(), 272u);
  std::map<std::string, const shell::CommandInfo*> declared;
  // Keyed by name, so two commands that share a name count as one entry. The keys are copies,
  // while the values point at information that the running app's dispatcher handed out.
  for (const auto* info : app->handle().dispatcher().list()) declared[std::string(info->name)] = info;
  ASSERT_EQ(declared.size(), 272u);
  int sync = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(declared.count(row.name), 1u);
    const shell::CommandInfo& info = *declared[row.name];
    EXPECT_EQ(info.mode == shell::Mode::Sync ? "sync" : "async", row.kind);
    // The comparison adds 1 for a sync command and 0 for an async one; the total is checked after
    // the loop.
    sync += info.mode == shell::Mode::Sync;
    std::vector<const shell::ParamInfo*> values;
    // Parameters from other sources are not part of the front end's list, so they are left out
    // before the comparison. The rest keep their declared order, so swapping two arguments in a
    // declaration fails the key check below.
    for (const auto& p : info.params)
      if (p.source == shell::Source::Payload || p.source == shell::Source::Channel) values.push_back(&p);
    // Must stop the test on a mismatch, because the loop below uses one index for both vectors.
    ASSERT_EQ(values.size(), row.args.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(values[i]->key, row.args[i].key);
      EXPECT_EQ(values[i]->kind, row.args[i].kind);
      EXPECT_EQ(values[i]->optional, row.args[i].optional);
      EXPECT_EQ(values[i]->key.find('_'), std::string_view::npos);  // camelCase keys
    }
    // Both bounds are reached by names in the list: `k7_pair` has 7 characters and
    // `mark_meeting_rejected_for_enrollment` has 36. A shorter or longer name needs a new bound
    // here.
    EXPECT_GE(row.name.size(), 7u);
    EXPECT_LE(row.name.size(), 36u);
  }
  // With 272 commands in all, this leaves 142 async ones. Moving a command from one mode to the
  // other changes this total as well as its line in the list.
  EXPECT_EQ(sync, 130);
}

// What `quorvane invoke help` teaches comes from the rows: every command has its area, a line on
// what it does, and an example whose arguments its own readers take (as invoke sends them: a
// channel and an empty anchor date filled in); a command that takes arguments always has one.
TEST_F(CommandTableTest, EveryCommandSaysWhatItDoesWithAnExampleItsReadersTake) {
  // Walks the dispatcher's own list, not the expected rows, so a newly registered command is held
  // to these rules at once.
  for (const auto* info : app->handle().dispatcher().list()) {
    SCOPED_TRACE(std::string(info->name));
    EXPECT_FALSE(info->area.empty());
    EXPECT_GE(info->about.size(), 12u);
    EXPECT_TRUE(info->about.ends_with('.')) << info->about;
    // Counts required payload arguments and nothing else. A command such as `prewarm_burstcell`,
    // whose one argument is optional, may go without an example, and so may one that takes just a
    // channel.
    const bool takes = std::any_of(info->params.begin(), info->params.end(), [](const auto& p) {
      return p.source == shell::Source::Payload && !p.optional;
    });
    if (takes) {
      EXPECT_FALSE(info->example.empty());
    }
    // A missing example is treated as an empty object, so commands without one still go through
    // the argument check below.
    auto example = json::parse(info->example.empty() ? std::string_view("{}") : info->example);
    ASSERT_TRUE(example && example->is_object()) << info->example;
    // Changes the parsed object in place, so it has to run before the payload is built from it.
    // Without this step an example that leaves out its channel would fail the check for a required
    // key.
    shell::cli::fill_left_out(*info, *example);
    const shell::Command* command = app->handle().dispatcher().find(info->name);
    ASSERT_NE(command, nullptr);
    // An empty optional means that no reader objected. Otherwise it holds a complaint, and the
    // example is printed beside it to show which text was refused.
    EXPECT_EQ(command->check_arguments(shell::Payload(*example), app->handle()), std::nullopt) << info->example;
    const std::string usage = shell::cli::command_usage(*info);
    EXPECT_NE(usage.find(info->about), std::string::npos);
  }
}

// Collects the commands that really answer "not_implemented" and compares them with the written
// list. On the way it tries each of their arguments left out, null where optional, and of the
// wrong type, to show that the declared readers run before that answer is given.
TEST_F(CommandTableTest, UnbuiltCommandsTakeTheirArgumentsAsDeclaredThenAnswerNotImplemented) {
  std::set<std::string> listed;
  for (const std::string& n : lines_of(kNotImplemented)) listed.insert(n);
  std::set<std::string> answering;
  for (const Row& row : expected_rows()) {
    SCOPED_TRACE(row.name);
    const auto* command = app->handle().dispatcher().find(row.name);
    ASSERT_NE(command, nullptr);
    // Commands with a body must not reach the calls below, which would run them with made-up
    // values; `delete_all_local`, for one, takes no arguments that could stop it. While the
    // written list is empty, all rows have to leave the loop here for the final comparison to
    // hold.
    if (command->info().implemented) continue;
    const std::string not_implemented = "not_implemented: " + row.name;
    shell::Reply full = call(row.name, payload(row.args));
    ASSERT_FALSE(full.ok);
    ASSERT_EQ(json::parse(full.json)->as_string(), not_implemented);
    // Recorded after the two fatal checks, so a name enters the set when the command has given
    // exactly the expected answer, not merely because it lacks a body.
    answering.insert(row.name);
    // Spoils one argument at a time and keeps the others good, so the error has to name this
    // argument and no other.
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      const Arg& a = row.args[i];
      const std::string prefix = "invalid args `" + a.key + "` for command `" + row.name + "`: ";
      std::string left_out = json::parse(call(row.name, payload(row.args, i)).json)->as_string();
      // An optional argument may be absent, and the call then gets as far as the usual answer. For
      // a required one the command name appears twice: leaving `id` out of `archive_meeting` would
      // have to give "invalid args `id` for command `archive_meeting`: command archive_meeting
      // missing required key id".
      EXPECT_EQ(left_out, a.optional ? not_implemented
                                     : prefix + "command " + row.name + " missing required key " + a.key);
      // An explicit null counts the same as leaving the key out. The text sits in a variable
      // because `payload` takes a pointer to it, and a null pointer there would mean leaving the
      // key out instead.
      if (a.optional) {
        std::string null = "null";
        EXPECT_EQ(json::parse(call(row.name, payload(row.args, i, &null)).json)->as_string(), not_implemented);
      }
      if (a.kind == "JSON value") continue;  // any value will do
      auto [wrong, message] = wrong_value(a.kind);
      std::string text = json::parse(call(row.name, payload(row.args, i, &wrong)).json)->as_string();
      // Compares just the start, since the rest of the message says what was expected and differs
      // from kind to kind.
      EXPECT_TRUE(text.starts_with(prefix + message)) << text;
    }
  }
  // Comparing whole sets catches both mistakes: a command that has gained a body but is still
  // listed, and one that has no body but is not listed.
  EXPECT_EQ(answering, listed);
}

// Variant names are matched with their exact case, and the two types differ in style: `Person` is
// capitalised while `demo` is not, so the wrong case is tried on each. A variant without data may
// also be written as an object with a null value, as {"Topic":null} shows. The wording depends on
// the number of choices: three are introduced by "expected one of", two are joined by "or".
TEST_F(CommandTableTest, DeclaredEnumerationsReadTheirExactStrings) {
  // A well-formed variant reaches the store (its answer depends on the store, not on the reader).
  EXPECT_FALSE(call("list_engrams", R"({"kind":{"Topic":null}})").json.starts_with("\"invalid args"));
  EXPECT_EQ(json::parse(call("list_engrams", R"({"kind":"person"})").json)->as_string(),
            "invalid args `kind` for command `list_engrams`: unknown variant `person`, expected one of `Person`, "
            "`Topic`, `Meeting`");
  EXPECT_EQ(json::parse(call("set_active_corpus", R"({"corpus":"Demo"})").json)->as_string(),
            "invalid args `corpus` for command `set_active_corpus`: unknown variant `Demo`, expected `real` or `demo`");
}

// Covers the variants that carry data: `DateRange` holds a record and `Meeting` holds a plain
// text. A bad scope has to be reported as an argument error even though `q` is good.
TEST_F(CommandTableTest, QueryScopeIsReadBeforeTheSearch) {
  EXPECT_EQ(json::parse(call("query_memory", R"({"q":"x","scope":"all"})").json)->as_string(),
            "invalid args `scope` for command `query_memory`: unknown variant `all`, expected one of `All`, `Meeting`, "
            "`Person`, `Topic`, `DateRange`");
  // The scope has `from` but no `to`. The message opens with the argument, `scope`, and names the
  // missing inner field at the end.
  EXPECT_EQ(json::parse(call("query_memory", R"({"q":"x","scope":{"DateRange":{"from":"a"}}})").json)->as_string(),
            "invalid args `scope` for command `query_memory`: missing field `to`");
  // Checks no more than that the arguments were accepted, because the rest of the reply depends on
  // what the search finds.
  EXPECT_FALSE(call("query_memory", R"({"q":"x","scope":{"Meeting":"m1"}})").json.starts_with("\"invalid args"));
}

// Points the command at a scratch directory through an environment variable and compares the
// complete JSON reply. SetUp has already created the app by then, so the variable has to be read
// after that for this to work.
TEST_F(CommandTableTest, GetContactsSortsByNameBytes) {
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / "contacts-cmd";
  // Clears what an earlier run may have left, since the first call below expects to find no
  // contacts.
  std::filesystem::remove_all(root);
  ::setenv("QUORVANE_CONTACTS_ROOT", root.c_str(), 1);
  // A root directory that does not exist must give an empty list, not an error.
  EXPECT_EQ(call("get_contacts", "{}").json, "[]");
  // The next call must see a file that was not there for the first one, so the empty answer must
  // not be remembered.
  std::filesystem::create_directories(root / "contacts");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command reads the file. The contacts are written in the opposite order to the expected
  // one, so a reply in file order would fail.
  std::ofstream(root / "contacts" / "contacts.md") << "---\ncontact_count: 2\n---\n\n# Quorvane Contacts\n\n"
                                                       "## bea\n- mac_id: m1\n- email: ~\n\n## Zoe\n- mac_id: m2\n"
                                                       "- email: z@x\n- color_slot: 3\n";
  // The reply is kept and the variable cleared before any fatal check, because a failed ASSERT
  // leaves the function at once and would leave the variable set for later tests in the same
  // process.
  shell::Reply r = call("get_contacts", "{}");
  ::unsetenv("QUORVANE_CONTACTS_ROOT");
  ASSERT_TRUE(r.ok) << r.json;
  // Zoe comes first because capital Z is byte 90 and small b is byte 98; an order that ignored
  // case would put bea first. The comparison also fixes the order of the fields and the defaults:
  // an email of `~` and a missing `color_slot` both become null, and the label fields that the
  // file lacks are still written out.
  EXPECT_EQ(r.json,
            R"([{"mac_id":"m2","full_name":"Zoe","email":"z@x","label_status":"none","label_meetings":[],)"
            R"("label_confirmed_speaker":null,"label_confirmed_at":null,"color_slot":3,"rejected_meetings":[]},)"
            R"({"mac_id":"m1","full_name":"bea","email":null,"label_status":"none","label_meetings":[],)"
            R"("label_confirmed_speaker":null,"label_confirmed_at":null,"color_slot":null,"rejected_meetings":[]}])");
}

}  // namespace
