#include "ipc/command_table.h"

#include "account/commands.h"
#include "analytics/commands.h"
#include "commands/ask/ask.h"
#include "commands/app/hardware.h"
#include "commands/library/import.h"
#include "commands/books/cluster_index.h"
#include "commands/books/cluster_ops.h"
#include "commands/books/clusters.h"
#include "commands/books/page_index.h"
#include "commands/books/people_index.h"
#include "commands/speakers/speaker_rename.h"
#include "commands/library/demo_pack.h"
#include "commands/books/folders.h"
#include "commands/whispers/labels.h"
#include "commands/library/maintenance.h"
#include "commands/library/reprocess.h"
#include "commands/library/viewed.h"
#include "commands/app/menu.h"
#include "commands/app/permissions.h"
#include "commands/app/provider_keys.h"
#include "commands/library/audio_edit.h"
#include "commands/library/backup.h"
#include "commands/remote_gpu/burstcell_config.h"
#include "commands/remote_gpu/burstcell_remote.h"
#include "commands/mail_calendar/calendar.h"
#include "commands/mail_calendar/email.h"
#include "commands/mail_calendar/email_smtp.h"
#include "commands/app/error_sanitize.h"
#include "commands/library/export.h"
#include "commands/models/coreml_provision.h"
#include "commands/models/engine_components.h"
#include "commands/models/lid_model.h"
#include "commands/models/tvrn4b_provision.h"
#include "commands/app/net_proxy.h"
#include "commands/speakers/contacts.h"
#include "commands/ask/get_dossier.h"
#include "commands/speakers/speaker_clips.h"
#include "commands/speakers/speakers.h"
#include "commands/speakers/voiceprint.h"
#include "commands/library/meetings.h"
#include "commands/ask/memory.h"
#include "memory/encode.h"
#include "commands/app/settings.h"
#include "commands/app/system.h"
#include "commands/ask/test_connection.h"
#include "commands/library/transcript_replace.h"
#include "commands/whispers/whispers.h"
#include "commands/library/todos.h"
#include "commands/vessik/srcoftruth_link.h"
#include "commands/vessik/vessik_capture.h"
#include "commands/vessik/vessik_commit.h"
#include "commands/vessik/vessik_link.h"
#include "commands/livenote/livenote.h"
#include "json/reader.h"
#include "commands/vessik/vessik_push.h"
#include "k7/daemon.h"
#include "livenote/pipeline.h"
#include "livenote/recovery.h"
#include "livenote/session.h"
#include "livenote/sources.h"
#include "livenote/storage.h"
#include "runtime/pool.h"
#include "shell/blocking_jobs.h"
#include "types/live_note.h"
#include "k7/daemon_pairing.h"
#include "k7/daemon_commands.h"
#include "k7/daemon_sync.h"
#include "k7audio/preview_state.h"
#include "firmware_check.h"
#include "log/log.h"
#include "pipeline_queue.h"
#include "daemon_supervisor.h"
#include "records/scope_status.h"
#include "tvrn_llm/tvrn_llm.h"
#include "storage/user_config.h"
#include "platform/usb.h"
#include "k7/usb_transport.h"
#include "commands/app/user_config_arg.h"
#include "types/enums.h"
#include "types/user_config.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "storage/cold_tier.h"
#include "storage/dictionary.h"
#include "storage/meetings.h"

namespace ipc::args {
// The arguments of replace_transcript_text as one record, so that a key repeated inside `req`
// is refused when the payload's text is read again.
struct ReplaceTextArgs {
  types::ReplaceTextRequest req;
};
}  // namespace ipc::args

template <>
struct json::Record<ipc::args::ReplaceTextArgs> {
  using R = ipc::args::ReplaceTextArgs;
  static constexpr std::string_view name = "ReplaceTextArgs";
  static constexpr auto fields = std::tuple{json::required("req", &R::req)};
};

