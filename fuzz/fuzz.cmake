# What the fuzz projects share, included once their QUORVANE_FUZZ switch is on: the clang check,
# the language level, the packages every target links, the library sources they compile in, and
# the flags of a libFuzzer target.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (libFuzzer); set CMAKE_CXX_COMPILER=clang++-16")
endif()

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

set(root ${CMAKE_CURRENT_LIST_DIR}/..)

# fuzz_library_sources(<var> <folder under common/>...): the folders' sources without their tests.
function(fuzz_library_sources var)
  set(sources)
  foreach(folder IN LISTS ARGN)
    file(GLOB found ${root}/common/${folder}/*.cpp)
    list(FILTER found EXCLUDE REGEX "_test\\.cpp$")
    list(APPEND sources ${found})
  endforeach()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# fuzz_target(<name> <sources>...): a libFuzzer executable under ASan and UBSan.
function(fuzz_target name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${root} ${root}/app/src ${root}/common)
  # clang 16 has the conditionally trivial special members libstdc++'s <expected> needs but still
  # announces the older concepts level, which is what libstdc++ tests before offering std::expected.
  target_compile_options(${name} PRIVATE -Wno-macro-redefined -D__cpp_concepts=202002L)
  target_compile_options(${name} PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE fmt::fmt Threads::Threads)
endfunction()
