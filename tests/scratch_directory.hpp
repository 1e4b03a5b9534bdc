// A fresh directory under the temporary directory, removed with all it holds
// when its owner goes. The fuzzers build without the test libraries, so the
// whole of it is here.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

// Named PREFIX-XXXXXX, so that a directory left by a killed run says whose
// it was.
inline std::filesystem::path make_scratch_directory(const std::string &prefix)
{
    std::string name = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    }
    return name;
}

struct scratch_directory {
    std::filesystem::path path;

    explicit scratch_directory(const std::string &prefix) : path(make_scratch_directory(prefix))
    {
    }
    scratch_directory(const scratch_directory &) = delete;
    scratch_directory &operator=(const scratch_directory &) = delete;
    ~scratch_directory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
