#include "system/descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace vorska {

Descriptor::~Descriptor()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

bool Descriptor::close()
{
    const int closing = fd;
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

}  // namespace vorska
