# Directories that the install creates are for every user of the machine,
# whatever the installer's umask. install() gives each file its own mode
# (the program 0755, the rest 0644), but a directory it makes gets mkdir's
# mode less the umask: a root install from a shell with umask 027, as sudo
# keeps it, made /usr/local/share/doc/quorvel 0750, closed to everyone else.
# So the install notes, before its first rule, which directories on the way
# to its destinations do not exist yet, and after its last rule gives those
# it created mode 0755. Directories that were there before keep their
# modes: they are the system's or the user's, not the install's.
#
# Included before the first install() of the project; the project calls
# quorvel_open_new_directories() after its last one.

set(quorvel_directory_permissions
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${quorvel_directory_permissions})

# Every directory an install() of the project writes into, relative to the
# prefix unless a packager made it absolute.
set(quorvel_install_destinations
    "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_MANDIR}/man1"
    "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" "${CMAKE_INSTALL_DOCDIR}")
set(quorvel_quoted_destinations "")
foreach(destination IN LISTS quorvel_install_destinations)
    string(APPEND quorvel_quoted_destinations " [==[${destination}]==]")
endforeach()

# The prefix and DESTDIR are the install's, not the configure's: read when
# the install runs (cmake --install --prefix, a package's staging tree).
install(CODE "
    set(quorvel_new_directories)
    foreach(destination IN ITEMS ${quorvel_quoted_destinations})
        if(NOT IS_ABSOLUTE \"\${destination}\")
            set(destination \"\${CMAKE_INSTALL_PREFIX}/\${destination}\")
        endif()
        set(directory \"\$ENV{DESTDIR}\${destination}\")
        while(NOT EXISTS \"\${directory}\")
            list(APPEND quorvel_new_directories \"\${directory}\")
            cmake_path(GET directory PARENT_PATH parent)
            if(parent STREQUAL \"\" OR parent STREQUAL directory)
                break()
            endif()
            set(directory \"\${parent}\")
        endwhile()
    endforeach()
    list(REMOVE_DUPLICATES quorvel_new_directories)")

function(quorvel_open_new_directories)
    install(CODE "
        foreach(directory IN LISTS quorvel_new_directories)
            if(IS_DIRECTORY \"\${directory}\")
                file(CHMOD \"\${directory}\" DIRECTORY_PERMISSIONS ${quorvel_directory_permissions})
            endif()
        endforeach()")
endfunction()
