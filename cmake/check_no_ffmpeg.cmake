# Fails when PROGRAM names one of FFmpeg's libraries as needed at start: the app loads FFmpeg at
# its first use (common/media/ffmpeg_lazy.cpp), and a function missing there links FFmpeg again.
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\[lib(avformat|avcodec|avutil|swresample)[^]]*\\]" found "${dynamic}")
if(found)
  message(FATAL_ERROR "${PROGRAM} needs ${found} at start: add the FFmpeg functions it calls to "
                      "common/media/ffmpeg_lazy.cpp (nm -D --undefined-only lists them)")
endif()
