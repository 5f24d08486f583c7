# vemblo's two filterbank front ends on a minute of flite speech, each against a plain reference.
if(TARGET vemblo_bench_main)
  add_executable(vemblo_fbank ${CMAKE_CURRENT_LIST_DIR}/vemblo_fbank.cpp)
  target_link_libraries(vemblo_fbank PRIVATE vemblo_bench_main)
endif()
