#include "lib/startup.h"

#include "lib/asset_scheme.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "account/session.h"
#include "analytics/service.h"
#include "commands/base/file_scope.h"
#include "commands/app/hardware.h"
#include "pipeline/daemon_supervisor.h"
#include "tvrn_llm/tvrn_llm.h"
#include "commands/library/meetings.h"
#include "commands/app/menu.h"
#include "commands/base/system.h"
#include "commands/vessik/vessik_link.h"
#include "commands/whispers/whispers.h"
#include "ipc/command_table.h"
#include "k7/daemon.h"
#include "lib/queue_hooks.h"
#include "lib/simulated.h"
#include "k7audio/preview_state.h"
#include "k7audio/scheme.h"
#include "livenote/capture.h"
#include "livenote/session.h"
#include "livenote/sources.h"
#include "log/log.h"
#include "memory/encode.h"
#include "memory/hippocampus.h"
#include "pipeline/pipeline_queue.h"
#include "proc/proc.h"
#include "proc/procfs.h"
#include "runtime/thread_set.h"
#include "shell/bridge.h"
#include "shell/current_app.h"
#include "shell/instance.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "migrations/tovrin_root_migration.h"
#include "migrations/unseal_migration.h"

namespace lib {
namespace {

constexpr std::string_view kStartupTarget = "quorvane::lib";

// A second launch's signal taken by a thread other than the waiting one (see run).
std::atomic<bool> g_second_launch_noted{false};
std::atomic<pid_t> g_second_launch_pid{0};

void* context_thread(void* out) {
  auto* ctx = static_cast<shell_config::ShellContext*>(out);
  try {
    *ctx = shell_config::build_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "generated context panicked during creation: %s\n", e.what());
    std::_Exit(101);
  } catch (...) {
    std::fprintf(stderr, "generated context panicked during creation\n");
    std::_Exit(101);
  }
  return nullptr;
}

// The recorder daemon reaches recorders through libusb and the system central (or, when asked
// for, the simulated recorders' bus and central), hands staged meetings to the processing queue
// and staged whisper notes to their processing.
k7::daemon::K7DaemonLinks daemon_links(simulated::Recorders* sims = nullptr) {
  auto links = k7::daemon::process_links(
      [](std::string_view meeting_id) { pipeline_queue::enqueue(meeting_id); },
      [](const shell::AppHandle& app, std::string whisper_id) {
        commands::whispers::spawn_process_whisper(app, std::move(whisper_id));
      });
  if (sims != nullptr) {
    if (auto* usb = sims->usb()) links.usb = usb;
    if (auto* ble = sims->ble()) links.ble = ble;
  }
  return links;
}

// The Vessik commands reach the Q9 through the system central and NetworkManager, or the
// simulated Q9's central and loopback Wi-Fi.
std::shared_ptr<commands::vessik::VessikState> vessik_state(simulated::Recorders* sims = nullptr) {
  auto state = std::make_shared<commands::vessik::VessikState>();
  if (sims != nullptr) {
    if (auto* ble = sims->ble()) state->central = ble;
    if (auto* wifi = sims->wifi()) state->wifi = wifi;
  }
  return state;
}

}  // namespace

shell_config::ShellContext build_context_on_thread() {
  shell_config::ShellContext ctx;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  return ctx;
}

