# Fuzzing builds (clang only): every source is instrumented for libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; the fuzz targets add libFuzzer's own main.
if(WENDRIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "WENDRIX_FUZZ needs clang (see fuzz/run.sh)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
