# Dispatch of a synchronous no-op in process, and invoke round trips through the loopback bridge
# beside nginx (the peer, started by the benchmark) and a minimal Boost.Beast server (for reference:
# what a bridge on Beast could reach).
if(TARGET app_ipc AND TARGET app_shell)
  pkg_check_modules(DISPATCH_BENCH_CURL REQUIRED IMPORTED_TARGET libcurl)
  find_package(Boost 1.74 REQUIRED)
  add_executable(dispatch_bench ${CMAKE_CURRENT_LIST_DIR}/dispatch_bench.cpp)
  target_link_libraries(dispatch_bench PRIVATE app_ipc app_shell benchmark::benchmark PkgConfig::DISPATCH_BENCH_CURL Boost::headers fmt::fmt)
endif()