namespace ipc {

namespace {

using shell::CommandTable;
using namespace shell::decl;
using shell::decl::text;  // not the text helpers of common/text
using shell::blocking_jobs::on_blocking_pool;
using shell::blocking_jobs::or_empty;
using shell::blocking_jobs::or_task_join;

// The cold meetings and what archiving them would take.
commands::backup::ArchiveEligible archive_eligible() {
  commands::backup::ArchiveEligible reply;
  reply.meeting_ids = storage::cold_tier::archive_eligible_ids(std::chrono::system_clock::now());
  reply.estimated_bytes = storage::cold_tier::archive_eligible_bytes();
  return reply;
}

// Meeting store and processing queue (18 commands).
void add_meeting_store(CommandTable& t) {
  t.add(sync("add_dictionary_entry", text("from"), text("to"))
            .with([](std::string from, std::string to) { return storage::dictionary::add(from, to); }));
  t.add(sync("archive_eligible").with(&archive_eligible));
  t.add(sync("archive_meeting", text("id")).with([](std::string id) { return commands::meetings::archive_meeting(id); }));
  t.add(sync("create_backup", opt(boolean("includeAudio"))).with(&commands::backup::create_backup));
  t.add(sync("delete_dictionary_entry", text("id")).with([](std::string id) { return storage::dictionary::delete_entry(id); }));
  t.add(sync("estimate_backup_size").with(&commands::backup::estimate_backup_size));
  t.add(sync("get_pipeline_queue").with([] { return pipeline_queue::snapshot(); }));
  t.add(sync("get_profile_name").with(&commands::todos::get_profile_name));
  t.add(sync("get_user_config").with(&commands::get_user_config));
  t.add(sync("list_dictionary").with([] { return storage::dictionary::load().entries; }));
  t.add(sync("list_tiers").with(&storage::cold_tier::tier_summary));
  t.add(sync("parse_backup_manifest", text("zipPath")).with([](std::string p) { return commands::backup::parse_backup_manifest(p); }));
  // Removing archives is not offered: the command takes its argument and declines.
  t.add(sync("prune_archives_older_than", u32("months")).with([](std::uint32_t) -> std::expected<void, std::string> {
    return std::unexpected(std::string("prune_archives_older_than: not yet implemented"));
  }));
  t.add(sync("restore_backup", text("zipPath")).with([](std::string p) { return commands::backup::restore_backup(p); }));
  t.add(sync("set_dictionary_entry_enabled", text("id"), boolean("enabled"))
            .with([](std::string id, bool enabled) { return storage::dictionary::set_enabled(id, enabled); }));
  t.add(sync("set_profile_name", text("name")).with([](std::string name) { return commands::todos::set_profile_name(name); }));
  t.add(sync("set_user_config", from_payload<types::UserConfig>("config", "`UserConfig` record", &ipc::command_arg_user_config)).with(&commands::set_user_config));
  t.add(sync("update_dictionary_entry", text("id"), text("from"), text("to"))
            .with([](std::string id, std::string from, std::string to) { return storage::dictionary::update(id, from, to); }));
}

// Recorder protocol and transports (1 command).
void add_recorder_transport(CommandTable& t) {
  t.add(async("k7_usb_smoke").with([] { return k7::usb_transport::k7_usb_smoke(platform::usb::libusb_backend()); }));
}

using k7::daemon::K7DaemonState;

// The recorder daemon's context, from the four managed states and the app handle.
struct DaemonContextParam {
  using type = k7::daemon::Context;
  std::string_view key;
  shell::ParamInfo info() const { return {key, "managed state", false, shell::Source::State}; }
  std::expected<type, shell::ArgError> extract(const shell::CommandItem& item) const {
    type ctx{item.app, item.app.state<K7DaemonState>(), item.app.state<k7::daemon::K7BleState>(),
             item.app.state<k7::daemon::K7UsbState>(), item.app.state<k7::daemon::K7DaemonLinks>()};
    if (!ctx.registry || !ctx.ble || !ctx.usb || !ctx.links)
      return std::unexpected(shell::ArgError{shell::texts::state_not_managed(item.command, key), shell::ErrorClass::StateNotManaged});
    return ctx;
  }
};
DaemonContextParam daemon_context(std::string_view key) { return {key}; }

// Recorder sync daemon (27 commands).
void add_recorder_sync(CommandTable& t) {
  t.add(async("firmware_check", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::firmware_check(ctx, serial);
  }));
  t.add(async("firmware_ota_flash", text("serial"), boolean("confirm"), opt(text("version")))
            .with([](std::string serial, bool, std::optional<std::string>) { return k7::daemon::firmware_ota_flash(serial); }));
  t.add(async("firmware_ota_probe", text("serial")).with([](std::string serial) { return k7::daemon::firmware_ota_probe(serial); }));
  t.add(async("k7_audio_src", text("serial"), text("fileName"), daemon_context("daemon"))
            .with([](std::string serial, std::string file_name, k7::daemon::Context ctx) {
              return k7::preview::k7_audio_src(ctx, serial, file_name);
            }));
  t.add(async("k7_delete_files", text("serial"), text_list("fileNames"), daemon_context("daemon"))
            .with([](std::string serial, std::vector<std::string> names, k7::daemon::Context ctx) {
              return k7::daemon::delete_files(ctx, serial, names);
            }));
  t.add(async("k7_enter_adfu").with([] { return k7::daemon::k7_enter_adfu(); }));
  t.add(async("k7_get_device_info", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::k7_get_device_info(ctx, serial);
  }));
  t.add(async("k7_get_files", text("serial"), state<K7DaemonState>("state"))
            .with([](std::string serial, shell::State<K7DaemonState> reg) { return k7::daemon::k7_get_files(*reg, serial); }));
  t.add(async("k7_get_status", text("serial"), state<K7DaemonState>("state"))
            .with([](std::string serial, shell::State<K7DaemonState> reg) { return k7::daemon::get_status(*reg, serial); }));
  t.add(async("k7_get_time", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::k7_get_time(ctx, serial);
  }));
  t.add(async("k7_list_devices", state<K7DaemonState>("state")).with([](shell::State<K7DaemonState> reg) {
    logging::info("quorvane::k7::daemon", "k7_list_devices: invoked");
    return k7::daemon::list_known_devices(*reg);
  }));
  t.add(async("k7_pair", text("peripheralId"), daemon_context("daemon")).with([](std::string id, k7::daemon::Context ctx) {
    return k7::daemon::pair(ctx, id);
  }));
  t.add(async("k7_refresh_files", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::refresh_files(ctx, serial);
  }));
  t.add(async("k7_scan", daemon_context("daemon")).with([](k7::daemon::Context ctx) -> std::expected<std::vector<k7::contract::BleScanResult>, std::string> {
    auto found = k7::daemon::scan(ctx);
    if (!found) return std::unexpected(found.error().display());
    return std::move(*found);
  }));
  t.add(async("k7_skimlet_clear", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_clear(ctx, serial);
  }));
  t.add(async("k7_skimlet_connect", text("serial"), text("mac"), daemon_context("daemon"))
            .with([](std::string serial, std::string mac, k7::daemon::Context ctx) { return k7::daemon::skimlet_connect(ctx, serial, mac); }));
  t.add(async("k7_skimlet_disconnect", text("serial"), text("mac"), daemon_context("daemon"))
            .with([](std::string serial, std::string mac, k7::daemon::Context ctx) { return k7::daemon::skimlet_disconnect(ctx, serial, mac); }));
  t.add(async("k7_skimlet_forget", text("serial"), text("mac"), daemon_context("daemon"))
            .with([](std::string serial, std::string mac, k7::daemon::Context ctx) { return k7::daemon::skimlet_forget(ctx, serial, mac); }));
  t.add(async("k7_skimlet_info", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_info(ctx, serial);
  }));
  t.add(async("k7_skimlet_paired", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_paired(ctx, serial);
  }));
  t.add(async("k7_skimlet_poll", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_poll(ctx, serial);
  }));
  t.add(async("k7_skimlet_scan", text("serial"), opt(u8("count")), daemon_context("daemon"))
            .with([](std::string serial, std::optional<std::uint8_t> count, k7::daemon::Context ctx) {
              return k7::daemon::skimlet_scan(ctx, serial, count);
            }));
  t.add(async("k7_skimlet_stop_scan", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_stop_scan(ctx, serial);
  }));
  t.add(async("k7_sync_file", text("serial"), text("fileName"), daemon_context("daemon"))
            .with([](std::string serial, std::string file_name, k7::daemon::Context ctx) {
              return k7::daemon::k7_sync_file(ctx, serial, file_name);
            }));
  t.add(async("k7_sync_now", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::k7_sync_now(ctx, serial);
  }));
  t.add(async("k7_sync_time", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::sync_time(ctx, serial);
  }));
  t.add(async("k7_unpair", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::unpair(ctx, serial);
  }));
}

