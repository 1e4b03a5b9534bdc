# Run by CPack for each package twice (cmake/Packaging.cmake): before it packs
# the staging tree it has installed into (CPACK_PRE_BUILD_SCRIPTS, where no
# package file is named yet), and after it has made the package in its
# staging directory, before copying it out (CPACK_POST_BUILD_SCRIPTS, with
# CPACK_PACKAGE_FILES). Whoever builds, under whatever umask, the packages
# come out the same:
# - before: every directory of the staging tree gets the install's directory
#   mode, which the install's mkdir loses to a umask such as 077;
# - after, the binary tarball is packed again in name order, its top
#   directory first (CPack writes no entry for it, so it would unpack with
#   the unpacker's umask), every entry owned by 0/0 and keeping its mode;
# - after, the .deb's outer ar members get mode 0644, as dpkg-deb writes
#   them (their contents already belong to root).

# Sets the mode field of every member of the ar archive DEB to 100644.
function(quorvel_fix_ar_modes deb)
    file(SIZE "${deb}" size)
    set(mode_file "${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode")
    file(WRITE "${mode_file}" "100644  ")
    # After the 8-byte magic, each member: a 60-byte header (its mode at
    # byte 40, 8 wide; its size at byte 48, 10 wide), then the data, padded
    # to an even length.
    set(offset 8)
    while(offset LESS size)
        file(READ "${deb}" header OFFSET ${offset} LIMIT 60)
        string(SUBSTRING "${header}" 58 2 magic)
        if(NOT magic STREQUAL "`\n")
            message(FATAL_ERROR "${deb}: no ar member header at byte ${offset}")
        endif()
        string(SUBSTRING "${header}" 48 10 member_size)
        string(STRIP "${member_size}" member_size)
        math(EXPR mode_offset "${offset} + 40")
        execute_process(COMMAND dd "of=${deb}" bs=1 seek=${mode_offset} conv=notrunc status=none
                        INPUT_FILE "${mode_file}" COMMAND_ERROR_IS_FATAL ANY)
        math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
    endwhile()
    file(REMOVE "${mode_file}")
endfunction()

# Packs the tarball TGZ again from its own entries, its top directory first,
# with fixed owners; the entries keep their names, modes and time stamps.
# The top directory takes the mode and the time stamp of the first directory
# in it, which the install made.
function(quorvel_repack_tarball tgz)
    set(work "${CPACK_TOPLEVEL_DIRECTORY}/repack")
    file(REMOVE_RECURSE "${work}")
    file(MAKE_DIRECTORY "${work}/tree")
    execute_process(COMMAND tar -xzf "${tgz}" --preserve-permissions -C "${work}/tree"
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND tar -tzf "${tgz}" OUTPUT_VARIABLE entries COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "\n$" "" entries "${entries}")
    string(REPLACE "\n" ";" entries "${entries}")
    list(SORT entries)
    list(GET entries 0 first)
    string(REGEX REPLACE "/.*" "/" top "${first}")
    list(REMOVE_ITEM entries "${top}")
    set(directories ${entries})
    list(FILTER directories INCLUDE REGEX "/$")
    list(GET directories 0 first_directory)
    foreach(tool chmod touch)
        execute_process(COMMAND ${tool} --reference=${first_directory} ${top}
                        WORKING_DIRECTORY "${work}/tree" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    list(PREPEND entries "${top}")
    list(JOIN entries "\n" entries)
    file(WRITE "${work}/entries" "${entries}\n")
    execute_process(
        COMMAND tar --create --format=ustar --no-recursion --owner=0 --group=0 --numeric-owner
                -C "${work}/tree" -T "${work}/entries" -f -
        COMMAND "${CPACK_QUORVEL_GZIP}" -9 -n
        OUTPUT_FILE "${tgz}" COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${work}")
endfunction()

if(NOT CPACK_PACKAGE_FILES)
    file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}"
         DIRECTORY_PERMISSIONS ${CPACK_QUORVEL_DIRECTORY_PERMISSIONS})
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "[.]deb$")
        quorvel_fix_ar_modes("${package}")
    elseif(package MATCHES "[.]tar[.]gz$")
        quorvel_repack_tarball("${package}")
    endif()
endforeach()
