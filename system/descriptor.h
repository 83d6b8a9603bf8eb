// File descriptors: one closed when its owner goes, and reads and writes
// that go on when a signal interrupts them (EINTR).
#pragma once

#include <sys/stat.h>

#include <cstddef>

namespace vorska {

// Closes a file descriptor that is still open when its owner goes.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor();
    // Closes it; false (errno set) when the close reports an error.
    bool close();
};

// Writes all `size` bytes of `data` to `fd`, going on after EINTR and short
// writes; false (errno set) on an error or a write that takes nothing.
bool write_all(int fd, const void* data, std::size_t size);

// The descriptor of this process, open for writing, that is the very file
// `path` leads to (the same device and inode: /dev/stdout, /dev/fd/N,
// /proc/self/fd/N, or any other name of that file); -1 when there is none.
int open_descriptor_of(const char* path);

// open_descriptor_of the file `file`, as a stat of its path just gave it.
int open_descriptor_of_file(const struct stat& file);

// Reads up to `size` bytes from `fd`, going on after EINTR: the number read,
// 0 at the end, -1 (errno set) on an error.
long read_some(int fd, void* data, std::size_t size);

}  // namespace vorska