// App shell and start-up (11 commands).
void add_app_shell(CommandTable& t) {
  t.add(async("bluetooth_request_permission").with([] { return commands::permissions::bluetooth_request_permission(); }));
  t.add(sync("bundle_install_state").with(&commands::system::bundle_install_state));
  t.add(sync_nonblocking("get_gate_result", state<commands::hardware::GateState>("state"))
            .with([](shell::State<commands::hardware::GateState> s) { return *s; }));
  t.add(sync("get_hardware_specs").with(&commands::hardware::detect_hardware_specs));
  t.add(async("microphone_request_permission").with([] { return commands::permissions::microphone_request_permission(); }));
  t.add(async("open_external_url", text("url")).with([](std::string url) {
    return on_blocking_pool([&] { return commands::system::open_external_url(url); });
  }));
  t.add(async("open_mailto", text("url")).with([](std::string url) {
    return on_blocking_pool([&] { return commands::system::open_mailto(url); });
  }));
  t.add(sync("pipeline_daemon_status").with([] { return daemon_supervisor::pipeline_daemon_status(); }));
  t.add(sync("quit_app", app("app")).with([](shell::AppHandle a) { a.exit(0); }));
  t.add(sync("restart_app", app("app")).with([](shell::AppHandle a) {
    a.restart();
    return shell::NoReply{};  // the app is replaced; no reply is sent
  }));
  t.add(async("set_menu_labels", app("app"), value<commands::menu::MenuLabels>("labels", "`MenuLabels` record"))
            .with([](shell::AppHandle a, commands::menu::MenuLabels labels) {
              return commands::menu::set_menu_labels(std::move(labels),
                                                     [a](std::function<void()> job) { return a.run_on_main_thread(std::move(job)); });
            }));
}

std::expected<std::vector<commands::todos::TodoRow>, std::string> list_todos(std::string category) {
  const auto root = storage::meetings::meeting_root();
  try {
    return commands::todos::list_todos_impl(category, root);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("list_todos: blocking task panicked: {}", e.what()));
  }
}

// The work of a live-note command on the blocking pool; a job that ends abnormally answers
// "<command>: join error: <error>".
template <class F>
auto on_blocking(std::string_view command, F work) -> decltype(work()) {
  auto job = runtime::blocking_pool().submit(std::move(work));
  try {
    return job.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: join error: {}", command, e.what()));
  }
}

// A body that downloads or probes models, on the blocking pool; a task that ends abnormally
// answers "<command> task join error: <error>", classed like the body's own errors when `classed`.
template <class F>
auto on_blocking_joined(std::string_view command, bool classed, F work)
    -> std::expected<typename std::remove_cvref_t<decltype(work())>::value_type, std::string> {
  auto job = runtime::blocking_pool().submit(std::move(work));
  try {
    return job.get();
  } catch (const std::exception& e) {
    const std::string raw = fmt::format("{} task join error: {}", command, e.what());
    return std::unexpected(classed ? commands::error_sanitize::sanitize_log(raw, command) : raw);
  }
}

// Meeting library commands (38 commands).
void add_meeting_library(CommandTable& t) {
  t.add(sync("assign_note_to_folder", text("meetingId"), text("folderId")).with(&commands::folders::assign_note_to_folder));
  t.add(sync("cancel_demo_pack").with(&commands::demo_pack::cancel_demo_pack));
  t.add(sync("cancel_summary", text("id")).with([](std::string id) { return commands::reprocess::cancel_summary(id); }));
  t.add(async("create_folder", text("name"), text("prompt"), text("color"), boolean("applyToAll"), app("app"))
            .with([](std::string name, std::string prompt, std::string color, bool all, shell::AppHandle a) {
              return commands::folders::create_folder(a, name, prompt, color, all);
            }));
  t.add(async("create_label", text("name"), text("prompt"), text("color"), boolean("applyToAll"))
            .with([](std::string name, std::string prompt, std::string color, bool all) {
              return or_task_join([&] { return commands::labels::create_label_impl(name, prompt, color, all); });
            }));
  t.add(sync("delete_all_local").with(&commands::maintenance::delete_all_local));
  t.add(async("delete_folder", text("folderId")).with([](std::string id) {
    return or_task_join([&] { return commands::folders::delete_folder_impl(id); });
  }));
  t.add(async("delete_label", text("labelId")).with([](std::string id) {
    return or_task_join([&] { return commands::labels::delete_label_impl(id); });
  }));
  t.add(sync("delete_meeting", text("id")).with([](std::string id) { return commands::meetings::delete_meeting(id); }));
  t.add(sync("get_meeting", text("id")).with([](std::string id) { return commands::meetings::get_meeting(id); }));
  t.add(sync("get_meeting_root").with(&commands::meetings::get_meeting_root));
  t.add(sync("get_meeting_status", text("id")).with([](std::string id) { return commands::meetings::get_meeting_status(id); }));
  t.add(sync("get_watch_folder").with(&commands::meetings::get_watch_folder));
  t.add(sync("import_audio", text("path")).with([](std::string path) { return commands::import::import_audio(path); }));
  t.add(async("import_demo_pack", app("app"), channel("onProgress")).with([](shell::AppHandle a, shell::Channel ch) {
    return commands::demo_pack::import_demo_pack(a, ch);
  }));
  t.add(async("list_folders").with([] { return or_empty("list_folders", &commands::folders::list_folders_impl); }));
  t.add(async("list_labels").with([] { return or_empty("list_labels", &commands::labels::list_labels_impl); }));
  t.add(async("list_meetings").with([] { return or_empty("list_meetings", [] { return commands::meetings::list_meetings(); }); }));
  t.add(async("list_meetings_for_galaxy").with([] { return or_empty("list_meetings_for_galaxy", &commands::meetings::list_meetings_for_galaxy_impl); }));
  t.add(async("list_todos", text("category")).with(&list_todos));
  t.add(sync("load_demo_data").with(&commands::maintenance::load_demo_data));
  t.add(sync("mark_meeting_viewed", text("meetingId")).with([](std::string id) { return commands::viewed::mark_meeting_viewed(id); }));
  t.add(async("preview_folder_matches", text("prompt")).with([](std::string prompt) {
    return or_empty("preview_folder_matches", [&] { return commands::folders::preview_folder_matches_impl(prompt); });
  }));
  t.add(async("preview_label_matches", text("prompt")).with([](std::string prompt) {
    return or_empty("preview_label_matches", [&] { return commands::labels::preview_label_matches_impl(prompt); });
  }));
  t.add(sync("purge_old_trash", u32("days")).with(&commands::todos::purge_old_trash));
  t.add(sync("regenerate_summary", text("id")).with([](std::string id) { return commands::reprocess::regenerate_summary(id); }));
  t.add(sync("rename_label", text("labelId"), text("name")).with(&commands::labels::rename_label));
  t.add(async("replace_transcript_text",
              checked_record<types::ReplaceTextRequest, args::ReplaceTextArgs>("req", "`ReplaceTextRequest` record"))
            .with([](types::ReplaceTextRequest req) -> std::expected<commands::transcript_replace::TranscriptReplaceResult, std::string> {
              auto n = on_blocking_pool([&] { return commands::transcript_replace::replace_transcript_text(req); });
              if (!n) return std::unexpected(std::move(n.error()));
              return commands::transcript_replace::TranscriptReplaceResult{*n};
            }));
  t.add(sync("reprocess_audio", text("id")).with([](std::string id) { return commands::reprocess::reprocess_audio(id); }));
  t.add(async("retry_waiting_model_notes").with(&commands::reprocess::retry_waiting_model_notes));
  t.add(sync("set_meeting_root", text("path")).with([](std::string path) { return commands::meetings::set_meeting_root(path); }));
  t.add(sync("set_watch_folder", text("path")).with(&commands::meetings::set_watch_folder));
  t.add(sync("unassign_note_from_folder", text("meetingId"), text("folderId")).with(&commands::folders::unassign_note_from_folder));
  t.add(async("unload_demo_pack", app("app")).with([](shell::AppHandle a) { return commands::demo_pack::unload_demo_pack(a); }));
  t.add(sync("update_folder_prompt", text("folderId"), text("prompt")).with(&commands::folders::update_folder_prompt));
  t.add(sync("update_label_prompt", text("labelId"), text("prompt")).with(&commands::labels::update_label_prompt));
  t.add(sync("update_todo_status", text("id"), text("meetingId"), text("newStatus"))
            .with([](std::string id, std::string meeting, std::string status) {
              return commands::todos::update_todo_status(id, meeting, status);
            }));
  t.add(sync("warmup_meeting", text("id"), app("app"))
            .with([](std::string id, shell::AppHandle a) { return commands::meetings::warmup_meeting(a, id); }));
}