shell::PluginOptions plugin_options(const shell_config::ShellContext& context) {
  shell::PluginOptions p;
  const std::filesystem::path home = storage::meetings::home_dir();
  p.fs_roots = commands::file_scope::roots();
  p.open_path_roots = {home / "Quorvane"};
  p.opener_program = commands::system::opener_program();
  p.updater = {.endpoints = context.updater.endpoints, .pubkey = context.updater.pubkey,
               .current_version = context.identity.version,
               .cache_dir = storage::meetings::app_cache_dir() / "updates"};
  p.app_info = {.name = context.identity.product_name, .version = context.identity.version,
                .identifier = context.identity.identifier, .shell_version = QUORVANE_VERSION_TEXT};
  // The platform's folders, with the app's own where the platform would name the app's.
  const std::filesystem::path support = home / "Library" / "Application Support";
  p.base_dirs = {{"Home", home},
                 {"Config", support},
                 {"Data", support},
                 {"LocalData", support},
                 {"Cache", home / "Library" / "Caches"},
                 {"Document", home / "Documents"},
                 {"Download", home / "Downloads"},
                 {"Desktop", home / "Desktop"},
                 {"Picture", home / "Pictures"},
                 {"Audio", home / "Music"},
                 {"Video", home / "Movies"},
                 {"Public", home / "Public"},
                 {"Temp", std::filesystem::temp_directory_path()},
                 {"AppConfig", storage::user_config::config_dir()},
                 {"AppData", storage::user_config::config_dir()},
                 {"AppLocalData", storage::user_config::config_dir()},
                 {"AppCache", storage::meetings::app_cache_dir()},
                 {"AppLog", home / "Library" / "Logs" / "quorvane"}};
  if (auto resources = storage::meetings::app_resource_dir()) p.base_dirs.emplace("Resource", *resources);
  if (auto self = proc::self_exe(); !self.empty()) p.base_dirs.emplace("Executable", self.parent_path());
  auto permissions = std::make_shared<shell_config::PermissionSet>(context.permissions);
  p.allow = [permissions](std::string_view key, const shell::Caller& caller) {
    return permissions->check(key, {caller.window, caller.local}).has_value();
  };
  return p;
}

void register_state(const shell::AppHandle& app) {
  app.manage(std::make_shared<commands::hardware::GateState>(commands::hardware::detect_gate()));
  app.manage(std::make_shared<memory::hippocampus::HippocampusHandle>());
  // One command, no launch: the service runs on the stored consent and id, nothing is resolved.
  const auto config = storage::user_config::load();
  auto analytics = std::make_shared<analytics::AnalyticsHandle>(analytics::AnalyticsHandle::spawn(
      storage::user_config::config_dir() / "analytics-queue.jsonl", config.analytics_enabled,
      config.analytics_install_id.value_or("")));
  // A meeting this process sees through its processing is tracked as the app tracks it.
  pipeline_queue::global().set_analytics_handle(queue_hooks::analytics_link(*analytics));
  app.manage(std::move(analytics));
  app.manage(account::AccountRuntime::create());
  app.manage(std::make_shared<livenote::session::LiveNoteState>());
  app.manage(std::make_shared<livenote::sources::SyscapSourceCache>());
  k7::daemon::register_managed_state(app, daemon_links());
  k7::preview::register_preview_state(app);
  app.manage(std::make_shared<commands::vessik::VessikState>());
  queue_hooks::install_starter();
  // Nothing watches a run once this process has gone: it waits for the runs its command starts,
  // so their records leave the meeting folders and their meetings are marked for the memory.
  pipeline_queue::global().hold_exit_for_runs();
  install_ink_placement(app);
}

