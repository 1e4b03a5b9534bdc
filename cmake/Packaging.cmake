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
set(CPACK_PACKAGE_CONTACT "quorvel maintainers <${QUORVEL_BUG_ADDRESS}>")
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

# Modes as Debian wants them: the program 0755 and every other file 0644
# (install()'s own defaults, whatever the umask), directories 0755
# (cmake/InstallModes.cmake; in the packages' staging trees
# cmake/NormalizePackages.cmake sets them again, since CPack packs every
# directory of the tree, not only those the install made). Both packages
# take their modes from these.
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

# CPack's archives take the owner and the modes of whoever builds them and
# of the umask: the binary tarball would unpack as its builder's files, and
# the directories and the .deb's outer members would differ between umasks.
# This script, run before and after CPack packs each staging tree, gives
# both packages fixed owners and modes before CPack copies them out.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/NormalizePackages.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/NormalizePackages.cmake)
set(CPACK_QUORVEL_DIRECTORY_PERMISSIONS ${quorvel_directory_permissions})
set(CPACK_QUORVEL_GZIP ${QUORVEL_GZIP})

# CPack's source package would pack whatever lies in the source directory,
# other build trees included; the source release is the `dist' target, made
# from the commit by git.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProject.cmake)
set(CPACK_SOURCE_GENERATOR TGZ)

include(CPack)

# The source release, quorvel-VERSION.tar.gz in the build tree: the files of
# the commit checked out, by git archive. Building needs no git; this does.
add_custom_target(dist
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/dist.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
            ${PROJECT_VERSION}
    COMMENT "Making the source tarball quorvel-${PROJECT_VERSION}.tar.gz"
    VERBATIM)
# SHA256SUMS over the packages of this build tree and, from a git clone, the
# source tarball it makes first, for after `cpack' (the package workflow
# runs it last). From an unpacked source tarball there is no source tarball
# to make, and the checksums cover the packages.
add_custom_target(checksums
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/checksums.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
            ${PROJECT_VERSION} ${CPACK_SYSTEM_NAME}
    COMMENT "Writing SHA256SUMS"
    VERBATIM)

# The prefix, and where the install puts each part relative to it, for the
# scripts that check an installed tree (scripts/installed-tree.sh reads it).
file(CONFIGURE OUTPUT install-dirs.txt @ONLY CONTENT [[
prefix=@CMAKE_INSTALL_PREFIX@
bindir=@CMAKE_INSTALL_BINDIR@
datadir=@CMAKE_INSTALL_DATADIR@
mandir=@CMAKE_INSTALL_MANDIR@
docdir=@CMAKE_INSTALL_DOCDIR@
]])

