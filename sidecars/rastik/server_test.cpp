/*
 * Drives the real server binary from the outside: startServer spawns it in a temporary folder, and
 * a test writes request lines to its input, reads the answers in order, closes the input and
 * checks the exit status. Result files and the log on standard error are then compared with what
 * was asked. Every server test must first read the "loading" line, and "ready" where the load
 * succeeds, or later reads would be off by one. parseRequest and decodeUtf8Lossy are called
 * directly, without a process.
 */
#include "server.h"

#include <regex>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "media/test_streams.h"
#include "recognizer.h"
#include "test_support.h"

namespace rastik {
namespace {

using namespace std::chrono_literals;
using testing::lines;
using testing::TempDir;

// A single wait may cover the whole model load or a full transcription, so the limit is generous.
constexpr auto kLineWait = std::chrono::milliseconds(180s);

// A line that is not a JSON object gives an empty list, so a comparison with the expected keys
// fails cleanly instead of reading a missing value.
std::vector<std::string> keysOf(const std::string& line) {
  std::vector<std::string> keys;
  auto value = json::parse(line);
  if (value && value->is_object())
    for (const auto& [k, v] : value->as_object()) keys.push_back(k);
  return keys;
}

// The child's working folder is the temporary one, so relative names in requests, such as
// "rms.wav" or "r1.json", are resolved there.
proc::Child startServer(const TempDir& dir, std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
  auto options = testing::rastikOptions(std::move(env));
  options.cwd = dir.path();
  args.insert(args.begin(), "--server");
  auto child = proc::Child::spawn(testing::rastikBinary(), args, options);
  // Throws because the fatal gtest assertions need a function that returns void. gtest reports the
  // exception as a failure of the running test.
  if (!child) throw std::runtime_error(child.error().text);
  return std::move(*child);
}

// A header may claim anything. A sample rate or channel count that no recording has is refused
// as the file's read error (in its one line, at once: a FIFO does not block the server), and a
// header that lies within the bounds is transcribed for the samples that are there.
TEST(RastikServer, HostileAudioIsRefusedOrReadForWhatIsThere) {
  TempDir dir;
  const auto hostile = media::test_streams::hostile_audio(dir.path());
  const auto readable = media::test_streams::lying_but_readable_audio(dir.path());
  proc::Child server = startServer(dir, {});
  EXPECT_EQ(server.read_line(kLineWait), R"({"status":"loading"})");
  EXPECT_EQ(server.read_line(kLineWait), R"({"status":"ready"})");
  std::string requests;
  // Ids run h0, h1 and so on, and each output file carries its request's id, which ties an answer
  // and a file back to one case.
  for (std::size_t k = 0; k < hostile.size(); ++k)
    requests += R"({"id":"h)" + std::to_string(k) + R"(","audio_path":")" + hostile[k].path.string() +
                R"(","output_json":"h)" + std::to_string(k) + R"(.json"})" "\n";
  for (std::size_t k = 0; k < readable.size(); ++k)
    requests += R"({"id":"r)" + std::to_string(k) + R"(","audio_path":")" + readable[k].path.string() +
                R"(","output_json":"r)" + std::to_string(k) + R"(.json"})" "\n";
  // All requests are written before any answer is read. The loops below therefore also check that
  // the refusals come first and in the order sent, and that a refused file does not stop the
  // server from handling the next one.
  ASSERT_TRUE(server.write(requests));
  for (std::size_t k = 0; k < hostile.size(); ++k) {
    auto line = server.read_line(kLineWait);
    ASSERT_TRUE(line) << hostile[k].what;
    // The entire line is compared, so the path, the refusal text and the key order must all match.
    EXPECT_EQ(*line, R"({"error":"cannot read audio file )" + hostile[k].path.string() + ": " + hostile[k].refusal +
                         R"(","id":"h)" + std::to_string(k) + R"(","ok":false})")
        << hostile[k].what;
    // A refused request must leave no result file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir / ("h" + std::to_string(k) + ".json")));
  }
  for (std::size_t k = 0; k < readable.size(); ++k) {
    auto line = server.read_line(kLineWait);
    ASSERT_TRUE(line) << readable[k].what;
    // Only success is checked here; the wording of these transcripts is left open.
    EXPECT_NE(line->find(R"("ok":true)"), std::string::npos) << readable[k].what << ": " << *line;
  }
  server.close_stdin();
  EXPECT_EQ(server.wait(), 0);
}