// Live notes (17 commands).
void add_live_notes(CommandTable& t) {
  using livenote::session::LiveNoteState;
  using LiveState = shell::State<LiveNoteState>;
  t.add(async("livenote_commit_jot", text("meetingId"), text("text"), u64("tMs"), state<LiveNoteState>("state"))
            .with([](std::string id, std::string text, std::uint64_t t_ms, LiveState s) { return s->commit_jot(id, text, t_ms); }));
  t.add(async("livenote_delete_anchor", text("meetingId"), u64("jotIdx")).with([](std::string id, std::uint64_t jot) {
    return on_blocking("livenote_delete_anchor", [&] { return livenote::storage::delete_anchor(id, jot); });
  }));
  t.add(async("livenote_discard", text("meetingId"), state<LiveNoteState>("state"))
            .with([](std::string id, LiveState s) { return s->discard(id); }));
  t.add(async("livenote_discard_recovery", text("meetingId")).with([](std::string id) {
    return on_blocking("livenote_discard_recovery", [&] { return livenote::recovery::discard(id); });
  }));
  t.add(async("livenote_edit_anchor", text("meetingId"), u64("jotIdx"), text("label"))
            .with([](std::string id, std::uint64_t jot, std::string label) {
              return on_blocking("livenote_edit_anchor", [&] { return livenote::storage::edit_anchor_label(id, jot, label); });
            }));
  t.add(async("livenote_edit_jot", text("meetingId"), u64("index"), text("text"), state<LiveNoteState>("state"))
            .with([](std::string id, std::uint64_t index, std::string text, LiveState s) { return s->edit_jot(id, index, text); }));
  t.add(async("livenote_list_sources", state<K7DaemonState>("daemon"), state<k7::daemon::K7UsbState>("usb"),
              state<livenote::sources::SyscapSourceCache>("cache"))
            .with([](shell::State<K7DaemonState> d, shell::State<k7::daemon::K7UsbState> u,
                     shell::State<livenote::sources::SyscapSourceCache> c) {
              return livenote::sources::rows_json(commands::livenote::list_sources_with_timeouts(d.shared(), u.shared(), c.shared()));
            }));
  t.add(async("livenote_pause", text("meetingId"), state<LiveNoteState>("state"))
            .with([](std::string id, LiveState s) { return s->pause(id); }));
  t.add(async("livenote_reanchor", text("meetingId")).with([](std::string id) -> std::expected<json::Value, std::string> {
    auto block = on_blocking("livenote_reanchor", [&] { return livenote::pipeline::reanchor_if_stale(id); });
    if (!block) return std::unexpected(block.error());
    return *json::parse(types::write_live_note_meta(*block));
  }));
  t.add(async("livenote_resume", text("meetingId"), state<LiveNoteState>("state"))
            .with([](std::string id, LiveState s) { return s->resume(id); }));
  t.add(async("livenote_resume_recovery", text("meetingId"), state<LiveNoteState>("state")).with([](std::string id, LiveState s) {
    return livenote::recovery::resume(id, [s](std::string_view m) { s->enqueue(m); });
  }));
  t.add(async("livenote_save_draft", text("meetingId"), u64("tMs"), text("text"))
            .with([](std::string id, std::uint64_t t_ms, std::string text) {
              return on_blocking("livenote_save_draft", [&]() -> std::expected<void, std::string> {
                auto dir = storage::meetings::meeting_dir(id);
                if (!dir) return std::unexpected("livenote_save_draft: " + dir.error());
                return livenote::storage::save_draft(*dir, t_ms, text);
              });
            }));
  t.add(async("livenote_session_status", text("meetingId"), state<LiveNoteState>("state"))
            .with([](std::string id, LiveState s) { return s->status(id).json(); }));
  t.add(async("livenote_set_ink_visible", text("meetingId"), boolean("visible")).with([](std::string id, bool visible) {
    return on_blocking("livenote_set_ink_visible", [&] { return livenote::storage::set_ink_visible(id, visible); });
  }));
  t.add(async("livenote_start", opt(text("deviceId")), opt(text("title")), state<LiveNoteState>("state"))
            .with([](std::optional<std::string> device, std::optional<std::string> title, LiveState s) -> std::expected<json::Value, std::string> {
              auto r = s->start(device, title);
              if (!r) return std::unexpected(r.error());
              return r->json();
            }));
  t.add(async("livenote_stop", text("meetingId"), state<LiveNoteState>("state"))
            .with([](std::string id, LiveState s) { return s->stop(id); }));
  t.add(async("livenote_switch_source", text("meetingId"), opt(text("deviceId")), state<LiveNoteState>("state"))
            .with([](std::string id, std::optional<std::string> device, LiveState s) -> std::expected<json::Value, std::string> {
              auto r = s->switch_source(id, device);
              if (!r) return std::unexpected(r.error());
              return r->json();
            }));
}

