// Whole files as strings, for the tests and the fuzzers that set files up
// and look at them after a run. A file that cannot be read or written, but
// for one that does not exist, throws, with its path and the reason: a test
// reports the exception as its failure, and a fuzzer, which lets it escape,
// aborts on it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

[[noreturn]] inline void throw_file_error(const char *what, const std::filesystem::path &path)
{
    throw std::system_error(errno, std::generic_category(),
                            std::string(what) + " " + path.string());
}

// Closes the descriptor it holds when it goes, and tells whether the close
// failed, which for a written file can be the first news of a failed write.
struct file_descriptor {
    int fd = -1;

    explicit file_descriptor(int opened) : fd(opened)
    {
    }
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;
    ~file_descriptor()
    {
        close();
    }
    bool close()
    {
        const int closing = fd;
        fd = -1;
        return closing < 0 || ::close(closing) == 0;
    }
};

// Empty when the file does not exist, as when a run did not make it.
inline std::string read_file(const std::filesystem::path &path)
{
    file_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0 && errno == ENOENT) {
        return {};
    }
    if (file.fd < 0) {
        throw_file_error("open", path);
    }
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n == 0) {
            return bytes;
        }
        if (n < 0 && errno != EINTR) {
            throw_file_error("read", path);
        }
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

// In place: an existing file keeps its inode, and so every link to it; a
// new one gets 0666 less the umask.
inline void write_file(const std::filesystem::path &path, std::string_view bytes)
{
    file_descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.fd < 0) {
        throw_file_error("open", path);
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
        if (n < 0 && errno != EINTR) {
            throw_file_error("write", path);
        }
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (!file.close()) {
        throw_file_error("close", path);
    }
}
