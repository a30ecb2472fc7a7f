# The same sources built by a second compiler: Debian's clang 14 for the x86_64 mingw-w64 target,
# with the C++ library of the mingw-w64 GCC (posix thread model), its headers and its libraries,
# so that the program differs from the GCC build in its compiler alone. This build is the check
# of the other two: it proves the lock annotations (-Wthread-safety) and runs the tests with the
# standard library's debug mode, so it is never the product.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_target x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${mingw_target})
set(CMAKE_CXX_COMPILER_TARGET ${mingw_target})
set(CMAKE_RC_COMPILER ${mingw_target}-windres)
set(CMAKE_AR ${mingw_target}-ar)
set(CMAKE_RANLIB ${mingw_target}-ranlib)

# The mingw-w64 headers and import libraries, and nothing of the build machine's own: without a
# sysroot clang puts /usr/include on the search path.
set(CMAKE_SYSROOT /usr/${mingw_target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Where the GCC build's libgcc and libstdc++ live (/usr/lib/gcc/x86_64-w64-mingw32/12-posix).
# Clang does not find that folder itself: it takes "12-posix" for no version at all.
execute_process(COMMAND ${mingw_target}-g++-posix -print-libgcc-file-name
                OUTPUT_VARIABLE gcc_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(gcc_lib_dir "${gcc_libgcc}" DIRECTORY)
set(gcc_cxx_include "${gcc_lib_dir}/include/c++")

# _GLIBCXX_DEBUG: the standard library's debug mode checks every iterator and index, so that a
# loop over a container that is freed or grown under it aborts instead of reading freed memory
# quietly. It changes the containers' layout, so it is set for every file of the program,
# GoogleTest included, and a program built on this build's library must set it too (this
# toolchain file does).
set(CMAKE_CXX_FLAGS_INIT
    "-stdlib++-isystem ${gcc_cxx_include} -stdlib++-isystem ${gcc_cxx_include}/${mingw_target} -stdlib++-isystem ${gcc_cxx_include}/backward -D_GLIBCXX_DEBUG")
# -pthread links winpthreads, which the posix thread model's libstdc++ is built on. LLVM's linker,
# because GNU ld warns about every type name that clang and GCC pad differently (hundreds of
# "duplicate section has different size", all harmless); without that noise a warning of the link
# is an error too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${gcc_lib_dir} -pthread -fuse-ld=lld-14 -Wl,--fatal-warnings")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT}")

# CTest starts every test program through Wine, inside the project's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
