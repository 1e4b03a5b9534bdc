// A library to preload into a program under test: it makes one chosen
// allocation fail, as a system out of memory would, and counts them all.
//
//   FAIL_ALLOCATION_AT=N      malloc, calloc or realloc number N (from 1)
//                             returns null with errno ENOMEM
//   ALLOCATION_COUNT_FILE=F   the number of allocations asked for is
//                             written to F when the program exits
//
// A run that asked for fewer than N allocations met no failure at all,
// which tells a test that has tried every allocation in turn when to stop.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

// The C library's own allocator, under the names it exports for just this
// use: a replacement malloc that forwards to them needs no dlsym, which
// would allocate in turn.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

unsigned long allocations = 0;
unsigned long failing_allocation = 0; // 0: none

unsigned long parse_number(const char *text)
{
    unsigned long n = 0;
    for (; text != nullptr && *text >= '0' && *text <= '9'; ++text) {
        n = n * 10 + static_cast<unsigned long>(*text - '0');
    }
    return n;
}

// True when this allocation is the one to fail; it then sets errno as the
// real allocator does.
bool fails_now()
{
    ++allocations;
    if (allocations != failing_allocation) {
        return false;
    }
    errno = ENOMEM;
    return true;
}

// Plain system calls only: formatting or stdio could allocate in turn.
void write_count(const char *path)
{
    char digits[24];
    std::size_t start = sizeof digits;
    unsigned long n = allocations;
    do {
        digits[--start] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0 && start > 0);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const ssize_t written = ::write(fd, digits + start, sizeof digits - start);
    (void)written; // the test sees a short count file as wrong
    ::close(fd);
}

__attribute__((constructor)) void read_settings()
{
    failing_allocation = parse_number(std::getenv("FAIL_ALLOCATION_AT"));
}

__attribute__((destructor)) void report_count()
{
    if (const char *path = std::getenv("ALLOCATION_COUNT_FILE")) {
        write_count(path);
    }
}

} // namespace

// The C library declares these with reserved parameter names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

void *malloc(std::size_t size) noexcept
{
    return fails_now() ? nullptr : __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    return fails_now() ? nullptr : __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size) noexcept
{
    return fails_now() ? nullptr : __libc_realloc(pointer, size);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
