// The app's own commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/app/register.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/commands.h"
#include "analytics/commands.h"
#include "commands/app/hardware.h"
#include "commands/app/menu.h"
#include "commands/app/net_proxy.h"
#include "commands/app/permissions.h"
#include "commands/app/provider_keys.h"
#include "commands/app/settings.h"
#include "commands/app/system.h"
#include "commands/app/user_config_arg.h"
#include "pipeline/daemon_supervisor.h"
#include "k7/daemon.h"
#include "shell/blocking_jobs.h"
#include "shell/dispatch.h"
#include "types/user_config.h"

namespace commands {

void register_app(shell::CommandTable& t) {
  // Names brought in one by one, here: the build compiles this file in one unit with others of
  // the area, where a using-directive would let their names meet.
  using shell::decl::sync;
  using shell::decl::sync_nonblocking;
  using shell::decl::async;
  using shell::decl::value;
  using shell::decl::from_payload;
  using shell::decl::text;  // not the text helpers of common/text
  using shell::decl::boolean;
  using shell::decl::json_value;
  using shell::decl::state;
  using shell::decl::app;
  using shell::blocking_jobs::on_blocking_pool;
  using account::AccountRuntime;
  using k7::daemon::K7DaemonState;
  namespace acc = account::commands;
  t.add(sync("get_user_config").with(&commands::get_user_config));
  t.add(sync("set_user_config", from_payload<types::UserConfig>("config", "`UserConfig` record", &ipc::command_arg_user_config)).with(&commands::set_user_config));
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
  t.add(sync("clear_provider_key", text("provider")).with([](std::string p) { return commands::livenote::clear_provider_key(p); }));
  t.add(sync("get_byok_key_id").with(&commands::ai_engine::get_byok_key_id));
  t.add(sync("get_provider_key_id", text("provider")).with([](std::string p) { return commands::livenote::get_provider_key_id(p); }));
  t.add(sync("set_byok_key", text("key")).with([](std::string k) { return commands::ai_engine::set_byok_key(k); }));
  t.add(sync("set_provider_key", text("provider"), text("key"))
            .with([](std::string p, std::string k) { return commands::livenote::set_provider_key(p, k); }));
  t.add(sync("system_proxy_url_cmd").with([] { return commands::net_proxy::system_proxy_url_cmd(); }));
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
  t.add(sync("get_analytics_enabled").with(&analytics::commands::get_analytics_enabled));
  t.add(sync("reset_analytics_install_id").with(&analytics::commands::reset_analytics_install_id));
  t.add(sync("set_analytics_enabled", state<analytics::AnalyticsHandle>("handle"), boolean("enabled"))
            .with([](shell::State<analytics::AnalyticsHandle> h, bool enabled) {
              return analytics::commands::set_analytics_enabled(*h, enabled);
            }));
}

}  // namespace commands
