// Mail over real TLS to a loopback SMTP server (a test CA made at test time), checked with
// Python's email parser; the password in the keychain.
#include "commands/mail_calendar/email_smtp.h"

#include <gtest/gtest.h>

#include <csignal>
#include <expected>
#include <thread>

#include "testing/commands/test_library.h"
#include "json/reader.h"
#include "net/test_ca.h"
#include "platform/keychain.h"
#include "testing/platform/test_keyring.h"
#include "proc/proc.h"
#include "text/text.h"

namespace {

namespace fsys = std::filesystem;
namespace smtp = commands::email_smtp;
using namespace std::string_literals;
using commands::testing::put;
using commands::testing::slurp;

// ctest says where the sources are; a run by hand from the build folder finds them beside it.
const fsys::path kTestData = [] {
  // Three parent_path() calls lead from this file through mail_calendar and commands to src, the
  // same app/src folder that the environment variable's branch names.
  const char* src = std::getenv("QUORVANE_SOURCE_DIR");
  return (src ? fsys::path(src) / "app/src" : fsys::absolute(fsys::path(__FILE__)).parent_path().parent_path().parent_path()) /
         "testing/commands/testdata";
}();

// A CA and a server certificate for localhost and 127.0.0.1, made once per test process.
const net::testing::TestCa& ca() {
  const auto& c = net::testing::TestCa::shared();
  // The server certificate is asked for before the reference is handed out, so SetUp's look at
  // error() comes after that step.
  c.loopback();
  return c;
}

// Gives each test a spool folder, an in-memory keychain and a keychain service name of its own.
// Tests start the Python server with start_server, save settings for its port with configure, run
// commands through the inherited call helpers and read the delivered mail back with oracle.
class Mail : public commands::testing::Library {
 protected:
  // Optional because some tests need no server and others replace or drop it halfway; after
  // reset() connections to its port fail.
  std::optional<proc::Child> server;
  fsys::path spool;
  std::uint16_t port = 0;