std::expected<Started, std::string> start(std::function<void(int)> on_exit, std::function<void()> on_restart,
                                          Launch launch) {
  // 1. Logging, to standard output, before anything logs.
  logging::set_console(logging::Console::standard_output);
  logging::init_from_env();
  logging::info(kStartupTarget, "startup: begin", {{"version", QUORVANE_VERSION_TEXT}});
  // What an earlier app of this home left running (its children end with it, but one could
  // escape) ends before anything reads the data folders: nothing of it writes into a meeting once
  // this app has started. This app's own children are recorded from here on, for the next one.
  {
    const auto jobs = daemon_supervisor::home_dir() / "Library" / "Caches" / "quorvane" / "jobs";
    if (auto ended = proc::end_orphaned_jobs(jobs); !ended.empty()) {
      std::string pids;
      for (pid_t pid : ended) pids += (pids.empty() ? "" : " ") + std::to_string(pid);
      logging::warn(kStartupTarget, "startup: ended the jobs an earlier app left running", {{"pids", pids}});
    }
    proc::record_jobs_in(jobs);
  }

  // 2. Data migrations run before anything reads the data folders.
  tovrin_root_migration::run_tovrin_root_migration();
  unseal_migration::run_unseal_migration();
  logging::info(kStartupTarget, "startup: data migrations done");

  // 3. The hardware gate: kept, never blocking.
  const auto gate = commands::hardware::detect_gate();
  logging::info(kStartupTarget, "startup: hardware gate", {{"verdict", json::enum_name(gate)}});

  // 4. Memory: the engram store is created when missing and the legacy people books migrated; a
  // failure leaves the app running without it.
  // The handle is kept either way, and the processing queue gets its own reference to it.
  auto memory_handle = std::make_shared<memory::hippocampus::HippocampusHandle>();
  if (auto m = memory_handle->store().init(); !m)
    logging::warn(kStartupTarget, "memory init failed on launch — memory subsystem may be unavailable", {{"error", m.error()}});
  else
    logging::info(kStartupTarget, "startup: memory initialised");
  pipeline_queue::global().set_memory_handle(queue_hooks::memory_link(memory_handle));
  // The queue starts each meeting's run through the library's starter from here on.
  queue_hooks::install_starter();

  // 11 comes early here: the context feeds the plugin settings of step 7.
  shell_config::ShellContext context = build_context_on_thread();

  // 5-10. Managed state, scheme, plugins, menu, setup, invoke handler.
  shell::AppOptions options;
  options.commands = ipc::command_table();
  options.plugins = plugin_options(context);
  options.plugins.exit = std::move(on_exit);
  options.plugins.restart = std::move(on_restart);
  auto app = shell::App::create(std::move(options));
  if (!app) return std::unexpected(fmt::format("error while building Quorvane: {}", app.error()));
  const shell::AppHandle& h = (*app)->handle();
  // Test recorders, only when the environment asks; kept with the app, which outlives the daemon.
  auto sims = simulated::Recorders::from_env();
  if (sims) h.manage(sims);
  h.manage(std::make_shared<commands::hardware::GateState>(gate));
  h.manage(vessik_state(sims.get()));
  h.manage(memory_handle);
  logging::info(kStartupTarget, "startup: memory handle registered");
  h.manage(account::AccountRuntime::create());
  logging::info(kStartupTarget, "startup: account runtime registered");
  h.manage(std::make_shared<livenote::session::LiveNoteState>());
  h.manage(std::make_shared<livenote::sources::SyscapSourceCache>());
  logging::info(kStartupTarget, "startup: live-note state and source cache registered");
  k7::daemon::register_managed_state(h, daemon_links(sims.get()));
  logging::info(kStartupTarget, "startup: recorder daemon state registered");
  k7::preview::register_preview_state(h);
  logging::info(kStartupTarget, "startup: recorder preview state registered");
  if (k7audio::register_scheme(h)) logging::info(kStartupTarget, "startup: k7audio scheme registered");
  // The asset protocol serves local files inside the shell configuration's asset scope only.
  // The home folder is judged as the paths are: its links resolved.
  std::error_code home_ec;
  std::filesystem::path asset_home = std::filesystem::weakly_canonical(storage::meetings::home_dir(), home_ec);
  if (home_ec) asset_home = storage::meetings::home_dir();
  asset_scheme::register_scheme(h, [scope = context.asset_scope, asset_home](const std::filesystem::path& p) {
    return shell_config::in_asset_scope(scope, p, asset_home);
  });
  commands::menu::install_menu(commands::menu::build_app_menu({}));
  h.set_menu_listener([](std::string_view id) { commands::menu::handle_menu_event(id); });
  logging::info(kStartupTarget, "startup: menu installed");
  auto scheduler = setup(h, std::move(launch));
  k7::daemon::DaemonStopper recorder_daemon(h.state<k7::daemon::K7DaemonLinks>()->tasks);
  return Started{std::move(context), std::move(*app), std::move(scheduler), std::move(recorder_daemon)};
}

void one_shot_logging() {
  logging::init_from_env(logging::one_shot_filter);
  const char* asked = std::getenv("QUORVANE_LOG");
  if (asked && *asked) return;
  logging::set_console_file(storage::meetings::home_dir() / "Library" / "Logs" / "quorvane" / "invoke.log");
}