// Memory store (15 commands).
void add_memory_store(CommandTable& t) {
  using Memory = shell::State<memory::hippocampus::HippocampusHandle>;
  auto handle = [] { return state<memory::hippocampus::HippocampusHandle>("state"); };
  t.add(sync("engram_history", text("path"), handle())
            .with([](std::string path, Memory m) { return commands::memory::engram_history(path, m->store()); }));
  t.add(async("force_reencode_meeting", text("meetingId"), handle()).with([](std::string id, Memory m) {
    return commands::memory::force_reencode_meeting(*m, id);
  }));
  t.add(sync("get_active_corpus").with(&commands::maintenance::get_active_corpus));
  t.add(sync("get_engram", text("path"), handle())
            .with([](std::string path, Memory m) { return commands::memory::get_engram(path, m->store()); }));
  t.add(sync("list_engrams", value<types::EngramKind>("kind", "`EngramKind`"), handle())
            .with([](types::EngramKind kind, Memory m) { return commands::memory::list_engrams(kind, m->store()); }));
  t.add(sync("list_proposed_updates").with(&commands::memory::list_proposed_updates));
  t.add(sync("list_resolved_proposed_updates", u32("limit")).with(&commands::memory::list_resolved_proposed_updates));
  t.add(sync("memory_lint", handle()).with([](Memory m) { return commands::memory::memory_lint(m->store()); }));
  t.add(sync("memory_status", handle()).with([](Memory m) { return commands::memory::memory_status(m->store()); }));
  // The query opens brain.db itself; the handle is only required.
  t.add(sync("query_memory", text("q"), value<memory::types::QueryScope>("scope", "`QueryScope`", &json::value_map_to_query_scope),
             handle())
            .with([](std::string q, memory::types::QueryScope scope, Memory) { return commands::memory::query_memory(q, scope); }));
  t.add(sync("read_engram_at", text("path"), value<memory::types::CommitRef>("commit", "`CommitRef` record", &memory::types::read_commit_ref),
             handle())
            .with([](std::string path, memory::types::CommitRef commit, Memory m) {
              return commands::memory::read_engram_at(path, commit, m->store());
            }));
  t.add(sync("rebuild_brain_db", handle()).with([](Memory m) { return commands::memory::rebuild_brain_db(m->store()); }));
  t.add(sync("resolve_proposed_update", text("id"), text("verdict")).with(&commands::memory::resolve_proposed_update));
  t.add(sync("set_active_corpus", value<types::ActiveCorpus>("corpus", "`ActiveCorpus`")).with(&commands::maintenance::set_active_corpus));
  t.add(sync("user_edit_engram", text("path"), text("field"), text("value"), handle())
            .with([](std::string path, std::string field, std::string value, Memory m) {
              return commands::memory::user_edit_engram(path, field, value, m->store());
            }));
}

void add_memory_recall(CommandTable& t) {
  t.add(sync("get_working_memory", text("anchorDate")).with([](std::string anchor) {
    return commands::memory::get_working_memory(anchor);
  }));
  t.add(sync("recall_memory", text("query"), text("anchorDate")).with([](std::string query, std::string anchor) {
    return commands::memory::recall_memory(query, anchor);
  }));
}

// AI engines and model provisioning (41 commands).
void add_ai_engines(CommandTable& t) {
  t.add(async("ask_meeting", text("scope"), opt(text("scopeId")), text("prompt"), channel("onEvent"))
            .with([](std::string scope, std::optional<std::string> id, std::string prompt, shell::Channel ch) {
              return commands::ask_meeting::ask_meeting(scope, id, prompt, ch);
            }));
  t.add(sync("assign_whisper_label", text("whisperId"), text("labelId")).with(&commands::labels::assign_whisper_label));
  t.add(sync("cancel_ask").with(&commands::ask_meeting::cancel_ask));
  t.add(sync("cancel_rewrite").with(&commands::rewrite::cancel_rewrite));
  t.add(sync("clear_provider_key", text("provider")).with([](std::string p) { return commands::livenote::clear_provider_key(p); }));
  t.add(sync("combine_whispers", text_list("whisperIds")).with([](std::vector<std::string> ids) {
    return commands::whispers::combine_whispers(std::move(ids));
  }));
  t.add(sync("delete_whisper", text("id"), app("app")).with([](std::string id, shell::AppHandle a) {
    return commands::whispers::delete_whisper(a, id);
  }));
  t.add(async("download_all_models", app("app")).with([](shell::AppHandle a) { return commands::lid_model::download_all_models(a); }));
  t.add(async("download_lid_model", app("app")).with([](shell::AppHandle a) { return commands::lid_model::download_lid_model(a); }));
  t.add(async("download_optional_model", text("id"), app("app")).with([](std::string id, shell::AppHandle a) {
    return commands::lid_model::download_optional_model(a, id);
  }));
  t.add(async("dunvale_model_complete").with([] { return commands::coreml_provision::dunvale_model_complete(); }));
  t.add(async("dunvale_provision_estimate").with([] {
    return on_blocking_joined("dunvale_provision_estimate", true, [] { return commands::coreml_provision::dunvale_provision_estimate(); });
  }));
  t.add(sync("engine_max_queue_components").with([] { return commands::engine_components::engine_max_queue_components(); }));
  t.add(sync("engine_queue_components").with([] { return commands::engine_components::engine_queue_components(); }));
  t.add(sync("engine_set_status", app("app")).with([](shell::AppHandle a) { return commands::lid_model::engine_set_status(a); }));
  t.add(sync("get_burstcell_active").with(&commands::burstcell::get_burstcell_active));
  t.add(sync("get_burstcell_location").with(&commands::burstcell::get_burstcell_location));
  t.add(sync("get_burstcell_warmth").with(&commands::burstcell::get_burstcell_warmth));
  t.add(sync("get_byok_key_id").with(&commands::ai_engine::get_byok_key_id));
  t.add(sync("get_provider_key_id", text("provider")).with([](std::string p) { return commands::livenote::get_provider_key_id(p); }));
  t.add(sync("get_whisper", text("id")).with([](std::string id) { return commands::whispers::get_whisper(id); }));
  t.add(sync("lid_model_status", app("app")).with([](shell::AppHandle) { return commands::lid_model::lid_model_status(); }));
  t.add(async("list_whispers").with([] { return commands::whispers::list_whispers_impl(); }));
  t.add(async("migrate_misrouted_whispers", app("app")).with([](shell::AppHandle a) {
    return commands::whispers::migrate_misrouted_whispers_impl(a);
  }));
  t.add(async("prewarm_burstcell", opt(text("trigger"))).with(&commands::burstcell::prewarm_command));
  t.add(async("provision_dunvale_model", app("app")).with([](shell::AppHandle a) {
    return on_blocking_joined("provision_dunvale_model", true, [a] { return commands::coreml_provision::provision_dunvale_model(a); });
  }));
  t.add(async("provision_tvrn4b_model", app("app")).with([](shell::AppHandle a) { return commands::tvrn4b_provision::provision_tvrn4b_model(a); }));
  t.add(async("refresh_burstcell_location", opt(boolean("force"))).with(&commands::burstcell::refresh_location_command));
  t.add(async("refresh_burstcell_remote_config").with(&commands::burstcell::refresh_remote_config_command));
  t.add(async("replace_whisper_transcript", text("whisperId"), text("from"), text("to"), text("scope"), opt(u64("occurrenceIndex")))
            .with([](std::string id, std::string from, std::string to, std::string scope, std::optional<std::uint64_t> index)
                      -> std::expected<commands::whispers::WhisperReplaceResult, std::string> {
              auto n = on_blocking_pool([&] { return commands::whispers::replace_whisper_transcript(id, from, to, scope, index); });
              if (!n) return std::unexpected(std::move(n.error()));
              return commands::whispers::WhisperReplaceResult{*n};
            }));
  t.add(async("rewrite_text", text("text")).with([](std::string s) { return commands::rewrite::rewrite_text(s); }));
  t.add(sync("set_byok_key", text("key")).with([](std::string k) { return commands::ai_engine::set_byok_key(k); }));
  t.add(sync("set_provider_key", text("provider"), text("key"))
            .with([](std::string p, std::string k) { return commands::livenote::set_provider_key(p, k); }));
  t.add(sync("system_proxy_url_cmd").with([] { return commands::net_proxy::system_proxy_url_cmd(); }));
  t.add(async("test_connection", text("engine"), opt(text("url")), opt(text("model")))
            .with([](std::string engine, std::optional<std::string> url, std::optional<std::string> model) {
              return commands::ai_engine::test_connection(engine, url, model);
            }));
  t.add(async("turbo_model_status").with([] { return commands::coreml_provision::turbo_model_status(); }));
  t.add(sync("tvrn4b_engine_status").with([] { return tvrn_llm::engine_status(); }));
  t.add(sync("tvrn4b_model_complete").with([] { return tvrn_llm::model_current(); }));
  t.add(async("tvrn4b_provision_estimate").with([] {
    return on_blocking_joined("tvrn4b_provision_estimate", false, [] {
      return std::expected<commands::tvrn4b_provision::ProvisionDownloadStatus, std::string>(
          commands::tvrn4b_provision::tvrn4b_provision_estimate());
    });
  }));
  t.add(async("tvrn4b_retry_engine").with([] { return tvrn_llm::retry_engine(); }));
  t.add(sync("unassign_whisper_label", text("whisperId"), text("labelId")).with(&commands::labels::unassign_whisper_label));
}

