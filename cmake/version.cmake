# The version of this build, which the executable's version resource, README.txt, the notices,
# the bill of materials and the release archive's name all carry (cmake/version.py):
#   PRODUCT_VERSION       1.1.0 for the release, whose section is the change log's newest;
#                         1.1.0-dev.N for a build on the way to it, N commits after the previous
#                         release was written into the change log
#   PRODUCT_BUILD_NUMBER  that N: the fourth field of the numeric file version (1.1.0.N)
# PROJECT_VERSION (project() in CMakeLists.txt) is the number of the release being prepared, and
# stays the UtilsLib package's version. A change log that does not fit it stops the configuration.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(VERSION_BUILD_NUMBER "" CACHE STRING
    "The commits since the previous release, where the sources are no git checkout (else counted by git)")
set(changelog "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
if(VERSION_BUILD_NUMBER STREQUAL "")
    set(counted_by --source "${PROJECT_SOURCE_DIR}")
else()
    set(counted_by --commits "${VERSION_BUILD_NUMBER}")
endif()
execute_process(
    COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/version.py" --changelog "${changelog}"
            --version "${PROJECT_VERSION}" ${counted_by}
    OUTPUT_VARIABLE version_lines ERROR_VARIABLE version_error RESULT_VARIABLE version_status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT version_status EQUAL 0)
    message(FATAL_ERROR "${version_error}")
endif()
string(REPLACE "\n" ";" version_lines "${version_lines}")
list(POP_FRONT version_lines product_version product_build_number)
set(PRODUCT_VERSION "${product_version}" CACHE INTERNAL "The version of this build")
set(PRODUCT_BUILD_NUMBER "${product_build_number}" CACHE INTERNAL "The fourth field of its file version")
message(STATUS "grant_system_access ${PRODUCT_VERSION} (file version ${PROJECT_VERSION}.${PRODUCT_BUILD_NUMBER})")
# A file that changes with the version alone, for what a build step writes it into to depend on.
set(PRODUCT_VERSION_FILE "${PROJECT_BINARY_DIR}/product_version.txt")
file(CONFIGURE OUTPUT "${PRODUCT_VERSION_FILE}" CONTENT "${PRODUCT_VERSION}\n${PRODUCT_BUILD_NUMBER}\n")

# A new commit, or a change of the change log, configures again, so that the version follows.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${changelog}" "${PROJECT_SOURCE_DIR}/cmake/version.py" ${version_lines})
