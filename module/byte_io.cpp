/*
 * Reads and writes whole files through C streams, reporting failure as false. Writers pair
 * write_bytes with close_checked, because buffered data may fail only when flushed or closed.
 */
#include "module/byte_io.h"

#include <new>
#include <stdexcept>

namespace vorska {

bool try_resize(Bytes& bytes, std::size_t size)
{
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

bool read_whole_file(const char* path, Bytes& out)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    constexpr std::size_t chunk = 64 * 1024;
    std::size_t used = 0;
    bool ok = true;
    for (;;) {
        if (!try_resize(out, used + chunk)) {
            ok = false;
            break;
        }
        const std::size_t got = std::fread(out.data() + used, 1, chunk, file);
        used += got;
        // A short read means end or error, and ferror tells which. A file of exactly 65536 bytes
        // takes a second read that gets 0.
        if (got < chunk) {
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    // Cuts off the unused part of the last chunk; a failed read leaves `out` empty.
    out.resize(ok ? used : 0);
    return ok;
}

bool write_bytes(std::FILE* file, const void* data, std::size_t size)
{
    return size == 0 || std::fwrite(data, 1, size, file) == size;
}

bool close_checked(std::FILE* file)
{
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const bool closed = std::fclose(file) == 0;
    return flushed && closed;
}

bool write_whole_file(const char* path, const void* data, std::size_t size)
{
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = write_bytes(file, data, size);
    // close_checked comes first in the && so that the file is closed even after a failed write.
    return close_checked(file) && written;
}

}  // namespace vorska
