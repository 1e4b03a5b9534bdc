# Read by cpack before each package it makes. A source package (the only
# kind that installs directories rather than the project) is refused with
# the way to the real one.
if(CPACK_INSTALLED_DIRECTORIES)
    message(FATAL_ERROR "quorvel has no CPack source package: the source release is "
                        "`cmake --build BUILD_DIR --target dist' (in a git clone)")
endif()
