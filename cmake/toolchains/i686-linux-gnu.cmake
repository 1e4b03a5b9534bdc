# 32-bit x86: size_t and long are 32 bits wide; off_t is 64 bits through
# quorvel_options (cmake/CompileOptions.cmake), as in every build.
# cmake -B build/cross-i686 --toolchain cmake/toolchains/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(QUORVEL_CROSS_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