// Speakers and contacts (29 commands).
void add_speakers_contacts(CommandTable& t) {
  t.add(sync("all_eligible_segments", text("meetingId"), text("speakerId"), opt(number("minDur")))
            .with(&commands::speaker_clips::all_eligible_segments));
  t.add(sync("clip_cleanup", text("path")).with(&commands::speaker_clips::clip_cleanup));
  t.add(sync("confirm_speaker_label", app("app"), text("macId"), text("confirmedSpeakerId"))
            .with(&commands::contacts::confirm_speaker_label));
  t.add(sync("dismiss_merge_suggestion", text("aMacId"), text("bMacId")).with(&commands::contacts::dismiss_merge_suggestion));
  t.add(sync("dismiss_proposed_contact", app("app"), text("name")).with(&commands::contacts::dismiss_proposed_contact));
  t.add(sync("extract_speaker_clip", text("meetingId"), text("speakerLabel"), u32("durationS"))
            .with(&commands::speaker_clips::extract_speaker_clip));
  t.add(sync("extract_speaker_clip_at", text("meetingId"), number("startOffsetS"), u32("durationS"))
            .with(&commands::speaker_clips::extract_speaker_clip_at));
  t.add(sync("extract_speaker_clips_top_n", text("meetingId"), text("speakerId"), opt(u64("n")))
            .with(&commands::speaker_clips::extract_speaker_clips_top_n));
  t.add(sync("find_candidate_meetings", text("contactName"), text_list("excludeMeetingIds"))
            .with(&commands::contacts::find_candidate_meetings));
  t.add(sync("find_merge_suggestions").with(&commands::contacts::find_merge_suggestions));
  t.add(sync("get_attention_count").with(&commands::contacts::get_attention_count));
  t.add(sync("get_auto_clip_offset", text("meetingId"), text("speakerLabel"), number32("durationS"))
            .with(&commands::voiceprint::get_auto_clip_offset));
  t.add(sync("get_contacts").with(&commands::contacts::get_contacts));
  t.add(async("get_dossier", text("slug")).with(&commands::get_dossier::get_dossier));
  t.add(sync("get_meeting_waveform", text("meetingId")).with(&commands::voiceprint::get_meeting_waveform));
  t.add(sync("get_pending_label_count").with(&commands::contacts::get_pending_label_count));
  t.add(sync("get_pending_labels").with(&commands::contacts::get_pending_labels));
  t.add(sync("get_proposed_contacts").with(&commands::contacts::get_proposed_contacts));
  t.add(sync("get_proposed_contacts_count").with(&commands::contacts::get_proposed_contacts_count));
  t.add(sync("get_speaker_turns", text("meetingId"), text("speakerLabel")).with(&commands::voiceprint::get_speaker_turns));
  t.add(sync("list_speakers").with(&commands::speakers::list_speakers));
  t.add(sync("mark_meeting_rejected_for_enrollment", text("macId"), text("meetingId"))
            .with(&commands::contacts::mark_meeting_rejected_for_enrollment));
  t.add(sync("merge_contacts", text("keepMacId"), text("dropMacId")).with(&commands::contacts::merge_contacts));
  t.add(async("open_system_settings_contacts").with([] { return on_blocking_pool(&commands::contacts::open_system_settings_contacts); }));
  t.add(sync("reevaluate_skipped_meeting", text("meetingId"), text("contactName"))
            .with(&commands::contacts::reevaluate_skipped_meeting));
  t.add(sync("reject_speaker_label", app("app"), text("macId"), text("rejectedMeetingId"))
            .with(&commands::contacts::reject_speaker_label));
  t.add(sync("rename_speaker", value<commands::speaker_rename::RenameRequest>("req", "`RenameRequest` record"))
            .with(&commands::speaker_rename::rename_speaker));
  t.add(async("save_proposed_contact", app("app"), text("name")).with([](shell::AppHandle a, std::string name) {
    return on_blocking_pool([&] { return commands::contacts::save_proposed_contact(a, name); });
  }));
  t.add(async("sync_contacts").with([] { return on_blocking_pool(&commands::contacts::sync_contacts); }));
}

