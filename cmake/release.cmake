# The release archive of the product: grant_system_access-<version>-win32.zip, made by CPack's
# ZIP generator from the 32-bit build (scripts/release), holding the executable, README.txt, the
# project's licence (MIT: LICENSE, as LICENSE.txt), the notices of the components linked into the
# executable and the change log, all text with Windows line ends; beside it the executable's debug
# information, grant_system_access-<version>-win32-symbols.zip; a SHA-256 checksum file for each
# (and the bill of materials that scripts/release writes). <version> is the build's
# (cmake/version.cmake). The same commit gives the same bytes in any folder, at any time, for any
# user: the link writes no time stamp (top CMakeLists.txt), no build folder reaches the objects or
# their debug information (project_options.cmake), and the archives' entries are in a fixed order
# with the last commit's time and one owner.
#
# The notices come from GNU ld's link map, which names the archive of every member it took; LLVM's
# linker names only the member. So the clang build, a check that is never released or handed on,
# makes neither.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(release_system win32)
else()
    set(release_system win64)
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# What the static link put into the executable, and the notices that must go with it: the
# copyright files of the Debian packages that supplied each part (cmake/third_party.py).
set(link_map "${CMAKE_BINARY_DIR}/grant_system_access.map")
target_link_options(grant_system_access PRIVATE "LINKER:-Map=${link_map}")
set(notices "${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt")
add_custom_command(OUTPUT "${notices}"
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/third_party.py" notices
            --map "${link_map}" --product grant_system_access --version "${PRODUCT_VERSION}"
            --system "${release_system}" --output "${notices}"
            --ours "${PROJECT_SOURCE_DIR}" --ours "${CMAKE_BINARY_DIR}"
    DEPENDS grant_system_access "${PROJECT_SOURCE_DIR}/cmake/third_party.py" "${PRODUCT_VERSION_FILE}"
    COMMENT "Notices of the components linked into grant_system_access.exe"
    VERBATIM)
add_custom_target(third_party_notices ALL DEPENDS "${notices}")

# An installed tool carries them too, with the project's licence and the change log (the library's
# own component, UtilsLib, carries its licence: utilslib/CMakeLists.txt).
foreach(component IN ITEMS product)
    install(FILES "${notices}" "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
            DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT ${component})
endforeach()

# The release's own copies, in release/: the executable and its debug information, copied afresh
# each time release_files is built (scripts/release signs the executable there when it is given a
# key, so that the build's file stays as the build made it and an unsigned release never packs the
# signature of an earlier one); and the text files, with Windows line ends for whatever editor
# opens them (the licence under a name that Windows opens). README.txt takes its recipes from the
# README's marked blocks (cmake/release_text.py). release_files is everything the archives hold,
# and all that scripts/release builds.
set(release_dir "${CMAKE_BINARY_DIR}/release")
file(MAKE_DIRECTORY "${release_dir}")
set(release_exe "${release_dir}/grant_system_access.exe")
set(release_symbols "${release_dir}/grant_system_access.exe.debug")
set(release_text "${PROJECT_SOURCE_DIR}/cmake/release_text.py")
set(release_texts "${release_dir}/README.txt" "${release_dir}/LICENSE.txt" "${release_dir}/THIRD-PARTY-NOTICES.txt"
                  "${release_dir}/CHANGELOG.md")
add_custom_command(OUTPUT "${release_dir}/README.txt"
    COMMAND Python3::Interpreter "${release_text}" readme --readme "${PROJECT_SOURCE_DIR}/README.md"
            --template "${PROJECT_SOURCE_DIR}/tool/README.txt.in" --version "${PRODUCT_VERSION}"
            --output "${release_dir}/README.txt"
    DEPENDS "${release_text}" "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/tool/README.txt.in"
            "${PRODUCT_VERSION_FILE}"
    COMMENT "README.txt, with the README's recipes"
    VERBATIM)
add_custom_command(OUTPUT "${release_dir}/LICENSE.txt" "${release_dir}/THIRD-PARTY-NOTICES.txt" "${release_dir}/CHANGELOG.md"
    COMMAND Python3::Interpreter "${release_text}" crlf
            "${PROJECT_SOURCE_DIR}/LICENSE" "${release_dir}/LICENSE.txt"
            "${notices}" "${release_dir}/THIRD-PARTY-NOTICES.txt"
            "${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${release_dir}/CHANGELOG.md"
    DEPENDS "${release_text}" "${PROJECT_SOURCE_DIR}/LICENSE" "${notices}" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
    COMMENT "The licence, the notices and the change log with Windows line ends"
    VERBATIM)
add_custom_target(release_files
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:grant_system_access>" "${release_exe}"
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:grant_system_access>.debug" "${release_symbols}"
    DEPENDS ${release_texts}
    BYPRODUCTS "${release_exe}" "${release_symbols}"
    COMMENT "The release's copies of grant_system_access.exe and its debug information"
    VERBATIM)
add_dependencies(release_files grant_system_access third_party_notices)

# Components of their own, left out of a plain `cmake --install` (which puts the tool under bin/).
install(PROGRAMS "${release_exe}" DESTINATION . COMPONENT release EXCLUDE_FROM_ALL)
install(FILES ${release_texts} DESTINATION . COMPONENT release EXCLUDE_FROM_ALL)
install(FILES "${release_symbols}" DESTINATION . COMPONENT symbols EXCLUDE_FROM_ALL)

# CPack installs what it packs without building first: scripts/release has built release_files,
# and nothing else (the tests above all) needs building for the archive. A plain
# `cmake --install` never builds either.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME grant_system_access)
set(CPACK_PACKAGE_VENDOR Tavrin)
set(CPACK_PACKAGE_VERSION "${PRODUCT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "grant_system_access-${PRODUCT_VERSION}-${release_system}")
set(CPACK_PACKAGE_CHECKSUM SHA256)
# One archive per component: the release, and its symbols beside it.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL release symbols)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_ARCHIVE_RELEASE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")
set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-symbols")
# A component's files are packed sorted by name. Each entry's times are SOURCE_DATE_EPOCH, which
# cmake/release_cpack.cmake insists on; its owner is set to root afterwards, before the checksum
# is made (cmake/release_zip_owner.cmake).
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/release_cpack.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/release_zip_owner.cmake")
set(CPACK_RELEASE_PYTHON "${Python3_EXECUTABLE}")
set(CPACK_RELEASE_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
include(CPack)
