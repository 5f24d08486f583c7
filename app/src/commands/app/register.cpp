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
#include "commands/base/net_proxy.h"
#include "commands/app/permissions.h"
#include "commands/app/provider_keys.h"
#include "commands/app/settings.h"
#include "commands/base/rows.h"
#include "commands/base/system.h"
#include "commands/app/user_config_arg.h"
#include "pipeline/daemon_supervisor.h"
#include "k7/daemon.h"
#include "shell/blocking_jobs.h"
#include "shell/dispatch.h"
#include "types/user_config.h"

namespace commands {

// Declared arguments and the body's parameters pair up by position. In account_sign_in, email,
// password, app and account arrive as e, p, a and rt, and the lambda then reorders them for the
// service function, which takes a, *rt, e, p. Swapping two neighbours of different types fails to
// compile, but swapping two strings compiles and sends each value to the wrong place, so change
// the declaration and the lambda together. The quoted argument names are the keys the front end
// sends, so renaming one changes the interface.
void register_app(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  using shell::blocking_jobs::on_blocking_pool;
  using account::AccountRuntime;
  using k7::daemon::K7DaemonState;
  namespace acc = account::commands;
  t.area("App, settings, keys, account and analytics");
  t.add(sync("get_user_config").with(&commands::get_user_config)
            .about("The settings record (user.json) as the app holds it."));
  // The record is read by command_arg_user_config, which accepts an object or an array. Passed as
  // a pointer, that function loses its default arguments, so the command name and key used in its
  // error texts have to be supplied by the caller. A reading error means the body has no record to
  // save.
  t.add(sync("set_user_config", from_payload<types::UserConfig>("config", "`UserConfig` record", &ipc::command_arg_user_config)).with(&commands::set_user_config)
            .about("Saves the whole settings record under the settings lock (keys left out take their defaults: send back what get_user_config gave, changed).",
                   R"({"config":{"name":"Ana","gender":"prefer_not_to_say","job":"","primary_language":"en","ui_theme":"system","personalized_summaries":true,"ask_before_each_send":false,"first_run_completed":true}})"));
  t.add(async("bluetooth_request_permission").with([] { return commands::permissions::bluetooth_request_permission(); })
            .about("Asks for Bluetooth access; on Linux reports whether a BlueZ adapter can be used."));
  t.add(sync("bundle_install_state").with(&commands::system::bundle_install_state)
            .about("Where the app runs from and whether it is installed as a bundle."));
  // The lambda returns by value, so the reply is a copy of the shared GateState and no detection
  // runs here. get_hardware_specs below calls detect_hardware_specs instead.
  t.add(sync_nonblocking("get_gate_result", state<commands::hardware::GateState>("state"))
            .with([](shell::State<commands::hardware::GateState> s) { return *s; })
            .about("The hardware gate's verdict on this machine, kept from start-up."));
  t.add(sync("get_hardware_specs").with(&commands::hardware::detect_hardware_specs)
            .about("This machine's processor, memory and model, as the gate read them."));
  t.add(async("microphone_request_permission").with([] { return commands::permissions::microphone_request_permission(); })
            .about("Asks for microphone access; on Linux reports whether an ALSA input can be opened."));
  t.add(async("open_external_url", text("url")).with([](std::string url) {
    // The launch is handed to the blocking pool rather than run in the command's own body. The job
    // holds url by reference, so it has to finish before this body returns; a job that outlives it
    // would need its own copy.
    return on_blocking_pool([&] { return commands::system::open_external_url(url); });
  })
            .about("Opens an http(s) link in the desktop's browser (xdg-open).", R"({"url":"https://example.com/help"})"));
  t.add(async("open_mailto", text("url")).with([](std::string url) {
    // Follows the same pattern as open_external_url, with the same limit on how long the borrowed
    // url may be used.
    return on_blocking_pool([&] { return commands::system::open_mailto(url); });
  })
            .about("Opens a mailto: link in the desktop's mail client.", R"({"url":"mailto:support@example.com"})"));
  t.add(sync("pipeline_daemon_status").with([] { return daemon_supervisor::pipeline_daemon_status(); })
            .about("Whether the speech daemons (transcription, diarization) run, and their process ids."));
  // The exit status is 0, so whatever started the app sees a normal end.
  t.add(sync("quit_app", app("app")).with([](shell::AppHandle a) { a.exit(0); })
            .about("Quits the running app: stops its daemons and children, then exits."));
  t.add(sync("restart_app", app("app")).with([](shell::AppHandle a) {
    a.restart();
    return shell::NoReply{};  // the app is replaced; no reply is sent
  })
            .about("Restarts the app in place; no reply arrives, the process is replaced."));
  // The labels are moved along because the body has no further use for them. The second argument
  // is the way back to the main thread: set_menu_labels gets a function that queues a job there
  // and needs no knowledge of the app handle. The handle is captured by value, so that function
  // does not depend on this lambda's parameters.
  t.add(async("set_menu_labels", app("app"), value<commands::menu::MenuLabels>("labels", "`MenuLabels` record"))
            .with([](shell::AppHandle a, commands::menu::MenuLabels labels) {
              return commands::menu::set_menu_labels(std::move(labels),
                                                     [a](std::function<void()> job) { return a.run_on_main_thread(std::move(job)); });
            })
            .about("Gives the application menu the front end's labels (any left out keep their English default).", R"({"labels":{}})"));
  // The list of names is repeated in the three provider commands and again in provider_service,
  // which does its own check and refuses any other name. A new provider has to be added in all of
  // these places, and in the error text of provider_service. With "openai" this also removes the
  // key stored by set_byok_key, as both use the same keychain entry unless a test variable is set.
  t.add(sync("clear_provider_key", shell::decl::one_of(text("provider"), "openai, anthropic, gemini, selfhosted")).with([](std::string p) { return commands::livenote::clear_provider_key(p); })
            .about("Removes the stored API key of a language-model provider from the keychain.", R"({"provider":"openai"})"));
  // The body returns a plain optional and has no error to give: a keychain that can't be read
  // looks the same to the front end as one with no key.
  t.add(sync("get_byok_key_id").with(&commands::ai_engine::get_byok_key_id)
            .about("The id of the user's own (bring-your-own) key, without the key itself."));
  t.add(sync("get_provider_key_id", shell::decl::one_of(text("provider"), "openai, anthropic, gemini, selfhosted")).with([](std::string p) { return commands::livenote::get_provider_key_id(p); })
            .about("The id of a provider's stored key (its last characters), without the key itself.", R"({"provider":"openai"})"));
  // The value is trimmed before it is stored, so spaces or a line end pasted with the key do no
  // harm; a key of blanks alone is refused with an error. On success the reply is the key id, not
  // the key.
  t.add(sync("set_byok_key", text("key")).with([](std::string k) { return commands::ai_engine::set_byok_key(k); })
            .about("Stores the user's own API key in the keychain.", R"({"key":"sk-your-key"})"));
  // Both arguments are strings, so the compiler won't notice if provider and key are exchanged. In
  // that case the key would be taken for a provider name, and the refusal from provider_service
  // quotes that name in its text.
  t.add(sync("set_provider_key", shell::decl::one_of(text("provider"), "openai, anthropic, gemini, selfhosted"), text("key"))
            .with([](std::string p, std::string k) { return commands::livenote::set_provider_key(p, k); })
            .about("Stores a provider's API key in the keychain.", R"({"provider":"openai","key":"sk-your-key"})"));
  t.add(sync("system_proxy_url_cmd").with([] { return commands::net_proxy::system_proxy_url_cmd(); })
            .about("The system's HTTPS proxy as a URL, or null when there is none."));
  // The two states are shared objects held by the app and are passed on by reference through *rt
  // and *d; the serial comes from the front end and goes last in the service call.
  t.add(async("account_bind_device", text("serial"), app("app"), state<AccountRuntime>("account"), state<K7DaemonState>("daemon"))
            .with([](std::string serial, shell::AppHandle a, shell::State<AccountRuntime> rt, shell::State<K7DaemonState> d) {
              return acc::account_bind_device(a, *rt, *d, serial);
            })
            .about("Binds a recorder to the signed-in cloud account.", R"({"serial":"SIM-K7-0001"})"));
  t.add(async("account_devices", state<AccountRuntime>("account"), state<K7DaemonState>("daemon"))
            .with([](shell::State<AccountRuntime> rt, shell::State<K7DaemonState> d) { return acc::account_devices(*rt, *d); })
            .about("The recorders bound to the signed-in cloud account."));
  t.add(async("account_refresh", app("app"), state<AccountRuntime>("account"))
            .with([](shell::AppHandle a, shell::State<AccountRuntime> rt) { return acc::account_refresh(a, *rt); })
            .about("Refreshes the cloud account's session and its state."));
  // Four strings in a row reach the lambda as e, p, p2 and code, in the order declared. Both
  // password entries are passed on, so comparing them is not done at this level.
  t.add(async("account_register", text("email"), text("password"), text("password2"), text("activateCode"), app("app"),
              state<AccountRuntime>("account"))
            .with([](std::string e, std::string p, std::string p2, std::string code, shell::AppHandle a, shell::State<AccountRuntime> rt) {
              return acc::account_register(a, *rt, e, p, p2, code);
            })
            .about("Creates a cloud account with the activation code sent by mail.", R"({"email":"ana@example.com","password":"a long passphrase","password2":"a long passphrase","activateCode":"123456"})"));
  // The code comes before the new password both here and in the service call; the two are strings
  // and would swap unnoticed. No app handle is passed, unlike account_register and
  // account_sign_in.
  t.add(async("account_reset_password", text("email"), text("code"), text("newPassword"), state<AccountRuntime>("account"))
            .with([](std::string e, std::string code, std::string p, shell::State<AccountRuntime> rt) {
              return acc::account_reset_password(*rt, e, code, p);
            })
            .about("Sets a new cloud-account password with the code sent by mail.", R"({"email":"ana@example.com","code":"123456","newPassword":"a new long passphrase"})"));
  t.add(async("account_send_activate_code", text("email"), state<AccountRuntime>("account"))
            .with([](std::string e, shell::State<AccountRuntime> rt) { return acc::account_send_activate_code(*rt, e); })
            .about("Mails an activation code for a new cloud account.", R"({"email":"ana@example.com"})"));
  t.add(async("account_send_reset_code", text("email"), state<AccountRuntime>("account"))
            .with([](std::string e, shell::State<AccountRuntime> rt) { return acc::account_send_reset_code(*rt, e); })
            .about("Mails a password-reset code for a cloud account.", R"({"email":"ana@example.com"})"));
  t.add(async("account_sign_in", text("email"), text("password"), app("app"), state<AccountRuntime>("account"))
            .with([](std::string e, std::string p, shell::AppHandle a, shell::State<AccountRuntime> rt) {
              return acc::account_sign_in(a, *rt, e, p);
            })
            .about("Signs in to the cloud account; the session is kept in the keychain.", R"({"email":"ana@example.com","password":"a long passphrase"})"));
  t.add(async("account_sign_out", app("app"), state<AccountRuntime>("account"))
            .with([](shell::AppHandle a, shell::State<AccountRuntime> rt) { return acc::account_sign_out(a, *rt); })
            .about("Signs out of the cloud account and forgets its session."));
  // Registered as sync, while the other account commands are async; it needs only the shared
  // account state.
  t.add(sync("account_status", state<AccountRuntime>("account"))
            .with([](shell::State<AccountRuntime> rt) { return acc::account_status(*rt); })
            .about("The cloud account's state: signed in or not, and as whom."));
  // Here the state is declared first, so the handle is also the lambda's first parameter. The
  // properties are taken as a raw JSON value rather than a record type, which lets each event
  // carry its own set of keys.
  t.add(sync("analytics_track", state<analytics::AnalyticsHandle>("handle"), text("name"), json_value("props"))
            .with([](shell::State<analytics::AnalyticsHandle> h, std::string name, json::Value props) {
              return analytics::commands::analytics_track(*h, name, props);
            })
            .about("Queues one usage event with its properties (sent only with consent and an endpoint).", R"({"name":"note_opened","props":{"source":"list"}})"));
  // The getter and the id reset take no arguments, so the functions are bound directly, without a
  // lambda to unpack a state handle.
  t.add(sync("get_analytics_enabled").with(&analytics::commands::get_analytics_enabled)
            .about("Whether usage analytics are switched on."));
  t.add(sync("reset_analytics_install_id").with(&analytics::commands::reset_analytics_install_id)
            .about("Gives this installation a new anonymous analytics id."));
  t.add(sync("set_analytics_enabled", state<analytics::AnalyticsHandle>("handle"), boolean("enabled"))
            .with([](shell::State<analytics::AnalyticsHandle> h, bool enabled) {
              return analytics::commands::set_analytics_enabled(*h, enabled);
            })
            .about("Switches usage analytics on or off, and keeps the choice.", R"({"enabled":false})"));
}

}  // namespace commands