// Index books (13 commands).
void add_index_books(CommandTable& t) {
  t.add(sync("backfill_cluster_membership", text("clusterId")).with([](std::string id) {
    return commands::cluster_ops::backfill_cluster_membership(id);
  }));
  t.add(sync("get_cluster_index", text("clusterId")).with(&commands::cluster_index::get_cluster_index));
  t.add(sync("get_page", text("meetingId")).with(&commands::page_index::get_page));
  t.add(sync("get_person_index", text("personId")).with(&commands::people_index::get_person_index));
  t.add(async("list_clusters").with([] { return or_empty("list_clusters", [] { return commands::clusters::list_clusters_impl(); }); }));
  t.add(sync("list_pages_in_book", text("bookId"), text("kind")).with(&commands::page_index::list_pages_in_book));
  t.add(sync("list_people").with(&commands::people_index::list_people));
  t.add(sync("merge_clusters", text("srcId"), text("dstId")).with(&commands::cluster_ops::merge_clusters));
  t.add(async("open_cluster_index_file", text("clusterId")).with([](std::string id) {
    return on_blocking_pool([&] { return commands::cluster_index::open_cluster_index_file(id); });
  }));
  t.add(sync("rename_cluster", text("clusterId"), text("newName")).with(&commands::cluster_ops::rename_cluster));
  t.add(sync("retire_series", text("clusterId")).with(&commands::cluster_ops::retire_series));
  t.add(sync("set_cluster_color", text("clusterId"), text("color")).with(&commands::cluster_ops::set_cluster_color));
  t.add(sync("update_cluster_index", text("clusterId"), text("description"), text_list("aliases"))
            .with(&commands::cluster_index::update_cluster_index));
}

// The device state object keeps its keys in the order given, which a map would not.
struct VessikStateArg {
  std::expected<json::Object, std::string> operator()(const json::Value& v) const {
    if (v.is_object()) return v.as_object();
    auto r = shell::detail::CodecRead<std::map<std::string, json::Value>>{}(v);
    return std::unexpected(r ? std::string("expected an object") : r.error());
  }
};

// Vessik device (30 commands).
void add_vessik(CommandTable& t) {
  using commands::vessik::VessikState;
  t.add(async("srcoftruth_bulk_backfill", state<VessikState>("state"), app("app"))
            .with([](shell::State<VessikState> s, shell::AppHandle a) { return commands::vessik::srcoftruth_bulk_backfill(*s, a); }));
  t.add(async("srcoftruth_diag", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::srcoftruth::srcoftruth_diag(*s); }));
  t.add(async("srcoftruth_events_ack", state<VessikState>("state"), text("clientId"), text("eventId"))
            .with([](shell::State<VessikState> s, std::string c, std::string e) { return commands::srcoftruth::srcoftruth_events_ack(*s, c, e); }));
  t.add(async("srcoftruth_events_status", state<VessikState>("state"), text("clientId"))
            .with([](shell::State<VessikState> s, std::string c) { return commands::srcoftruth::srcoftruth_events_status(*s, c); }));
  t.add(async("srcoftruth_events_tail", state<VessikState>("state"), text("clientId"), text("since"), u64("max"))
            .with([](shell::State<VessikState> s, std::string c, std::string since, std::uint64_t max) {
              return commands::srcoftruth::srcoftruth_events_tail(*s, c, since, max);
            }));
  t.add(async("srcoftruth_obj_get_bytes", state<VessikState>("state"), text("sha"))
            .with([](shell::State<VessikState> s, std::string sha) { return commands::srcoftruth::srcoftruth_obj_get_bytes(*s, sha); }));
  t.add(async("srcoftruth_obj_get_to_file", state<VessikState>("state"), text("sha"), text("path"))
            .with([](shell::State<VessikState> s, std::string sha, std::string path) {
              return commands::srcoftruth::srcoftruth_obj_get_to_file(*s, sha, path);
            }));
  t.add(async("srcoftruth_obj_put_bytes", state<VessikState>("state"), byte_list("bytes"))
            .with([](shell::State<VessikState> s, std::vector<std::uint8_t> b) { return commands::srcoftruth::srcoftruth_obj_put_bytes(*s, b); }));
  t.add(async("srcoftruth_obj_put_file", state<VessikState>("state"), text("path"))
            .with([](shell::State<VessikState> s, std::string path) { return commands::srcoftruth::srcoftruth_obj_put_file(*s, path); }));
  t.add(async("srcoftruth_ref_cas", state<VessikState>("state"), text("name"), text("old"), text("new"))
            .with([](shell::State<VessikState> s, std::string n, std::string o, std::string v) {
              return commands::srcoftruth::srcoftruth_ref_cas(*s, n, o, v);
            }));
  t.add(async("srcoftruth_ref_get", state<VessikState>("state"), text("name"))
            .with([](shell::State<VessikState> s, std::string n) { return commands::srcoftruth::srcoftruth_ref_get(*s, n); }));
  t.add(async("srcoftruth_subscribe_start", state<VessikState>("state"), app("app"))
            .with([](shell::State<VessikState> s, shell::AppHandle a) { return commands::srcoftruth::srcoftruth_subscribe_start(*s, a); }));
  t.add(async("srcoftruth_subscribe_stop", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { commands::srcoftruth::srcoftruth_subscribe_stop(*s); }));
  t.add(async("vessik_connect", state<VessikState>("state"), app("app"), opt(text("deviceId")))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::optional<std::string> id) {
              return commands::vessik::vessik_connect(*s, a, std::move(id));
            }));
  t.add(async("vessik_debug_fire", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_debug_fire(*s); }));
  t.add(async("vessik_disconnect", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { commands::vessik::vessik_disconnect(*s); }));
  t.add(async("vessik_get_firmware_version", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_get_firmware_version(*s); }));
  t.add(async("vessik_invalidate_cache", text("remoteName"))
            .with([](std::string name) { return commands::vessik::vessik_invalidate_cache(name); }));
  t.add(async("vessik_list_recordings", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_list_recordings(*s); }));
  t.add(async("vessik_ota_push", state<VessikState>("state"), app("app"), text("binPath"))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::string path) {
              return commands::vessik::vessik_ota_push(*s, a, path);
            }));
  t.add(async("vessik_ping").with(&commands::vessik::vessik_ping));
  t.add(async("vessik_push_result", state<VessikState>("state"), app("app"), text("meetingId"))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::string id) {
              return commands::vessik::vessik_push_result(*s, a, id);
            }));
  t.add(async("vessik_push_upcoming_events", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_push_upcoming_events(*s); }));
  t.add(async("vessik_q9_source_smoke", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_q9_source_smoke(*s); }));
  t.add(async("vessik_run_sim", state<VessikState>("state"), app("app"), text("file"))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::string file) {
              return commands::vessik::vessik_run_sim(*s, a, file);
            }));
  t.add(async("vessik_scan_devices", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_scan_devices(*s); }));
  t.add(async("vessik_set_state", state<VessikState>("vessik"), value<json::Object>("state", "object", VessikStateArg{}))
            .with([](shell::State<VessikState> s, json::Object o) { return commands::vessik::vessik_set_state(*s, std::move(o)); }));
  t.add(async("vessik_sim_check", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_sim_check(*s); }));
  t.add(async("vessik_start_capture", state<VessikState>("state"), text("mode"))
            .with([](shell::State<VessikState> s, std::string mode) { return commands::vessik::vessik_start_capture(*s, mode); }));
  t.add(async("vessik_stop_capture", state<VessikState>("state"), text("captureId"))
            .with([](shell::State<VessikState> s, std::string id) { return commands::vessik::vessik_stop_capture(*s, id); }));
}

