// Runs of the program under strace, which shows their system calls and can
// make one of them fail: what the end-to-end tests share of it.
#pragma once

#include "run_program.hpp"
#include "scratch_directory.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

constexpr const char *strace_binary = "/usr/bin/strace";

// A directory for strace's traces, in which bin/NAME is the program, for
// strace to find as argv[0] by PATH: the program's messages then start with
// the same name as in any other run.
struct strace_tools {
    scratch_directory dir{"quorvel-strace"};

    strace_tools(const std::filesystem::path &program, const std::string &argv0)
    {
        std::filesystem::create_directory(dir.path / "bin");
        std::filesystem::create_symlink(std::filesystem::absolute(program),
                                        dir.path / "bin" / argv0);
    }
};

// The request started under strace, which writes the calls in `calls` (a
// list such as "read,write") to `trace`, with the failure `inject` (as
// strace's -e inject= takes it) if it is not empty, and in the same address
// space layout as every other traced run, so that a call found in one comes
// at the same place in the next. LeakSanitizer cannot work under a tracer,
// so every traced run is told to go without it (ASAN_OPTIONS, kept as the
// test's environment has it, with detect_leaks=0 added; a build without
// AddressSanitizer never reads it).
inline run_request traced_request(run_request request, const strace_tools &tools,
                                  const std::filesystem::path &trace, const std::string &calls,
                                  const std::string &inject)
{
    request.wrapper = {strace_binary,          "-f", "-qq", "-o", trace.string(), "-e",
                       "trace=execve," + calls};
    if (!inject.empty()) {
        request.wrapper.insert(request.wrapper.end(), {"-e", "inject=" + inject});
    }
    request.wrapper.emplace_back("--");
    request.fixed_layout = true;
    request.extra_env.push_back("PATH=" + (tools.dir.path / "bin").string());
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string kept = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    request.extra_env.push_back("ASAN_OPTIONS=" + kept + "detect_leaks=0");
    return request;
}

// Whether strace could trace the run at all: the program's execve, which the
// trace of traced_request always shows, is there whatever else the run calls
// (a static program opens and reads no library); where ptrace is refused,
// the trace is empty.
inline bool traced_the_run(const std::string &trace)
{
    return trace.find("execve(") != std::string::npos;
}
