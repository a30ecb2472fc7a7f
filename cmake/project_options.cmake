# Compiler settings shared by every target of ours (not by GoogleTest, and not handed on to the
# programs that build on the installed library).
add_library(project_options INTERFACE)
target_compile_features(project_options INTERFACE cxx_std_17)
target_compile_definitions(project_options INTERFACE
    WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
target_compile_options(project_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wformat=2 -Wno-format-zero-length -Werror)
# An empty format is a record of its own ("<prefix>, "), not a mistake.
# A function that hands its own format on to LogV is printf-style itself and says so
# (UTILSLIB_PRINTF_FORMAT), so that its callers' arguments are checked too: clang's
# -Wformat-nonliteral (in -Wformat=2) says so on its own, GCC with this.
target_compile_options(project_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wsuggest-attribute=format>)
# The formats are C99's (utilslib/logging/printf_format.h). GCC's gnu_printf check, with
# -Wpedantic, refuses what ISO C lacks; clang's printf check on Windows also takes msvcrt's own
# forms (%I64d, %ws, %Z), which the runtime does not all print, unless told to refuse them.
target_compile_options(project_options INTERFACE $<$<CXX_COMPILER_ID:Clang>:-Wformat-non-iso>)
# Clang checks the lock annotations (utilslib/runtime/thread_annotations.h): a field read or
# written without the lock that guards it does not compile.
target_compile_options(project_options INTERFACE $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
target_include_directories(project_options INTERFACE "${PROJECT_SOURCE_DIR}")
# The folders the project is built in stay out of what it compiles (__FILE__, debug information):
# the same commit gives the same objects in any folder. The build folder is named last, so that
# it wins where it lies inside the sources.
target_compile_options(project_options INTERFACE
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
