# Installation under any prefix, and the Debian package and tarball that
# CPack builds from it: the program and its documents. The manual page and
# the bash completion install themselves from doc/ and completion/.

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# strip(1) keeps the compilers' version strings in .comment, which a
# stripped program has no use for (Debian's own tools drop it too).
if(CMAKE_OBJCOPY)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorvel\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()")
endif()

set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "quorvel authors")
set(CPACK_PACKAGE_CONTACT "quorvel maintainers <bug-quorvel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Solitaire cipher filter for text")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "quorvel encrypts or decrypts the letters of a file or of standard input\n"
    "with the Solitaire keystream cipher, a hand cipher whose whole state is a\n"
    "deck of 52 playing cards and two jokers, keyed by a phrase. It writes\n"
    "upper-case letters in blocks and lines. Solitaire has known weaknesses;\n"
    "this is no replacement for modern encryption.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)

# The licence in Debian's machine-readable form (DEP-5), made from LICENSE:
# its copyright line gives the Copyright field, the permission and warranty
# paragraphs the licence text, one space in, blank lines written as ".".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE quorvel_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT quorvel_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n+(Permission [^\n].*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE: no copyright line followed by the permission notice")
endif()
set(quorvel_copyright_holders "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" quorvel_license_body "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " quorvel_license_body "${quorvel_license_body}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in copyright @ONLY)

# NEWS is the changelog of a native Debian package, compressed as Debian
# requires (-9, and -n for the same bytes on every build).
add_custom_command(
    OUTPUT changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/NEWS changelog
    COMMAND ${QUORVEL_GZIP} -9 -n -f changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/NEWS
    COMMENT "Compressing NEWS as the changelog"
    VERBATIM)
add_custom_target(quorvel_changelog ALL DEPENDS changelog.gz)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_BINARY_DIR}/copyright
              ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Directories as Debian wants them whatever the umask of the build.
set(quorvel_directory_permissions
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${quorvel_directory_permissions})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${quorvel_directory_permissions})

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
# The tarball holds a program for one architecture; its name says which.
set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# The source package: what is under version control, not the build trees,
# the repository or editors' files.
set(CPACK_SOURCE_GENERATOR TGZ)
# Written without backslashes: the patterns pass through CPack's generated
# configuration, which would need each one doubled.
set(CPACK_SOURCE_IGNORE_FILES
    "/[.]git/" "/[.]git$" "/build/" "/_CPack_Packages/" "/CMakeFiles/" "/CMakeCache[.]txt$"
    "~$" "/#[^/]*#$" "/[.]#" "[.]sw[op]$" "/[.]vscode/" "/[.]idea/" "/[.]cache/")
file(RELATIVE_PATH quorvel_binary_in_source ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
if(NOT quorvel_binary_in_source MATCHES "^[.][.]/" AND NOT quorvel_binary_in_source STREQUAL "")
    string(REGEX REPLACE "([.+*?()$|])" "[\\1]" quorvel_binary_pattern "${PROJECT_BINARY_DIR}/")
    list(APPEND CPACK_SOURCE_IGNORE_FILES "^${quorvel_binary_pattern}")
endif()

include(CPack)

if(BUILD_TESTING)
    # Both install the build tree, which records what it installed in the
    # build directory; running them together could mix up that record.
    add_test(NAME install_into_prefix
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-install.sh ${PROJECT_BINARY_DIR}
                     ${PROJECT_VERSION} ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DATADIR}
                     ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_DOCDIR})
    add_test(NAME package_contents
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-package.sh --build ${PROJECT_BINARY_DIR}
                     ${PROJECT_VERSION})
    set_tests_properties(install_into_prefix package_contents PROPERTIES
                         RESOURCE_LOCK quorvel_install_tree SKIP_RETURN_CODE 77)
endif()
