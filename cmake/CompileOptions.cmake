# Two interface targets, each for what it is: quorvel_warnings for the
# diagnostics asked of the project's own code, quorvel_options for code
# generation and the C library's interfaces (large files, hardening,
# sanitizers, fuzzing coverage), which must reach every object of a build
# alike, tests and benchmarks included, or a sanitizer misses what an
# uninstrumented part does. Every target links both but one: the library
# that the allocation test preloads into the program (tests/CMakeLists.txt)
# links quorvel_warnings only. It is test code that is never installed, it
# is built only where no sanitizer is, and it takes no file size or offset
# (it writes its count to a small file of its own), so it goes without
# them.

add_library(quorvel_warnings INTERFACE)
target_compile_options(quorvel_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion
    $<$<BOOL:${QUORVEL_WERROR}>:-Werror>)

add_library(quorvel_options INTERFACE)

# A 32-bit build's off_t is 32 bits wide unless asked otherwise, and the C
# library then refuses every file of 2 GiB or more (EOVERFLOW) at stat, open
# or the first read past the limit, input and output alike. 64-bit builds
# have a 64-bit off_t already, and there the definition changes nothing.
target_compile_definitions(quorvel_options INTERFACE _FILE_OFFSET_BITS=64)

if(QUORVEL_HARDEN)
    include(CheckPIESupported)
    include(CheckCXXCompilerFlag)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    target_compile_options(quorvel_options INTERFACE -fstack-protector-strong)
    target_link_options(quorvel_options INTERFACE LINKER:-z,relro,-z,now)

    # Not every compiler and target has these (-fcf-protection is x86 only).
    check_cxx_compiler_flag(-fstack-clash-protection QUORVEL_HAVE_STACK_CLASH_PROTECTION)
    check_cxx_compiler_flag(-fcf-protection QUORVEL_HAVE_CF_PROTECTION)
    target_compile_options(quorvel_options INTERFACE
        $<$<BOOL:${QUORVEL_HAVE_STACK_CLASH_PROTECTION}>:-fstack-clash-protection>
        $<$<BOOL:${QUORVEL_HAVE_CF_PROTECTION}>:-fcf-protection>)

    # glibc's checked functions need the optimiser, and under a sanitizer
    # they would only hide calls from its interceptors. A level the flags
    # already give (a distribution's CPPFLAGS, -D_FORTIFY_SOURCE=3, or -U to
    # turn it off) is the packager's choice and stays as it is.
    set(quorvel_fortify_configs "")
    if(NOT QUORVEL_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
        foreach(config Release RelWithDebInfo MinSizeRel)
            string(TOUPPER ${config} upper_config)
            if(NOT CMAKE_CXX_FLAGS_${upper_config} MATCHES "_FORTIFY_SOURCE")
                list(APPEND quorvel_fortify_configs ${config})
            endif()
        endforeach()
    endif()
    if(quorvel_fortify_configs)
        list(JOIN quorvel_fortify_configs "," quorvel_fortify_configs)
        target_compile_definitions(quorvel_options INTERFACE
            $<$<CONFIG:${quorvel_fortify_configs}>:_FORTIFY_SOURCE=2>)
    endif()
endif()

if(QUORVEL_SANITIZE)
    # A finding must fail the run, not scroll past in a log.
    target_compile_options(quorvel_options INTERFACE
        -fsanitize=${QUORVEL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(quorvel_options INTERFACE -fsanitize=${QUORVEL_SANITIZE})
endif()

if(QUORVEL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "QUORVEL_FUZZ needs clang++ (libFuzzer)")
    endif()
    # Coverage for the code under test; the harnesses link libFuzzer itself.
    target_compile_options(quorvel_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