shell::cli::InvokeSetup invoke_setup() {
  shell::cli::InvokeSetup s;
  s.commands = ipc::command_table;
  s.register_state = register_state;
  s.config_dir = storage::user_config::config_dir();
  s.plugins = plugin_options(shell_config::build_context());
  // Before the one-shot process exits: the work the command set going (a summary run, folder
  // filing, dossiers) is waited for, saying so on stderr; an import's remote wake-up and waveform
  // pre-warm get 10 s before their transfers are cut short; an analytics upload gets 10 s.
  s.finish = [](const shell::AppHandle& app, std::FILE* err) {
    if (auto work = runtime::running_work(); !work.empty()) {
      std::string what;
      for (const auto& w : work) what += (what.empty() ? "" : "; ") + w;
      fmt::print(err, "quorvane invoke: waiting for background work to finish: {}\n", what);
      std::fflush(err);
      runtime::wait_for_work(std::chrono::hours(24 * 365));
    }
    runtime::background_threads().stop(std::chrono::seconds(10));
    auto analytics = app.state<analytics::AnalyticsHandle>();
    if (!analytics) return true;
    const bool quick = analytics->wait_idle(std::chrono::milliseconds(200));
    if (!quick) {
      fmt::print(err, "quorvane invoke: waiting (at most 10 s) for the analytics upload\n");
      std::fflush(err);
    }
    // Its thread ends before the process does, so nothing of it meets the exit's destructors.
    return analytics->close_and_wait(quick ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(9800));
  };
  return s;
}