  void SetUp() override {
    Library::SetUp();
    spool = base / "spool";
    fsys::create_directories(spool);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without
    // certificates.
    ASSERT_TRUE(ca().error().empty()) << ca().error();
    ::setenv("QUORVANE_CA_FILE", ca().ca_file().c_str(), 1);
    ::setenv("QUORVANE_KEYCHAIN", "memory", 1);
    ::setenv("QUORVANE_SMTP_TEST_SERVICE", ("quorvane-smtp-test-" + std::to_string(::getpid())).c_str(), 1);
  }
  void TearDown() override {
    server.reset();
    (void)platform::keychain::remove(smtp::keychain_service(), "bob");
    // These go only after the entry was removed: keychain_service() reads its variable at each
    // call, so unsetting it first would aim the removal at the default service.
    for (const char* v : {"QUORVANE_CA_FILE", "QUORVANE_KEYCHAIN", "QUORVANE_SMTP_TEST_SERVICE"}) ::unsetenv(v);
    Library::TearDown();
  }
  // The server's port once it listens, or none (with what it said) when it could not start.
  std::expected<std::uint16_t, std::string> try_start_server(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{(kTestData / "smtp_server.py").string(), "--cert", ca().loopback().cert.string(),
                                  "--key", ca().loopback().key.string(), "--out", spool.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = proc::Child::spawn("python3", args);
    if (!c) return std::unexpected(c.error().text);
    // The child is stored before its output is read, so that when it gives no line its stderr can
    // be drained and TearDown still ends it.
    server.emplace(std::move(*c));
    // The first line of output is taken as the port number; waiting for it also keeps the test
    // from connecting too early.
    auto line = server->read_line(std::chrono::seconds(20));
    if (!line) return std::unexpected(server->drain_stderr());
    return static_cast<std::uint16_t>(std::stoi(*line));
  }
  // Returns nothing because ASSERT_TRUE needs a void function; the port goes into the member
  // instead.
  void start_server(std::vector<std::string> extra = {}) {
    auto started = try_start_server(std::move(extra));
    ASSERT_TRUE(started) << started.error();
    port = *started;
  }
  types::EmailSmtpConfig settings(std::uint16_t p, std::string host = "localhost") {
    // The spaces around the sender's address are there when it is saved; build_message trims them,
    // and the envelope is expected without them.
    return {host, p, "bob", " bob@example.com ", std::string("Bob Example")};
  }
  // The settings are saved first, since the password command refuses to run without them. An empty
  // password skips that command, and the text is pasted into JSON as it is, so it must not hold
  // quotes or backslashes.
  void configure(const types::EmailSmtpConfig& s, const std::string& password = "hunter2") {
    types::UserConfig config = storage::user_config::load();
    config.email_smtp = s;
    ASSERT_TRUE(storage::user_config::save(config));
    if (!password.empty()) {
      ASSERT_EQ(call("email_smtp_set_password", R"({"password":")" + password + R"("})").json, "null");
    }
  }
  // Messages are numbered from 1 in the spool. A failed run is recorded but does not stop the
  // test; the caller then gets a default value.
  json::Value oracle(int n) {
    auto r = proc::run("python3", {(kTestData / "mail_oracle.py").string(), (spool / ("msg-" + std::to_string(n) + ".eml")).string()});
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
    auto v = json::parse(r ? r->out : "null");
    return v ? *v : json::Value();
  }
};

TEST(MailText, HtmlToText) {
  // The last case shows the steps together: the closing tag and the line end after it each give a
  // break, the line holding just "\r" becomes empty, and the result keeps one blank line between
  // "item" and "next". "&#169;" stays because only a fixed set of entities is decoded.
  const std::pair<std::string, std::string> cases[] = {
      {"one<BR/>two", "one\ntwo"},
      {"<p>one</P><p>two</p>", "one\ntwo"},
      {"a &amp;lt; b", "a < b"},
      {"a&amp;nbsp;b", "a&nbsp;b"},
      {"x &#169; y", "x &#169; y"},
      {"<p>one</p>\n\n\n\n<p>two</p>", "one\n\ntwo"},
      {"<div><span class=\"x\"\n>only tags</span></div>", "only tags"},
      {"<b></b><i></i>", ""},
      {"  <li>  item  </li>\r\n<li>next</li>", "item\n\nnext"},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(smtp::html_to_text(html), want) << html;
}

TEST(MailText, QuotedForm) {
  // The s suffix keeps the NUL, which a plain literal would treat as its end. The composed accent
  // stays readable, while the zero-width space and the combining accent are escaped so they can be
  // seen.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"}, {"a\"b\\c", R"("a\"b\\c")"}, {"l\nr\r\t\0"s, R"("l\nr\r\t\0")"},
      {"caf\xC3\xA9 it's", "\"caf\xC3\xA9 it's\""}, {"\xE2\x80\x8B", R"("\u{200b}")"}, {"e\xCC\x81", R"("e\u{301}")"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(text::quote_debug(in), want);  // the form the address errors use
}

TEST(MailText, MessageRefusals) {
  const types::EmailSmtpConfig s{"h", 587, "u", " bob@example.com ", std::nullopt};
  // Gives "ok" or the error text, so that accepted and refused input can be compared in the same
  // way.
  auto err = [&](const types::EmailSmtpConfig& c, std::vector<std::string> to, std::string subject = "s") {
    auto r = smtp::build_message(c, to, {}, subject, "<p>x</p>", std::nullopt);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(err(s, {}), "send_email_html requires at least one recipient in `to`");
  EXPECT_EQ(err({"h", 587, "u", " not an address ", std::nullopt}, {"a@b.c"}), R"(invalid from_email in SMTP config: " not an address ")");
  // Outer spaces are trimmed from each entry, with or without a display name.
  EXPECT_EQ(err(s, {"  Ann <ann@example.com>  ", " carl@example.com "}), "ok");
  EXPECT_EQ(err(s, {"a@b.c", ""}), R"(invalid email address: "")");
  // The entry would add a Bcc header if it were written out. The error shows the line break in
  // escaped form.
  EXPECT_EQ(err(s, {"a@b.c\r\nBcc: x@evil.test"}), R"(invalid email address: "a@b.c\r\nBcc: x@evil.test")");
  // Here the line break sits where trimming the name would remove it, so this holds only while
  // parse_mailbox checks before it trims.
  EXPECT_EQ(err(s, {"Eve\n <eve@example.com>"}), R"(invalid email address: "Eve\n <eve@example.com>")");
  // The address is far beyond the 254-byte limit. Only the first 24 characters are compared, which
  // is the fixed text and the opening quote.
  EXPECT_EQ(err(s, {std::string(10000, 'a') + "@b.c"}).substr(0, 24), "invalid email address: \"");
  EXPECT_EQ(err(s, {"a@b.c"}, "hi\r\nBcc: x@evil.test"), "failed to build email message: the subject holds a line break");
  EXPECT_EQ(err({"h", 587, "u", "bob@example.com", std::string("Bob\r\nBcc: x@evil.test")}, {"a@b.c"}),
            "failed to build email message: the sender's name holds a line break");
}

TEST_F(Mail, SendsOverStartTlsAndPythonReadsItBack) {
  start_server();
  // The password command trims the outer spaces, so the keychain is expected to hold "hunter2"
  // alone.
  configure(settings(port), "  hunter2  ");
  EXPECT_EQ(call("email_smtp_password_exists").json, "true");
  EXPECT_EQ(*platform::keychain::get(smtp::keychain_service(), "bob"), std::optional<std::string>("hunter2"));
  const std::string html = "<p>Caf\xC3\xA9 notes</p><p>line&nbsp;two</p>";
  auto r = call("send_email_html", R"({"to":["Ann Lee <ann@example.com>"],"cc":["carl@example.com"],)"
                                   R"("subject":"R\u00e9sum\u00e9 of today","html":")" + std::string("<p>Caf\u00e9 notes</p><p>line&nbsp;two</p>") +
                                       R"(","noteHtml":""})");
  ASSERT_TRUE(r.ok) << r.json;
  auto m = oracle(1);
  // The envelope has bare addresses, To before Cc, while the headers checked next keep the display
  // names.
  EXPECT_EQ(m.find("envelope")->as_string(), "bob@example.com\tann@example.com,carl@example.com");
  EXPECT_EQ(m.find("from")->as_string(), "Bob Example <bob@example.com>");
  EXPECT_EQ(m.find("to")->as_array()[0].as_string(), "Ann Lee <ann@example.com>");
  EXPECT_EQ(m.find("cc")->as_array()[0].as_string(), "carl@example.com");
  // The non-ASCII subject travels as an encoded word, and the parser gives back the original text.
  EXPECT_EQ(m.find("subject")->as_string(), "R\xC3\xA9sum\xC3\xA9 of today");
  EXPECT_TRUE(m.find("defects")->as_array().empty());
  const json::Value& body = *m.find("body");
  EXPECT_EQ(body.find("type")->as_string(), "multipart/mixed");
  const json::Value& alt = body.find("parts")->as_array()[0];
  EXPECT_EQ(alt.find("type")->as_string(), "multipart/alternative");
  // The plain part is derived from the HTML: the first paragraph end becomes a line break and
  // "&nbsp;" an ordinary space.
  EXPECT_EQ(alt.find("parts")->as_array()[0].find("body")->as_string(), "Caf\xC3\xA9 notes\nline two");
  EXPECT_EQ(alt.find("parts")->as_array()[1].find("body")->as_string(), html);
  const json::Value& note = body.find("parts")->as_array()[1];
  EXPECT_EQ(note.find("filename")->as_string(), "note.html");
  EXPECT_EQ(note.find("disposition")->as_string(), "attachment");
  // noteHtml was sent as an empty string, which still produces an attachment.
  EXPECT_EQ(note.find("body")->as_string(), "");
  // The password went only into the encrypted session: the login is on record, never in clear.
  EXPECT_EQ(slurp(spool / "commands.log").find("hunter2"), std::string::npos);

  // Without a note the message is the alternative alone.
  ASSERT_TRUE(call("send_email_html", R"({"to":["ann@example.com"],"cc":[],"subject":"s","html":"<b>x</b>"})").ok);
  EXPECT_EQ(oracle(2).find("body")->find("type")->as_string(), "multipart/alternative");
  EXPECT_EQ(call("email_smtp_test").json, "null");
  // And once as the front end sends it, over the loopback bridge.
  EXPECT_EQ(bridge_call("send_email_html", R"({"to":["ann@example.com"],"cc":[],"subject":"s","html":"x"})"),
            (std::pair<int, std::string>{200, "null"}));
  // The two direct sends above took numbers 1 and 2, so the one over the bridge is number 3.
  EXPECT_TRUE(fsys::exists(spool / "msg-3.eml"));
}

TEST_F(Mail, ServerAnswersBecomeOutcomeCodes) {
  struct Case {
    std::vector<std::string> server;
    std::string want;
  };
  // A 4xx reply is "unavailable" and a 5xx one "rejected", at whichever step it comes. A server
  // that offers no STARTTLS counts as a TLS failure, because the transport requires the upgrade.
  const Case cases[] = {
      {{"--greeting", "421"}, "smtp_unavailable"},
      {{"--auth", "535"}, "smtp_rejected"},
      {{"--mail", "550"}, "smtp_rejected"},
      {{"--rcpt", "451"}, "smtp_unavailable"},
      {{"--no-starttls"}, "smtp_tls"},
  };
  for (const auto& c : cases) {
    server.reset();
    start_server(c.server);
    // A new server may listen on another port, so the settings are saved again for each case.
    configure(settings(port));
    EXPECT_EQ(error_of("send_email_html", R"({"to":["a@b.c"],"cc":[],"subject":"s","html":"x"})"), c.want) << c.server[0];
  }
  // A certificate the trust store does not know is a TLS failure too.
  ::unsetenv("QUORVANE_CA_FILE");
  EXPECT_EQ(error_of("email_smtp_test"), "smtp_tls");
  // Nobody listening.
  server.reset();
  // With no reply, TLS error or timeout to go by, classify falls through to its last code.
  EXPECT_EQ(error_of("email_smtp_test"), "smtp_connect");
  // The host is trimmed to nothing, so build_transport refuses it before a connection is tried.
  configure(settings(port, "   "));
  EXPECT_EQ(error_of("email_smtp_test"), "SMTP host is empty");
}

TEST_F(Mail, ImplicitTlsOnPort465) {
  // Port 465 alone selects TLS from the first byte; binding it needs the privilege tests run with,
  // and the port free (another suite on this machine may hold it).
  auto started = try_start_server({"--implicit-tls", "--port", "465"});
  // A port line alone is not enough: the server must report 465 itself and still be running, or
  // the test is skipped.
  if (started && *started == 465 && !server->try_wait().has_value()) {
    configure(settings(465));
    EXPECT_EQ(call("email_smtp_test").json, "null");
    ASSERT_TRUE(call("send_email_html", R"({"to":["a@b.c"],"cc":[],"subject":"s","html":"x"})").ok);
    EXPECT_TRUE(fsys::exists(spool / "msg-1.eml"));
  } else {
    GTEST_SKIP() << "port 465 cannot be bound here";
  }
}

TEST_F(Mail, AStalledServerEndsInTimeout) {
  start_server({"--stall-after", "data"});
  // The request is built directly instead of through the command, so that the 20-second limit can
  // be cut to 1.5 seconds. The fields set below are the ones smtp_send_job would fill in.
  auto t = smtp::build_transport(settings(port), "pw");
  ASSERT_TRUE(t);
  t->timeout = std::chrono::milliseconds(1500);
  t->mail_from = "bob@example.com";
  t->recipients = {"a@b.c"};
  t->message = "Subject: x\r\n\r\nbody\r\n";
  EXPECT_EQ(smtp::classify(net::smtp(*t)), "smtp_timeout");
}

// The checks run in the order the commands make them, each step supplying what the one before
// lacked; no server is started.
TEST_F(Mail, SettingsAndPasswordChecks) {
  EXPECT_EQ(error_of("email_smtp_set_password", R"({"password":"   "})"), "SMTP password cannot be empty");
  EXPECT_EQ(error_of("email_smtp_set_password", R"({"password":"x"})"),
            "no SMTP config saved yet — set host/port/username/from address in Settings before saving a password");
  EXPECT_EQ(error_of("send_email_html", R"({"to":[],"cc":[],"subject":"s","html":"x"})"),
            "SMTP is not configured — add your mail server in Settings first");
  EXPECT_EQ(call("email_smtp_password_exists").json, "false");
  // The empty password argument keeps configure from calling the password command, which would
  // fail here on the blank username.
  configure({"h", 587, "  ", "a@b.c", std::nullopt}, "");
  EXPECT_EQ(error_of("email_smtp_set_password", R"({"password":"x"})"), "SMTP config is missing a username");
  EXPECT_EQ(call("email_smtp_password_exists").json, "false");
  configure(settings(25), "");
  // The missing password is reported before the empty recipient list.
  EXPECT_EQ(error_of("send_email_html", R"({"to":[],"cc":[],"subject":"s","html":"x"})"),
            "no SMTP password saved in Keychain for this account — save one in Settings first");
  // Written past the password command, whose trim would have removed the line ends; this way
  // keychain_get_password has to strip them.
  ASSERT_TRUE(platform::keychain::set(smtp::keychain_service(), "bob", "pw\n\n"));
  EXPECT_EQ(*smtp::keychain_get_password("bob"), "pw");
  // With a password in place the same call gets one check further, to the empty recipient list.
  EXPECT_EQ(error_of("send_email_html", R"({"to":[],"cc":[],"subject":"s","html":"x"})"),
            "send_email_html requires at least one recipient in `to`");
  ::setenv("QUORVANE_SMTP_TEST_SERVICE", "", 1);
  EXPECT_EQ(smtp::keychain_service(), "");
  ::unsetenv("QUORVANE_SMTP_TEST_SERVICE");
  EXPECT_EQ(smtp::keychain_service(), "quorvane-smtp");
}

// The real Secret Service: a private session bus with gnome-keyring, unlocked by the test.
TEST(MailKeychain, PasswordLivesInTheSecretService) {
  // The process id keeps test processes running side by side in separate folders.
  const fsys::path dir = fsys::temp_directory_path() / ("quorvane-keyring-" + std::to_string(::getpid()));
  platform::testing::Keyring keyring(dir);
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  const std::string address = keyring.address();

  // The Secret Service backend is taken directly, so QUORVANE_KEYCHAIN has no part in choosing it
  // here.
  auto& k = *platform::keychain::secret_service();
  // The outer value is a successful read and the inner one says there is no entry, so a missing
  // password is not an error.
  EXPECT_EQ(*k.get("quorvane-smtp-real", "bob"), std::nullopt);
  ASSERT_TRUE(k.set("quorvane-smtp-real", "bob", "first")) << k.set("quorvane-smtp-real", "bob", "first").error();
  ASSERT_TRUE(k.set("quorvane-smtp-real", "bob", "second"));  // replaced in place
  EXPECT_EQ(*k.get("quorvane-smtp-real", "bob"), std::optional<std::string>("second"));
  // The account is part of the key: another user under the same service has no entry.
  EXPECT_EQ(*k.get("quorvane-smtp-real", "alice"), std::nullopt);
  // What another tool sees under the same service and account.
  auto look = proc::run("secret-tool", {"lookup", "service", "quorvane-smtp-real", "account", "bob"},
                        proc::Options{.env = {{"DBUS_SESSION_BUS_ADDRESS", address}}, .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(look && look->ok());
  EXPECT_EQ(look->out, "second");
  // remove tells whether there was an entry to delete, so a second call succeeds with false.
  EXPECT_EQ(*k.remove("quorvane-smtp-real", "bob"), true);
  EXPECT_EQ(*k.remove("quorvane-smtp-real", "bob"), false);
}

}  // namespace
