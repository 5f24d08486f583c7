# rastik's word error rate beside the plain decoder's on real and synthetic speech, with CPU and memory.
if(TARGET rastik AND TARGET common::proc)
  add_executable(rastik_wer ${CMAKE_CURRENT_LIST_DIR}/rastik_wer.cpp)
  target_link_libraries(rastik_wer PRIVATE rastik_core rastik_test_support common::proc common::json fmt::fmt Threads::Threads)
  target_compile_definitions(rastik_wer PRIVATE RASTIK_BINARY="$<TARGET_FILE:rastik>" QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    RASTIK_NEURAL_MODEL="${PROJECT_BINARY_DIR}/Resources/models/moonshine-tiny-en"
    RASTIK_ORT_VENV="${PROJECT_BINARY_DIR}/bench/ort-venv")
  add_dependencies(rastik_wer rastik)
endif()
