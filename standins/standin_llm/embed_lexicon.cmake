# Writes the word lists into a C++ source as two raw strings (NAMES, WORDS: the files; OUT: the
# source). Without the files the lists are empty.
set(names "")
set(words "")
if(NAMES AND EXISTS "${NAMES}")
  file(READ "${NAMES}" names)
endif()
if(WORDS AND EXISTS "${WORDS}")
  file(READ "${WORDS}" words)
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from the word lists tools/install-deps lays out (tools/lexicon); do not edit.\n"
  "#include <string_view>\n"
  "namespace standin_llm::lexicon_data {\n"
  "extern const std::string_view kGivenNames;\n"
  "extern const std::string_view kCommonWords;\n"
  "const std::string_view kGivenNames = R\"QVLEX(${names})QVLEX\";\n"
  "const std::string_view kCommonWords = R\"QVLEX(${words})QVLEX\";\n"
  "}  // namespace standin_llm::lexicon_data\n")
file(RENAME "${OUT}.tmp" "${OUT}")
