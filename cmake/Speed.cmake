# Build speed: ccache and mold when present, and GCC's collector (precompiled headers measured
# slower here).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()
# GCC collects its garbage once its heap passes 128 MB; from 512 MB on it collects far less
# often. Measured on the sanitized build: a fifteenth less compile time, for about a sixth more
# memory per compile (the largest test units peak near 1.3 GB).
add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=524288>)
