# Read by cpack before each package it makes. A source package (the only
# kind that installs directories rather than the project) is refused with
# the way to the real one.
if(CPACK_INSTALLED_DIRECTORIES)
    message(FATAL_ERROR "quorvel has no CPack source package: the source release is "
                        "`cmake --build BUILD_DIR --target dist' (in a git clone)")
endif()

# The packages are a release's bytes only when every time in them is the
# commit's: an empty or malformed SOURCE_DATE_EPOCH (a recipe whose command
# for the time failed) stops the build rather than let this build's times in
# unseen; without the variable, a build for one's own use, it is said.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH is set but holds no time: "
                            "'$ENV{SOURCE_DATE_EPOCH}' (scripts/commit-time.sh prints the "
                            "commit's)")
    endif()
else()
    message(STATUS "SOURCE_DATE_EPOCH is not set: the ${CPACK_GENERATOR} package is dated by "
                   "this build, not by the commit, and is not the release's bytes")
endif()