if(BUILD_TESTING)
    # Each installs the build tree, which records what it installed in the
    # build directory; running them together could mix up that record.
    add_test(NAME install_into_prefix
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-install.sh ${PROJECT_BINARY_DIR}
                     ${PROJECT_VERSION})
    # A root install from a shell whose umask takes the others' bits away
    # (027, as sudo keeps it), staged the way a package build stages it.
    add_test(NAME install_under_umask_027
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-install.sh --umask 027
                     ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
    add_test(NAME package_contents
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-package.sh --build ${PROJECT_BINARY_DIR}
                     ${PROJECT_VERSION})
    set_tests_properties(install_into_prefix install_under_umask_027 package_contents PROPERTIES
                         RESOURCE_LOCK quorvel_install_tree SKIP_RETURN_CODE 77)
    # check-install.sh fed this build tree, and stand-ins whose install is
    # this tree's with one mode spoilt, or with one more directory whose mode
    # comes from the umask (scripts/tests/check-install-test.sh); each
    # installs this tree, as the tests above do.
    foreach(case IN ITEMS good closed_directory writable_file made_under_027 made_under_002
                          made_under_022)
        add_test(NAME check_install.${case}
                 COMMAND ${PROJECT_SOURCE_DIR}/scripts/tests/check-install-test.sh
                         ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${case})
        set_tests_properties(check_install.${case} PROPERTIES RESOURCE_LOCK quorvel_install_tree)
    endforeach()
    # check-package.sh fed the packages of this tree, made once by CPack
    # (check_package_packages, which installs this tree), as they are and with
    # one fault planted in one of them (scripts/tests/check-package-test.sh).
    add_test(NAME check_package_packages
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/tests/check-package-test.sh
                     ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} --packages)
    add_test(NAME check_package_packages_removed
             COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/check-package-packages)
    set_tests_properties(check_package_packages PROPERTIES
                         FIXTURES_SETUP quorvel_packages RESOURCE_LOCK quorvel_install_tree
                         SKIP_RETURN_CODE 77)
    set_tests_properties(check_package_packages_removed PROPERTIES
                         FIXTURES_CLEANUP quorvel_packages)
    foreach(case IN ITEMS good lintian_warning ar_member_mode deb_extra_file deb_wrong_name
                          deb_version_field changelog_version tgz_wrong_name tgz_owner tgz_mode
                          tgz_top_not_first tgz_outside_top tgz_program_broken tgz_page_broken)
        add_test(NAME check_package.${case}
                 COMMAND ${PROJECT_SOURCE_DIR}/scripts/tests/check-package-test.sh
                         ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${case})
        set_tests_properties(check_package.${case} PROPERTIES
                             FIXTURES_REQUIRED quorvel_packages SKIP_RETURN_CODE 77)
    endforeach()
    # dist.sh, checksums.sh and commit-time.sh on a scratch clone of their
    # own, inside another clone and outside any.
    add_test(NAME release_scripts
             COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-release-scripts.sh ${PROJECT_BINARY_DIR})
    set_tests_properties(release_scripts PROPERTIES
                         RESOURCE_LOCK quorvel_install_tree SKIP_RETURN_CODE 77)
    # commit-time.sh and CPack given a SOURCE_DATE_EPOCH each: the times
    # that must be taken, and what is no time and must be refused.
    foreach(epoch IN ITEMS zero leading_zeros largest past_2_63 far_past_2_63 letter_after blank
                           empty_file leading_space fraction negative two_lines exponent hex)
        add_test(NAME release_scripts.${epoch}
                 COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-release-scripts.sh ${PROJECT_BINARY_DIR}
                         ${epoch})
        set_tests_properties(release_scripts.${epoch} PROPERTIES RESOURCE_LOCK quorvel_install_tree)
    endforeach()

    # check-readme.sh fed a README of each case's own, all but `good' with
    # one fault it must fail on (scripts/tests/check-readme-test.sh). Root's
    # cases, the second list, run in throwaway views of the machine, beside
    # each other and beside anything else, and carry the label `root'.
    foreach(case IN ITEMS good unmarked_block failing_command failing_pipeline_stage wrong_output
                          failing_output_command second_place_fails home_leftover)
        add_test(NAME check_readme.${case}
                 COMMAND ${PROJECT_SOURCE_DIR}/scripts/tests/check-readme-test.sh ${case})
        set_tests_properties(check_readme.${case} PROPERTIES SKIP_RETURN_CODE 77)
    endforeach()
    foreach(case IN ITEMS usr_local_dirs usr_local_leftover named_leftover machine_unchanged killed
                          two_at_once installed_user_blocks installed_root_blocks mounted_below
                          other_users_clone files_under_var no_view)
        add_test(NAME check_readme.${case}
                 COMMAND ${PROJECT_SOURCE_DIR}/scripts/tests/check-readme-test.sh ${case})
        set_tests_properties(check_readme.${case} PROPERTIES SKIP_RETURN_CODE 77 LABELS root)
    endforeach()
    # check-bug-address.sh fed this build tree with its own address, and
    # stand-ins for a build tree and a package, right or with another
    # address in one place (scripts/tests/check-bug-address-test.sh).
    foreach(case IN ITEMS good build_tree other_help_address other_page_address
                          other_maintainer_address)
        add_test(NAME check_bug_address.${case}
                 COMMAND ${PROJECT_SOURCE_DIR}/scripts/tests/check-bug-address-test.sh
                         ${PROJECT_BINARY_DIR} ${case})
        set_tests_properties(check_bug_address.${case} PROPERTIES SKIP_RETURN_CODE 77)
    endforeach()
endif()