int run(int argc, char** argv) {
  // Signals are taken by this thread alone, with sigwait; every thread started later inherits the
  // mask and never sees them.
  // A second launch's word is taken the same way, so it waits, blocked, from before the lock that
  // makes this the app of its home until the app listens for it. Threads that libraries start
  // before main (a BLAS pool) do not have it blocked: there a handler notes it instead of the
  // default action ending the app, and the wait below looks for that note once a second.
  struct sigaction noted {};
  noted.sa_sigaction = +[](int, siginfo_t* info, void*) {
    g_second_launch_pid.store(info != nullptr ? info->si_pid : 0);
    g_second_launch_noted.store(true);
  };
  noted.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&noted.sa_mask);
  ::sigaction(shell::instance::second_launch_signal(), &noted, nullptr);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, shell::instance::second_launch_signal());
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a sidecar that went away must not end the app

  // One app per home, as a desktop app is one per user: a second launch tells the running app
  // and ends before any start-up of its own (no migration, no daemon kill, no bridge.json).
  const auto config_dir = storage::user_config::config_dir();
  auto instance = shell::instance::take(config_dir);
  if (!instance) {
    if (auto* busy = std::get_if<shell::instance::Busy>(&instance.error())) {
      const pid_t holder = busy->holder.value_or(0);
      const auto exe = holder > 0 ? proc::exe_of(holder) : std::filesystem::path();
      if (holder > 0 && shell::instance::is_our_program(exe)) {
        ::kill(holder, shell::instance::second_launch_signal());
        fmt::print("quorvane is already running for this home (pid {}); it was told of this launch\n", holder);
        return 0;
      }
      fmt::print(stderr, "quorvane: {} is held by {}; not starting a second app for this home\n",
                 (config_dir / shell::instance::kLockFileName).string(),
                 holder > 0 ? fmt::format("process {} ({})", holder, exe.empty() ? "?" : exe.filename().string())
                            : std::string("another process"));
      return 1;
    }
    // Without the lock nothing keeps a second app off this home: the start stops here.
    fmt::print(stderr, "quorvane: the one-app lock could not be taken: {}; not starting\n",
               std::get<std::string>(instance.error()));
    return 1;
  }
  // Descriptors in reserve: the front end's connections and readers are capped far below the hard
  // limit, so saving settings and meetings never fails for want of one.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  std::atomic<int> exit_code{-1};
  std::atomic<bool> restart{false};
  const pid_t self = ::getpid();
  auto wake = [self] { ::kill(self, SIGTERM); };
  auto started = start([&, wake](int code) { exit_code = code; wake(); },
                       [&, wake] { restart = true; exit_code = 0; wake(); });
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  const shell::AppHandle& h = started->app->handle();

  auto bridge = shell::bridge::Bridge::start(h, {.config_dir = config_dir});
  if (!bridge) {
    logging::error(kStartupTarget, "startup: bridge could not start", {{"error", bridge.error()}});
    return 1;
  }
  logging::info(kStartupTarget, "startup: ready", {{"bridge_port", (*bridge)->port()}});
  fmt::print("quorvane {} is running; bridge on 127.0.0.1:{}; stop with Ctrl-C\n", QUORVANE_VERSION_TEXT,
             (*bridge)->port());
  std::fflush(stdout);

  int sig = 0;
  for (;;) {
    siginfo_t info{};
    const timespec second{1, 0};
    sig = sigtimedwait(&stop_signals, &info, &second);
    std::int64_t launcher = -1;
    if (sig == shell::instance::second_launch_signal()) launcher = info.si_pid;
    else if (g_second_launch_noted.exchange(false)) launcher = g_second_launch_pid.load();
    if (launcher >= 0)
      // Headless, there is no window to bring forward: the launch is noted and the app runs on.
      logging::info(kStartupTarget, "startup: another launch of quorvane for this home found the app running",
                    {{"pid", launcher}});
    if (sig == SIGINT || sig == SIGTERM) break;
  }
  logging::info(kStartupTarget, "shutdown: stopping", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
  started->idle_scheduler = {};  // stops and joins it
  started->recorder_daemon.stop();  // the recorder sessions end; their threads are joined
  // Live notes being recorded close their segments (the next launch offers to finish them) and
  // their capture threads and watchdogs end.
  if (auto notes = h.state<livenote::session::LiveNoteState>()) notes->shutdown();
  livenote::capture::join_abandoned_threads();
  daemon_supervisor::shutdown();   // no respawns from here on
  // Every encode under way, the queue's and those a command asked for, finishes before the
  // children it waits on are ended (cut short, it would only fail and be done again at the next
  // launch); none starts after it, the meetings still waiting are marked for the next launch. The
  // wait is bounded: 30 s, or another Ctrl-C.
  pipeline_queue::close_encodes();
  memory::hippocampus::close_encodes();
  {
    auto encoding = [] { return pipeline_queue::encodes_pending() || memory::hippocampus::encodes_under_way() > 0; };
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const timespec look{0, 20'000'000};
    bool again = false;
    while (!again && encoding() && std::chrono::steady_clock::now() < limit) {
      const int got = sigtimedwait(&stop_signals, nullptr, &look);
      again = got == SIGINT || got == SIGTERM;
    }
    if (encoding())
      logging::warn(kStartupTarget, again ? "shutdown: stopped again; the encode under way is ended"
                                          : "shutdown: an encode still running after 30 s is ended");
  }
  // The warm daemons and every other child end with the app (SIGTERM, 2 s, SIGKILL) and are
  // reaped; nothing new starts. A meeting's processing ended here keeps its record in the meeting
  // folder, and the next launch takes the meeting up again.
  if (auto ended = proc::end_children(std::chrono::seconds(2)); ended.terminated + ended.killed > 0)
    logging::info(kStartupTarget, "shutdown: children ended", {{"terminated", ended.terminated}, {"killed", ended.killed}});
  wait_for_startup_task(std::chrono::seconds(30));
  // The memory's encodes and the work that follows them (dossiers) end before the process does:
  // at exit the libraries they use (the digests, SQLite, git) are torn down under any thread still
  // in them, and the exit never finishes. Their children have ended, so each ends soon.
  {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((pipeline_queue::encodes_pending() || !runtime::running_work().empty()) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (pipeline_queue::encodes_pending() || !runtime::running_work().empty())
      logging::warn(kStartupTarget, "shutdown: background work still running after 30 s; ending anyway");
  }
  runtime::background_threads().stop(std::chrono::seconds(2));  // wake-ups are cut short, downloads cancelled (their .part kept)
  tvrn_llm::shutdown();            // the on-device engine does not: its bring-up ends, it is stopped
  shell::clear_current_app();      // nothing emits into the app from here on, nor keeps it alive
  bridge->reset();
  started->app.reset();
  logging::info(kStartupTarget, "shutdown: done");
  if (restart) {
    std::string exe = proc::self_exe().string();
    ::execv(exe.c_str(), argv);
    std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
    return 1;
  }
  (void)argc;
  return exit_code >= 0 ? exit_code.load() : 0;
}

}  // namespace lib
