# What the cross toolchain files share: Debian's cross compiler for
# QUORVEL_CROSS_TRIPLET, GoogleTest from the target's multiarch directory,
# and static executables, which run without the target's C library (under
# qemu-user, or natively for i686 on x86_64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${QUORVEL_CROSS_TRIPLET}-g++)

# Libraries, headers and packages from the cross toolchain's directory and
# the target's multiarch directories (CMAKE_LIBRARY_ARCHITECTURE), never
# from the build machine's; programs (gzip, groff, the test scripts' tools)
# are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_CROSS_TRIPLET} /)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
