/*
 * Closes, reads, writes and looks up POSIX file descriptors. The two transfer loops share one
 * rule, that a call failing with EINTR is made again, and differ in that writing goes on to the
 * last byte while reading returns after its first successful call. The lookup turns a path into a
 * device and inode pair by stat, then compares that pair with the descriptors the process has
 * open.
 */
#include "system/descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vorska {
namespace {

// Where this process's open descriptors are listed, and how many are looked
// at one by one where that list can't be read.
constexpr const char* own_descriptors_dir = "/proc/self/fd";
constexpr int scanned_descriptors = 1024;

// True when the descriptor `descriptor` is open for writing and is the file
// `file`.
bool writes_into(int descriptor, const struct stat& file)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    struct stat status {};
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(descriptor, &status) == 0 &&
           status.st_dev == file.st_dev && status.st_ino == file.st_ino;
}

}  // namespace

Descriptor::~Descriptor()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

bool Descriptor::close()
{
    const int closing = fd;
    // Cleared before the close, so that whatever the close returns, the destructor finds -1 and
    // doesn't close a number that another open may have been given since.
    fd = -1;
    return ::close(closing) == 0;
}

bool write_all(int fd, const void* data, std::size_t size)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t wrote = ::write(fd, next, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            if (wrote == 0) {
                // A write that returns 0 sets no errno of its own, so the caller would read a
                // stale one.
                errno = EIO;
            }
            return false;
        }
        next += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

long read_some(int fd, void* data, std::size_t size)
{
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR) {
            return static_cast<long>(got);
        }
    }
}

int open_descriptor_of(const char* path)
{
    struct stat file {};
    return ::stat(path, &file) == 0 ? open_descriptor_of_file(file) : -1;
}

int open_descriptor_of_file(const struct stat& file)
{
    DIR* listing = ::opendir(own_descriptors_dir);
    if (listing == nullptr) {
        // Numbers that are not open drop out in writes_into, where F_GETFL gives -1 for them.
        for (int descriptor = 0; descriptor < scanned_descriptors; ++descriptor) {
            if (writes_into(descriptor, file)) {
                return descriptor;
            }
        }
        return -1;
    }
    int found = -1;
    while (const dirent* entry = ::readdir(listing)) {
        char* end = nullptr;
        const long descriptor = std::strtol(entry->d_name, &end, 10);
        // Passes over names that are not wholly a number, such as "." and "..", and the descriptor
        // opendir holds for this very listing.
        if (end == entry->d_name || *end != '\0' || descriptor == ::dirfd(listing) ||
            descriptor > INT_MAX) {
            continue;
        }
        if (writes_into(static_cast<int>(descriptor), file)) {
            found = static_cast<int>(descriptor);
            break;
        }
    }
    ::closedir(listing);
    return found;
}

}  // namespace vorska
