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
# A time is decimal digits that a 64-bit time_t holds, as for
# scripts/commit-time.sh: past 2^63 - 1 CPack would date by the clock.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(REGEX REPLACE "^0+([0-9])" "\\1" quorvel_epoch "$ENV{SOURCE_DATE_EPOCH}")
    string(LENGTH "${quorvel_epoch}" quorvel_epoch_digits)
    if(NOT quorvel_epoch MATCHES "^[0-9]+$" OR quorvel_epoch_digits GREATER 19 OR
       (quorvel_epoch_digits EQUAL 19 AND quorvel_epoch STRGREATER "9223372036854775807"))
        message(FATAL_ERROR "SOURCE_DATE_EPOCH is set but holds no time: "
                            "'$ENV{SOURCE_DATE_EPOCH}' (scripts/commit-time.sh prints the "
                            "commit's)")
    endif()
else()
    message(STATUS "SOURCE_DATE_EPOCH is not set: the ${CPACK_GENERATOR} package is dated by "
                   "this build, not by the commit, and is not the release's bytes")
endif()
