# The release archive of the product: grant_system_access-<version>-win32.zip, made by CPack's
# ZIP generator from the 32-bit build (scripts/release), holding the executable and README.txt
# side by side, with a SHA-256 checksum file beside it.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(release_system win32)
else()
    set(release_system win64)
endif()

# Its own component, left out of a plain `cmake --install` (which puts the tool under bin/).
install(TARGETS grant_system_access RUNTIME DESTINATION . COMPONENT release EXCLUDE_FROM_ALL)
# README.txt with Windows line ends, for whatever editor opens it.
configure_file("${PROJECT_SOURCE_DIR}/tool/README.txt.in" "${CMAKE_BINARY_DIR}/README.txt" @ONLY NEWLINE_STYLE CRLF)
install(FILES "${CMAKE_BINARY_DIR}/README.txt" DESTINATION . COMPONENT release EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME grant_system_access)
set(CPACK_PACKAGE_VENDOR Tavrin)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "grant_system_access-${PROJECT_VERSION}-${release_system}")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL release)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
