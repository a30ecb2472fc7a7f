# Run by cpack once it has packed the release, before it makes the checksum. CMake before 4.3
# writes the owner of each packed file (the user who packs) into its entry, as Info-ZIP's Unix
# owner field; the same files packed by two users would differ. Every entry gets root instead, as
# newer CMake does by default.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    execute_process(COMMAND "${CPACK_RELEASE_PYTHON}" "${CPACK_RELEASE_SOURCE_DIR}/cmake/zip_owner.py" "${package}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "could not set the owner of the entries of ${package}")
    endif()
endforeach()