// Outside services (30 commands).
void add_outside_services(CommandTable& t) {
  using account::AccountRuntime;
  using k7::daemon::K7DaemonState;
  namespace acc = account::commands;
  t.add(async("account_bind_device", text("serial"), app("app"), state<AccountRuntime>("account"), state<K7DaemonState>("daemon"))
            .with([](std::string serial, shell::AppHandle a, shell::State<AccountRuntime> rt, shell::State<K7DaemonState> d) {
              return acc::account_bind_device(a, *rt, *d, serial);
            }));
  t.add(async("account_devices", state<AccountRuntime>("account"), state<K7DaemonState>("daemon"))
            .with([](shell::State<AccountRuntime> rt, shell::State<K7DaemonState> d) { return acc::account_devices(*rt, *d); }));
  t.add(async("account_refresh", app("app"), state<AccountRuntime>("account"))
            .with([](shell::AppHandle a, shell::State<AccountRuntime> rt) { return acc::account_refresh(a, *rt); }));
  t.add(async("account_register", text("email"), text("password"), text("password2"), text("activateCode"), app("app"),
              state<AccountRuntime>("account"))
            .with([](std::string e, std::string p, std::string p2, std::string code, shell::AppHandle a, shell::State<AccountRuntime> rt) {
              return acc::account_register(a, *rt, e, p, p2, code);
            }));
  t.add(async("account_reset_password", text("email"), text("code"), text("newPassword"), state<AccountRuntime>("account"))
            .with([](std::string e, std::string code, std::string p, shell::State<AccountRuntime> rt) {
              return acc::account_reset_password(*rt, e, code, p);
            }));
  t.add(async("account_send_activate_code", text("email"), state<AccountRuntime>("account"))
            .with([](std::string e, shell::State<AccountRuntime> rt) { return acc::account_send_activate_code(*rt, e); }));
  t.add(async("account_send_reset_code", text("email"), state<AccountRuntime>("account"))
            .with([](std::string e, shell::State<AccountRuntime> rt) { return acc::account_send_reset_code(*rt, e); }));
  t.add(async("account_sign_in", text("email"), text("password"), app("app"), state<AccountRuntime>("account"))
            .with([](std::string e, std::string p, shell::AppHandle a, shell::State<AccountRuntime> rt) {
              return acc::account_sign_in(a, *rt, e, p);
            }));
  t.add(async("account_sign_out", app("app"), state<AccountRuntime>("account"))
            .with([](shell::AppHandle a, shell::State<AccountRuntime> rt) { return acc::account_sign_out(a, *rt); }));
  t.add(sync("account_status", state<AccountRuntime>("account"))
            .with([](shell::State<AccountRuntime> rt) { return acc::account_status(*rt); }));
  t.add(sync("analytics_track", state<analytics::AnalyticsHandle>("handle"), text("name"), json_value("props"))
            .with([](shell::State<analytics::AnalyticsHandle> h, std::string name, json::Value props) {
              return analytics::commands::analytics_track(*h, name, props);
            }));
  t.add(async("audio_detect_silences", text("meetingId")).with(&commands::audio_edit::audio_detect_silences));
  t.add(async("audio_save_edited", text("meetingId"), value<std::vector<commands::audio_edit::Segment>>("segments", "list of segment records"))
            .with(&commands::audio_edit::audio_save_edited));
  t.add(async("audio_waveform_peaks", text("meetingId"), u64("buckets")).with(&commands::audio_edit::audio_waveform_peaks));
  t.add(async("calendar_check_permission").with([] { return on_blocking_pool(&commands::calendar::calendar_check_permission); }));
  t.add(async("calendar_request_permission").with([] { return on_blocking_pool(&commands::calendar::calendar_request_permission); }));
  t.add(async("compose_email", app("app"), text("subject"), text("html"), text_list("attachmentPaths"), opt(text("noteHtml")))
            .with(&commands::email::compose_email));
  t.add(sync("email_file_size", text("path")).with(&commands::email::email_file_size));
  t.add(sync("email_smtp_password_exists").with(&commands::email_smtp::email_smtp_password_exists));
  t.add(sync("email_smtp_set_password", text("password")).with(&commands::email_smtp::email_smtp_set_password));
  t.add(async("email_smtp_test").with(&commands::email_smtp::email_smtp_test));
  t.add(async("export_note_pdf", text("html"), text("outPath")).with(&commands::export_::export_note_pdf));
  t.add(sync("get_analytics_enabled").with(&analytics::commands::get_analytics_enabled));
  t.add(async("list_calendars").with([] { return on_blocking_pool(&commands::calendar::list_calendars); }));
  t.add(async("list_events", text("from"), text("to"), opt(text_list("calendarIds")))
            .with([](std::string from, std::string to, std::optional<std::vector<std::string>> ids) {
              return on_blocking_pool([&] { return commands::calendar::list_events(from, to, ids); });
            }));
  t.add(async("open_calendar_privacy_settings").with([] { return on_blocking_pool(&commands::calendar::open_calendar_privacy_settings); }));
  t.add(sync("reset_analytics_install_id").with(&analytics::commands::reset_analytics_install_id));
  t.add(async("send_email_html", text_list("to"), text_list("cc"), text("subject"), text("html"), opt(text("noteHtml")))
            .with(&commands::email_smtp::send_email_html));
  t.add(sync("set_analytics_enabled", state<analytics::AnalyticsHandle>("handle"), boolean("enabled"))
            .with([](shell::State<analytics::AnalyticsHandle> h, bool enabled) {
              return analytics::commands::set_analytics_enabled(*h, enabled);
            }));
  t.add(sync("set_calendar_enabled", boolean("enabled")).with([](bool enabled) -> std::expected<void, std::string> {
    if (auto saved = storage::user_config::update_calendar_enabled(enabled); !saved) return std::unexpected(saved.error());
    return {};
  }));
}
}  // namespace

std::vector<std::unique_ptr<shell::Command>> command_table() {
  CommandTable t;
  add_meeting_store(t);
  add_recorder_transport(t);
  add_recorder_sync(t);
  add_app_shell(t);
  add_meeting_library(t);
  add_live_notes(t);
  add_memory_store(t);
  add_memory_recall(t);
  add_ai_engines(t);
  add_speakers_contacts(t);
  add_index_books(t);
  add_vessik(t);
  add_outside_services(t);
  return t.take();
}

}  // namespace ipc
