# Installation under any prefix, and the Debian package and tarball that
# CPack builds from it: the program, its manual page and the README.

install(TARGETS quorvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian ships manual pages compressed; -n keeps the name and time stamp out
# of the archive, so that the same page always gives the same package.
find_program(QUORVEL_GZIP gzip)
set(quorvel_manpage ${PROJECT_SOURCE_DIR}/doc/quorvel.1)
if(QUORVEL_GZIP)
    set(quorvel_installed_manpage ${PROJECT_BINARY_DIR}/doc/quorvel.1.gz)
    add_custom_command(
        OUTPUT ${quorvel_installed_manpage}
        COMMAND ${CMAKE_COMMAND} -E copy ${quorvel_manpage} ${PROJECT_BINARY_DIR}/doc/quorvel.1
        COMMAND ${QUORVEL_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/doc/quorvel.1
        DEPENDS ${quorvel_manpage}
        COMMENT "Compressing the manual page"
        VERBATIM)
    add_custom_target(quorvel_manpage ALL DEPENDS ${quorvel_installed_manpage})
else()
    set(quorvel_installed_manpage ${quorvel_manpage})
endif()
install(FILES ${quorvel_installed_manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "quorvel maintainers")
set(CPACK_PACKAGE_CONTACT "quorvel maintainers <bug-quorvel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Solitaire cipher filter for text")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "quorvel encrypts or decrypts the letters of a file or of standard input\n"
    "with the Solitaire keystream cipher, a hand cipher whose whole state is a\n"
    "deck of 52 playing cards and two jokers, keyed by a phrase. It writes\n"
    "upper-case letters in blocks and lines. Solitaire has known weaknesses;\n"
    "this is no replacement for modern encryption.")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)

if(BUILD_TESTING)
    # Both install the build tree, which records what it installed in the
    # build directory; running them together could mix up that record.
    add_test(NAME install_into_prefix
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-install.sh ${PROJECT_BINARY_DIR}
                     ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_DOCDIR})
    add_test(NAME package_contents
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-package.sh --build ${PROJECT_BINARY_DIR})
    set_tests_properties(install_into_prefix package_contents PROPERTIES
                         RESOURCE_LOCK quorvel_install_tree SKIP_RETURN_CODE 77)
endif()
