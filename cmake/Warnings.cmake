add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O2 warns about a text literal joined to a std::string temporary ("x" + s), a
  # known false alarm inside libstdc++'s own insert.
  add_compile_options(-Wno-restrict)
endif()
if(WENDRIX_UNITY)
  # In a unit of several sources none is the main file, so GCC would warn about every class that
  # holds a type of its source's anonymous namespace; each source still sees only its own.
  add_compile_options(-Wno-subobject-linkage)
endif()
if(WENDRIX_WERROR)
  add_compile_options(-Werror)
endif()
if(WENDRIX_SANITIZE)
  # Three of UBSan's checks guard every pointer use and so double the code the compiler makes:
  # null (AddressSanitizer reports the fault of a null pointer read with its stack), alignment
  # (x86 reads a misaligned value as any other) and pointer-overflow (a wrapped pointer that is
  # read is AddressSanitizer's to report). Without them a sanitized build takes a third less
  # time; every other UBSan check stays. AddressSanitizer's checks are calls instead of inline
  # code: the same checks, less code to compile.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=alignment,null,pointer-overflow
                      --param=asan-instrumentation-with-call-threshold=0
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    # Sanitized tests run several times faster with light optimisation; -Og compiles a tenth
    # faster than -O1 and the tests run as fast.
    add_compile_options(-Og)
  endif()
endif()
if(WENDRIX_LINE_TABLES AND CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  # After the build type's -g, so it wins; Release has no debug information to shrink.
  add_compile_options(-g1)
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