TEST(RastikParseRequest, WhatCountsAsARequest) {
  // The extra key "more" must be ignored rather than make the request unusable.
  auto full = parseRequest(R"({"id":"a","audio_path":"x.wav","output_json":"o.json","language":"de","more":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, "a");
  EXPECT_EQ(full->audio_path, "x.wav");
  EXPECT_EQ(full->output_json, "o.json");
  ASSERT_TRUE(full->language && full->language->is_string());

  // A numeric language still gives a request, and the number is still there in the parsed value.
  // It is handle, not parseRequest, that drops it.
  auto numericLanguage = parseRequest(R"({"id":"a","audio_path":"x","output_json":"o","language":5})");
  ASSERT_TRUE(numericLanguage);
  EXPECT_FALSE(numericLanguage->language->is_string());

  // In turn: no JSON, the array form, an id of the wrong type, a missing output_json, null for a
  // required key, a bare string, and text after a complete object.
  for (const char* bad : {"not json", R"(["a","x","o"])", R"({"id":7,"audio_path":"x","output_json":"o"})",
                          R"({"id":"a","audio_path":"x"})", R"({"id":"a","audio_path":null,"output_json":"o"})",
                          R"("just a string")", R"({"id":"a","audio_path":"x","output_json":"o"} trailing)"}) {
    EXPECT_FALSE(parseRequest(bad)) << bad;
  }
}

TEST(RastikDecodeUtf8Lossy, InvalidBytesBecomeReplacementCharacters) {
  // A valid two-byte character passes through unchanged.
  EXPECT_EQ(decodeUtf8Lossy("ok \xc3\xa9"), "ok \xc3\xa9");
  // The byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character that the end of the
  // text cuts off. The literal is split because the "b" would otherwise be read as a further hex
  // digit of the escape.
  EXPECT_EQ(decodeUtf8Lossy("a\xff" "b\xc3"), "a\uFFFD" "b\uFFFD");
}

TEST(RastikServer, AnswersRequestsInOrderAndSkipsBadLines) {
  const auto& speech = testing::speechSet().rms;
  TempDir dir;
  testing::writeSilenceWav(dir / "silence-1s.wav");
  std::filesystem::copy_file(speech.wav, dir / "rms.wav");
  proc::Child server = startServer(dir, {"--warmup-audio", (dir / "silence-1s.wav").string()});

  EXPECT_EQ(server.read_line(kLineWait), R"({"status":"loading"})");
  EXPECT_EQ(server.read_line(kLineWait), R"({"status":"ready"})");

  const std::string absolute = (dir / "rms.wav").string();
  std::string requests;
  // Eight lines go in: one blank, three malformed, and four that get an answer, namely "missing",
  // r1, r2 and r3. The first answer read below must therefore already belong to "missing", which
  // shows that the lines before it produced no output.
  requests += " \t  \n";
  requests += "not json\n";
  requests += R"({"id":7,"audio_path":"rms.wav","output_json":"x.json"})" "\n";
  requests += R"(["q","rms.wav","x.json"])" "\n";
  requests += R"({"id":"missing","audio_path":"nope.wav","output_json":"nope.json"})" "\n";
  // Blanks before the object, and blanks plus a carriage return after it, must all be trimmed away
  // before parsing.
  requests += "  \t" R"({"id":"r1","audio_path":"rms.wav","output_json":"r1.json","language":"de","extra":1})" "\t \r\n";
  // The same audio by its absolute path, with a language that counts as absent, so r1 and r2 can
  // be compared below.
  requests += R"({"id":"r2","audio_path":")" + absolute + R"(","output_json":"r2.json","language":5})" "\n";
  // The folder does not exist, so this request is transcribed in full and fails only when its
  // result is written.
  requests += R"({"id":"r3","audio_path":"rms.wav","output_json":"nowhere/r3.json"})" "\n";
  ASSERT_TRUE(server.write(requests));

  auto missing = server.read_line(kLineWait);
  ASSERT_TRUE(missing);
  EXPECT_EQ(keysOf(*missing), (std::vector<std::string>{"error", "id", "ok"}));
  EXPECT_TRUE(missing->find(R"("id":"missing","ok":false})") != std::string::npos) << *missing;

  for (const char* id : {"r1", "r2"}) {
    auto line = server.read_line(kLineWait);
    ASSERT_TRUE(line);
    EXPECT_EQ(keysOf(*line), (std::vector<std::string>{"asr_s", "id", "ok", "output_json", "rtfx"})) << *line;
    // The numbers vary from run to run, so only their form is matched; the rest of the line,
    // including the key order, is fixed.
    EXPECT_TRUE(std::regex_match(*line, std::regex(std::string(R"(\{"asr_s":[0-9.e-]+,"id":")") + id +
                                                   R"(","ok":true,"output_json":")" + id + R"(\.json","rtfx":[0-9.e+-]+\})")))
        << *line;
  }
  auto noFolder = server.read_line(kLineWait);
  ASSERT_TRUE(noFolder);
  // Only the beginning and the end are compared, since the reason between them is not fixed here.
  EXPECT_TRUE(noFolder->starts_with(R"({"error":"cannot write nowhere/r3.json: )")) << *noFolder;
  EXPECT_TRUE(noFolder->ends_with(R"(","id":"r3","ok":false})")) << *noFolder;

  server.close_stdin();
  EXPECT_EQ(server.wait(), 0);
  // The process has ended, so a further read must find nothing: no answer was sent beyond those
  // already read.
  EXPECT_FALSE(server.read_line(1s));

  const std::string first = testing::readFile(dir / "r1.json");
  const std::string second = testing::readFile(dir / "r2.json");
  auto r1 = json::parse(first);
  auto r2 = json::parse(second);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1->find("language_hint"), json::Value("de"));
  // With a language of 5 the key is left out of the result altogether, not written as null.
  EXPECT_EQ(r2->find("language_hint"), nullptr);
  // The models were loaded before the request came, so no load time is charged to it.
  EXPECT_EQ(r1->find("model_load_seconds")->number(), 0.0);
  // The request named the file as "rms.wav", but the result records its absolute path.
  EXPECT_EQ(*r1->find("audio_path"), json::Value(absolute));
  const double wer = testing::wordErrorRate(speech.text, r1->find("text")->as_string());
  std::fprintf(stderr, "server word error rate %.3f: %s\n", wer, r1->find("text")->as_string().c_str());
  // Fewer than one word error for every five reference words.
  EXPECT_LT(wer, 0.2);
  EXPECT_EQ(testing::segmentFaults(first, speech.seconds), "");
  // Every request starts from a fresh decoder state: the same audio gives the same transcript.
  EXPECT_EQ(*r1->find("segments"), *r2->find("segments"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nope.json"));
  // Only the refused lines named x.json, so its presence would mean that one of them was
  // processed.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.json"));

  const auto err = lines(server.drain_stderr());
  auto has = [&](const std::string& line) { return std::find(err.begin(), err.end(), line) != err.end(); };
  auto count = [&](std::string_view prefix) {
    return std::count_if(err.begin(), err.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.front(), "[rastik] server mode: loading models (v3, int8)...");
  EXPECT_TRUE(std::regex_match(err[1], std::regex(R"(\[rastik\] server: models loaded in \d+\.\d\ds)"))) << err[1];
  EXPECT_EQ(err[2], "[rastik] server: running warmup on silence-1s.wav...");
  EXPECT_TRUE(std::regex_match(err[3], std::regex(R"(\[rastik\] server: warmup done in \d+\.\d\ds)"))) << err[3];
  EXPECT_EQ(err[4], "[rastik] server mode: ready, entering request loop");
  EXPECT_TRUE(has("[rastik] server: malformed request: not json"));
  EXPECT_TRUE(has(R"([rastik] server: malformed request: {"id":7,"audio_path":"rms.wav","output_json":"x.json"})"));
  EXPECT_TRUE(has(R"([rastik] server: malformed request: ["q","rms.wav","x.json"])"));
  // The blank line is skipped without a log entry; otherwise this would be four.
  EXPECT_EQ(count("[rastik] server: malformed request: "), 3);
  EXPECT_TRUE(has("[rastik] server: processing id=r1 file=rms.wav"));
  EXPECT_TRUE(has("[rastik] server: processing id=r2 file=rms.wav"));
  EXPECT_TRUE(has("[rastik] server: processing id=missing file=nope.wav"));
  EXPECT_EQ(count("[rastik] server: ERROR id=missing error="), 1);
  EXPECT_EQ(count("[rastik] server: ERROR id=r3 error=cannot write nowhere/r3.json"), 1);
  // Three "done" lines although r3 fails: its transcription succeeds and is logged before the
  // write is tried. The request "missing" fails earlier and has none.
  EXPECT_EQ(std::count_if(err.begin(), err.end(),
                          [](const std::string& l) {
                            return std::regex_match(l, std::regex(R"(\[rastik\] server: done id=r[123] asr=\d+\.\d{3}s rtfx=\d+\.\d)"));
                          }),
            3);
  EXPECT_EQ(err.back(), "[rastik] server mode: stdin closed, exiting");
}

// Audio as recorders and other programs really hand it over: empty, too short to hold a word, long
// silence, speech clipped at full scale or riding on a DC offset, other sample rates, and stereo
// with one channel dead. Each gets an answer; silence gets an empty transcript, speech its words.
TEST(RastikServer, HardAudioGetsAnHonestTranscript) {
  const auto& speech = testing::speechSet().rms;
  TempDir dir;
  auto sox = [&](std::vector<std::string> args) {
    auto r = proc::run("sox", args, {.timeout = std::chrono::milliseconds(60s)});
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
  };
  const std::string src = speech.wav.string();
  const std::string silent = (dir / "silent.wav").string();
  // Silence of the same length as the speech. The stereo case merges the two files into one, with
  // this as its left channel.
  sox({"-n", "-r", "16000", "-c", "1", "-b", "16", silent, "trim", "0", std::to_string(speech.seconds)});
  struct Case {
    std::string name;
    std::vector<std::string> make;  // sox arguments, the output last
    double maxWer;                   // negative: silence, the transcript must be empty
    double seconds;
  };
  auto at = [&](const std::string& name) { return (dir / (name + ".wav")).string(); };
  // Each entry gives the sox arguments, the highest word error rate allowed and the expected
  // duration. Clipped speech may reach 0.35, about one error in three words; the other speech
  // cases may reach 0.2.
  const std::vector<Case> cases = {
      {"empty", {"-n", "-r", "16000", "-c", "1", "-b", "16", at("empty"), "trim", "0", "0"}, -1, 0.0},
      {"tenth", {"-n", "-r", "16000", "-c", "1", "-b", "16", at("tenth"), "trim", "0", "0.1"}, -1, 0.1},
      {"minute", {"-n", "-r", "16000", "-c", "1", "-b", "16", at("minute"), "trim", "0", "60"}, -1, 60.0},
      // Three times too loud: the peaks are cut flat at full scale.
      {"clipped", {"-V1", src, at("clipped"), "vol", "3"}, 0.35, speech.seconds},
      {"dc", {src, at("dc"), "dcshift", "0.3"}, 0.2, speech.seconds},
      {"8k", {src, "-r", "8000", at("8k")}, 0.2, speech.seconds},
      {"44k", {src, "-r", "44100", at("44k")}, 0.2, speech.seconds},
      // The left channel dead: a reader that kept only the first channel would hear nothing.
      {"stereo", {"-M", silent, src, at("stereo")}, 0.2, speech.seconds},
  };
  std::string requests;
  for (const Case& c : cases) {
    sox(c.make);
    requests += R"({"id":")" + c.name + R"(","audio_path":")" + at(c.name) + R"(","output_json":")" + c.name + R"(.json"})" "\n";
  }
  // Started only after all the audio files have been made, so every path in the requests exists by
  // the time it is read.
  proc::Child server = startServer(dir, {});
  EXPECT_EQ(server.read_line(kLineWait), R"({"status":"loading"})");
  EXPECT_EQ(server.read_line(kLineWait), R"({"status":"ready"})");
  ASSERT_TRUE(server.write(requests));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = server.read_line(kLineWait);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->find(R"("id":")" + c.name + R"(","ok":true)") != std::string::npos) << *line;
    const std::string file = testing::readFile(dir / (c.name + ".json"));
    auto result = json::parse(file);
    ASSERT_TRUE(result) << file;
    const std::string text = result->find("text")->as_string();
    // The allowance of 0.05 seconds leaves room for small changes in length from resampling. The
    // tenth of a second of silence must still come out between 0.05 and 0.15.
    EXPECT_NEAR(result->find("audio_duration_seconds")->number(), c.seconds, 0.05);
    if (c.maxWer < 0) {
      EXPECT_EQ(text, "");
      // Silence must give an empty list of segments, not a missing key.
      EXPECT_EQ(*result->find("segments"), json::parse("[]").value());
    } else {
      EXPECT_LE(testing::wordErrorRate(speech.text, text), c.maxWer) << text;
      EXPECT_EQ(testing::segmentFaults(file, c.seconds), "");
    }
  }
  server.close_stdin();
  EXPECT_EQ(server.wait(), 0);
}

TEST(RastikServer, WarmupIsOptionalAndAMissingFileIsSkipped) {
  TempDir dir;
  {
    proc::Child server = startServer(dir, {});
    EXPECT_EQ(server.read_line(kLineWait), R"({"status":"loading"})");
    EXPECT_EQ(server.read_line(kLineWait), R"({"status":"ready"})");
    server.close_stdin();
    EXPECT_EQ(server.wait(), 0);
    const auto err = lines(server.drain_stderr());
    // Four lines: loading, loaded, ready and closed. Without the option the warmup must leave no
    // trace in the log.
    ASSERT_EQ(err.size(), 4u);
    EXPECT_EQ(err[2], "[rastik] server mode: ready, entering request loop");
    EXPECT_EQ(err[3], "[rastik] server mode: stdin closed, exiting");
  }
  {
    // The options --audio and --language are given along with --server to show that they neither
    // stop the server nor add any output.
    proc::Child server = startServer(dir, {"--warmup-audio", "gone/silence.wav", "--audio", "x", "--language", "fr"});
    EXPECT_EQ(server.read_line(kLineWait), R"({"status":"loading"})");
    EXPECT_EQ(server.read_line(kLineWait), R"({"status":"ready"})");
    server.close_stdin();
    EXPECT_EQ(server.wait(), 0);
    const auto err = lines(server.drain_stderr());
    // One line more than in the run above: the notice that the warmup file was not found, between
    // "loaded" and "ready".
    ASSERT_EQ(err.size(), 5u);
    EXPECT_EQ(err[2], "[rastik] server: warmup audio not found: gone/silence.wav \u2014 skipping");
  }
}

TEST(RastikServer, ModelLoadFailureIsFatal) {
  TempDir dir;
  // A model whose acoustic definition is damaged; everything else links to the shipped files.
  const std::filesystem::path shipped(kDefaultModelDir);
  const auto damaged = dir / "damaged";
  std::filesystem::create_directories(damaged / "en-us");
  // The acoustic definition gets no link, because a regular file is written under its name next;
  // writing through a link would overwrite the shipped model.
  for (const auto& entry : std::filesystem::directory_iterator(shipped / "en-us"))
    if (entry.path().filename() != "mdef")
      std::filesystem::create_symlink(entry.path(), damaged / "en-us" / entry.path().filename());
  { std::FILE* f = std::fopen((damaged / "en-us" / "mdef").c_str(), "w"); std::fputs("garbage\n", f); std::fclose(f); }
  std::filesystem::create_symlink(shipped / "en-us.lm.bin", damaged / "en-us.lm.bin");
  std::filesystem::create_symlink(shipped / "cmudict-en-us.dict", damaged / "cmudict-en-us.dict");

  struct Case {
    std::filesystem::path model;
    std::string error;  // a prefix of the description
    // Cases that leave this out ask for pocketsphinx by name; only the last one asks for the
    // neural recognizer.
    std::string recognizer = "pocketsphinx";
  };
  const std::vector<Case> cases = {
      {dir / "no-model", "speech model not found: " + (dir / "no-model").string()},
      {damaged, "speech model could not be loaded from " + damaged.string() + ": "},
      // The neural recognizer asked for by name does not fall back.
      {dir / "no-model", "speech model file missing: ", "neural"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.string());
    // The recognizer and both model folders are set through the child's environment, so each case
    // needs its own process. The neural folder never exists here, which matters only to the last
    // case.
    proc::Child server = startServer(
        dir, {}, {{"QUORVANE_RASTIK_MODEL_DIR", c.model.string()}, {"QUORVANE_RASTIK_RECOGNIZER", c.recognizer},
                   {"QUORVANE_RASTIK_NEURAL_DIR", (dir / "no-model").string()}});
    EXPECT_EQ(server.read_line(kLineWait), R"({"status":"loading"})");
    auto fatal = server.read_line(kLineWait);
    ASSERT_TRUE(fatal);
    EXPECT_EQ(keysOf(*fatal), (std::vector<std::string>{"error", "status"})) << *fatal;
    EXPECT_TRUE(fatal->starts_with(R"({"error":")" + c.error)) << *fatal;
    EXPECT_TRUE(fatal->ends_with(R"(","status":"error"})")) << *fatal;
    // After the fatal line the output must end, with no "ready" following it.
    EXPECT_FALSE(server.read_line(kLineWait));
    EXPECT_EQ(server.wait(), 1);
    const auto err = lines(server.drain_stderr());
    // The loading line and one fatal line: the failure must be logged only once.
    ASSERT_EQ(err.size(), 2u);
    EXPECT_TRUE(err[1].starts_with("[rastik] FATAL: model load failed: " + c.error)) << err[1];
  }
}

}  // namespace
}  // namespace rastik
