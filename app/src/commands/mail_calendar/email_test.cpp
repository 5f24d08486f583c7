// Handing a note to the mail client: attachments, the note file and the composer, through the
// dispatcher with a recording composer; the xdg-email backend's two refusals.
#include "commands/mail_calendar/email.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <mutex>

#include "testing/commands/test_library.h"

namespace {

namespace fsys = std::filesystem;
using commands::testing::put;
using commands::testing::slurp;

// Stands in for the desktop's composer: it opens nothing, keeps a copy of each request in call
// order, and answers with the text in fail once that is set.
struct RecordingComposer : platform::MailComposer {
  // compose_email is registered as async, so compose may run on another thread than the test body;
  // the lock covers the push and the look at fail.
  std::mutex mu;
  std::vector<platform::ComposeRequest> seen;
  std::optional<std::string> fail;
  std::expected<void, std::string> compose(const platform::ComposeRequest& r) override {
    std::lock_guard g(mu);
    // Recorded before fail is looked at, so a refused request can still be inspected; the end of
    // the first test reads one as seen[1].
    seen.push_back(r);
    if (fail) return std::unexpected(*fail);
    return {};
  }
};

class Compose : public commands::testing::Library {
 protected:
  // Shared with the app, so the test can read what was recorded and set fail after handing it
  // over.
  std::shared_ptr<RecordingComposer> composer = std::make_shared<RecordingComposer>();
  fsys::path run;
  void SetUp() override {
    Library::SetUp();
    run = base / "run";
    fsys::create_directories(run);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    // Registered under the interface type, which is the type a command would ask for; the recorder
    // then takes the place of a real backend.
    the_app().handle().manage<platform::MailComposer>(composer);
  }
  // Runs even when a test stops early at an ASSERT, so the variables don't reach the next test in
  // this process.
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("QUORVANE_XDG_EMAIL");
    Library::TearDown();
  }
};

// Five paths go in and two survive: the audio file and the link. The missing file, the folder and
// the file outside the app's folders are dropped without an error, and the note makes the third
// attachment.
TEST_F(Compose, FiltersAttachmentsAndAddsTheNoteLast) {
  const fsys::path audio = root / "m1" / "audio.mp3";
  put(audio, "ID3");
  fsys::create_symlink(audio, home / "Tovrin" / "link.mp3");
  put(base / "outside.txt", "secret");
  fsys::create_directories(run / "quorvane-email-1-old");
  ::utimbuf old{1000, 1000};
  ::utime((run / "quorvane-email-1-old").c_str(), &old);
  fsys::create_directories(run / "quorvane-email-2-young");

  const std::string args = R"({"subject":"Notes","html":"<p>Hi &amp; bye</p>","attachmentPaths":[")" + audio.string() +
                           R"(",")" + (root / "missing.wav").string() + R"(",")" + root.string() + R"(",")" +
                           (home / "Tovrin" / "link.mp3").string() + R"(",")" + (base / "outside.txt").string() +
                           R"("],"noteHtml":""})";
  ASSERT_EQ(call("compose_email", args).json, "null");
  ASSERT_EQ(composer->seen.size(), 1u);
  // Refers into the vector, so it must not be used after the second compose below, whose push_back
  // may move the elements.
  const auto& r = composer->seen[0];
  EXPECT_EQ(r.subject, "Notes");
  // The plain body is made from the HTML: the tags go and &amp; becomes &.
  EXPECT_EQ(r.body_text, "Hi & bye");
  ASSERT_EQ(r.attachments.size(), 3u);
  EXPECT_EQ(r.attachments[0], audio.string());
  // The link keeps its own path and isn't replaced by its target, so the recipient sees the name
  // link.mp3.
  EXPECT_EQ(r.attachments[1], (home / "Tovrin" / "link.mp3").string());
  const fsys::path note = r.attachments[2];
  EXPECT_EQ(note.filename(), "note.html");
  EXPECT_EQ(slurp(note), "");
  EXPECT_EQ(note.parent_path().parent_path(), run);
  EXPECT_TRUE(note.parent_path().filename().string().starts_with("quorvane-email-"));
  struct stat st {};
  ASSERT_EQ(::stat(note.parent_path().c_str(), &st), 0);
  // The mask strips the file type bits from st_mode; 0700 lets only the owner list or enter the
  // note's folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Note folders of earlier composes go after a day; younger ones stay.
  EXPECT_FALSE(fsys::exists(run / "quorvane-email-1-old"));
  EXPECT_TRUE(fsys::exists(run / "quorvane-email-2-young"));

  // No note: only the body; the composer's refusal comes back as it is.
  composer->fail = "macOS Mail sharing service is unavailable (no default mail client configured?)";
  // Compared with the whole text, so a prefix added on the way through the dispatcher would fail
  // here.
  EXPECT_EQ(error_of("compose_email", R"({"subject":"s","html":"x","attachmentPaths":[]})"), *composer->fail);
  EXPECT_TRUE(composer->seen[1].attachments.empty());
}

