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
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    # Sanitized tests run several times faster with light optimisation.
    add_compile_options(-O1)
  endif()
endif()
if(WENDRIX_LINE_TABLES)
  add_compile_options(-g1)
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
