/*
 * Makes speech audio with flite and sox, or writes WAV bytes directly, and measures recognizer
 * output against the known text and its time order. speechSet sends its sentences through speak
 * into one temporary folder and keeps only their paths, so that folder has to outlive the set.
 * wordErrorRate splits both texts with words before comparing them. speak hands a tool's failure
 * back as text, while TempDir and speechSet throw.
 */
#include "test_support.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rastik::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rastik-test-XXXXXX").string();
  // mkdtemp overwrites the X's inside pattern's own buffer, so the folder's real name can be read
  // from pattern only after this call.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::expected<std::filesystem::path, std::string> speak(const std::filesystem::path& dir, const std::string& name,
                                                        const std::string& voice, const std::string& text, int rate) {
  // sox reads this file while writing the other, so the two names must differ. A second call with
  // the same dir and name replaces both.
  const auto raw = dir / (name + ".flite.wav");
  const auto out = dir / (name + ".wav");
  auto flite = proc::run("flite", {"-voice", voice, "-t", text, "-o", raw.string()},
                         {.timeout = std::chrono::seconds(60)});
  if (!flite || !flite->ok()) return std::unexpected("flite failed: " + (flite ? flite->err : flite.error().text));
  auto sox = proc::run("sox", {raw.string(), "-r", std::to_string(rate), "-c", "1", "-b", "16", out.string()},
                       {.timeout = std::chrono::seconds(60)});
  if (!sox || !sox->ok()) return std::unexpected("sox failed: " + (sox ? sox->err : sox.error().text));
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    std::string clean;
    // Dropped characters don't split a word: "well-known," becomes wellknown, and "don't" keeps
    // its apostrophe. Digits stay digits.
    for (char c : word)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') clean += static_cast<char>(std::tolower(c));
    if (!clean.empty()) out.push_back(clean);
  }
  return out;
}

double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
  const auto ref = words(reference);
  const auto hyp = words(hypothesis);
  // A single row of the edit-distance table: after pass i, row[j] is the cost of turning the first
  // i reference words into the first j hypothesis words.
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    // Keeps the previous pass's row[j - 1], which the inner loop has already overwritten by the
    // time it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      const std::size_t above = row[j];
      // The three choices are a missed reference word, an extra hypothesis word, and a match or
      // substitution. "a b c" against "a x c d" costs 2, a rate of 2/3.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // The rate can pass 1: one reference word against three different ones gives 3. An empty
  // reference is handled apart to avoid dividing by zero.
  return ref.empty() ? (hyp.empty() ? 0.0 : 1.0) : static_cast<double>(row[hyp.size()]) / ref.size();
}

bool writeWav(const std::filesystem::path& path, const std::int16_t* samples, std::size_t count) {
  std::string wav;
  // Low byte first, as WAV requires: 16000 (0x3e80) goes out as 80 3e 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](std::uint16_t v) {
    wav.push_back(static_cast<char>(v & 0xff));
    wav.push_back(static_cast<char>(v >> 8));
  };
  const auto bytes = static_cast<std::uint32_t>(count * 2);
  wav += "RIFF";
  // The RIFF size leaves out its own first eight bytes, so the 44-byte header counts as 36.
  u32(36 + bytes);
  wav += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  // Bytes per second: 16000 samples of 2 bytes. It must change together with the rate and sample
  // size around it.
  u32(32000);
  u16(2);
  u16(16);
  wav += "data";
  u32(bytes);
  for (std::size_t k = 0; k < count; ++k) u16(static_cast<std::uint16_t>(samples[k]));
  std::ofstream out(path, std::ios::binary);
  out << wav;
  // Flushing first brings out a failure on bytes still buffered; a file that never opened also
  // gives false.
  return static_cast<bool>(out.flush());
}

void writeSilenceWav(const std::filesystem::path& path) {
  const std::vector<std::int16_t> silence(16000, 0);
  writeWav(path, silence.data(), silence.size());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a\n\nb" gives a, an empty line and b; empty text gives no lines.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  // A file that can't be opened reads as an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path rastikBinary() { return RASTIK_BINARY; }

proc::Options rastikOptions(std::vector<std::pair<std::string, std::string>> env) {
  proc::Options options;
  options.env = std::move(env);
  options.timeout = std::chrono::seconds(240);
  return options;
}

}  // namespace rastik::testing

#include "json/reader.h"
#include "json/writer.h"

namespace rastik::testing {

const SpeechSet& speechSet() {
  static TempDir dir;  // removed when the test program ends
  static const SpeechSet set = [] {
    SpeechSet s;
    s.slt.text = "The quick brown fox jumps over the lazy dog. We will meet again next week to review the budget.";
    s.rms.text = "Please send me the report before the end of the day.";
    auto slt = speak(dir.path(), "slt", "slt", s.slt.text);
    auto rms = speak(dir.path(), "rms", "rms", s.rms.text);
    if (!slt || !rms) throw std::runtime_error(slt ? rms.error() : slt.error());
    s.slt.wav = *slt;
    s.rms.wav = *rms;
    // Takes off the 44-byte header, then divides by 32000 bytes per second: 96044 bytes is 3
    // seconds.
    s.slt.seconds = static_cast<double>(std::filesystem::file_size(*slt) - 44) / 32000.0;
    s.rms.seconds = static_cast<double>(std::filesystem::file_size(*rms) - 44) / 32000.0;
    return s;
  }();
  return set;
}

std::string segmentFaults(const std::string& resultJson, double audioSeconds) {
  auto parsed = json::parse(resultJson);
  if (!parsed || !parsed->is_object()) return "result is not a JSON object";
  const json::Value* segments = parsed->find("segments");
  if (!segments || !segments->is_array()) return "no segments array";
  const double limitMs = audioSeconds * 1000.0 + 1.0;
  double previousEnd = 0;
  for (const json::Value& segment : segments->as_array()) {
    const double start = segment.find("start_ms")->number();
    const double end = segment.find("end_ms")->number();
    // Touching segments and zero-length ones pass; only overlap, reversal or running over the
    // limit fails.
    if (start > end || start < previousEnd || end > limitMs) return "segment out of order: " + json::write(segment);
    previousEnd = end;
    std::string joined;
    // Starts afresh in each segment, so its first word may begin exactly at the segment's start.
    double wordEnd = start;
    for (const json::Value& word : segment.find("words")->as_array()) {
      const double ws = word.find("start_ms")->number();
      const double we = word.find("end_ms")->number();
      const double confidence = word.find("confidence")->number();
      if (ws > we || ws < wordEnd || ws < start || we > end) return "word out of order: " + json::write(word);
      if (confidence < 0 || confidence > 1) return "confidence out of range: " + json::write(word);
      wordEnd = we;
      if (!joined.empty()) joined += ' ';
      joined += word.find("text")->as_string();
    }
    // Words are joined by single spaces, so a segment without words must have empty text.
    if (joined != segment.find("text")->as_string()) return "segment text is not its words: " + json::write(segment);
  }
  return {};
}

}  // namespace rastik::testing