TEST_F(Compose, XdgEmailBackend) {
  // The real backend, hiding the fixture's recorder of the same name; it is called directly and
  // not through the dispatcher.
  auto composer = platform::xdg_email_composer();
  ::setenv("QUORVANE_XDG_EMAIL", (base / "missing").c_str(), 1);
  EXPECT_EQ(commands::testing::error_text(composer->compose({"s", "h", "b", {}})), platform::kComposerUnavailable);
  // The fake program writes its arguments, joined by spaces, to a file named args beside itself,
  // and exits with XDG_FAKE_EXIT, or 0 when that is unset.
  put(base / "xdg-email", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\nexit ${XDG_FAKE_EXIT:-0}\n");
  // Without the execute bit the script could not be started, and the case would end like the
  // missing program above.
  fsys::permissions(base / "xdg-email", fsys::perms::owner_all);
  ::setenv("QUORVANE_XDG_EMAIL", (base / "xdg-email").c_str(), 1);
  ASSERT_TRUE(composer->compose({"Sub ject", "<p>h</p>", "body", {"/a b.mp3"}}));
  // The HTML part of the request doesn't appear: this backend passes on only the plain body.
  EXPECT_EQ(slurp(base / "args"), "--utf8 --subject Sub ject --body body --attach /a b.mp3\n");
  ::setenv("XDG_FAKE_EXIT", "3", 1);
  EXPECT_EQ(commands::testing::error_text(composer->compose({"s", "h", "b", {}})), platform::kComposerRefused);
  ::unsetenv("XDG_FAKE_EXIT");
}

// The link is followed: the reply is the target's 5 bytes, not the length of the link itself.
TEST_F(Compose, FileSize) {
  put(home / "Tovrin" / "a.bin", "12345");
  fsys::create_symlink(home / "Tovrin" / "a.bin", home / "Tovrin" / "l.bin");
  EXPECT_EQ(call("email_file_size", R"({"path":")" + (home / "Tovrin" / "l.bin").string() + R"("})").json, "5");
  // The library root passes the folder check but is a directory, so the refusal comes from the
  // file type.
  EXPECT_EQ(error_of("email_file_size", R"({"path":")" + root.string() + R"("})"), root.string() + " is not a regular file");
  const std::string missing = (home / "Tovrin" / "nope.bin").string();
  EXPECT_EQ(error_of("email_file_size", R"({"path":")" + missing + R"("})"), "failed to stat " + missing + ": No such file or directory");
  // Outside the app's folders nothing is looked at: a missing file and a present one read alike.
  EXPECT_EQ(error_of("email_file_size", R"({"path":"/nope/x"})"), "path outside the app's folders: /nope/x");
  EXPECT_EQ(error_of("email_file_size", R"({"path":"/etc/hostname"})"), "path outside the app's folders: /etc/hostname");
}

}  // namespace
