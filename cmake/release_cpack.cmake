# Read by cpack when it packs the release. CPack's archive writer gives every entry the time in
# SOURCE_DATE_EPOCH, when it is set, in place of the file's own; scripts/release sets it to the
# last commit's time. Without it the archive would differ from build to build, so it is required.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set to a time in seconds: scripts/release sets it to the last commit's "
                        "time (git log -1 --format=%ct); set it so, and TZ=UTC, to pack the release by hand")
endif()
