/*
 * Reads files through C stdio into a buffer that is sized before each read and cut to the bytes
 * got after it. The bounded read by path opens the file and asks the stream read for one byte more
 * than the limit, so that this extra byte tells a file that is too long from one that just fits.
 */
#include "system/file_read.h"

#include <cerrno>
#include <cstdint>

namespace vorska {
namespace {

// What read_whole_file asks for at a time.
constexpr std::size_t whole_file_chunk = 64 * 1024;

}  // namespace

bool read_at_most(std::FILE* file, std::size_t limit, Bytes& out)
{
    out.clear();
    if (!try_resize(out, limit)) {
        errno = ENOMEM;
        return false;
    }
    const std::size_t got = std::fread(out.data(), 1, out.size(), file);
    if (got < out.size() && std::ferror(file) != 0) {
        out.clear();
        return false;
    }
    out.resize(got);
    return true;
}

BoundedRead read_file_at_most(const char* path, std::size_t limit, Bytes& out)
{
    out.clear();
    // limit + 1 would wrap to 0 here, and a file of any length would pass as empty and complete.
    if (limit == SIZE_MAX) {
        errno = ENOMEM;
        return BoundedRead::failed;
    }
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return BoundedRead::failed;
    }
    const bool read = read_at_most(file, limit + 1, out);
    // fclose may change errno, so the error of the read is kept across it.
    const int read_error = errno;
    std::fclose(file);
    if (!read) {
        errno = read_error;
        return BoundedRead::failed;
    }
    if (out.size() > limit) {
        out.clear();
        return BoundedRead::too_long;
    }
    return BoundedRead::complete;
}

bool read_whole_file(const char* path, Bytes& out)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    std::size_t used = 0;
    bool ok = true;
    for (;;) {
        if (!try_resize(out, used + whole_file_chunk)) {
            ok = false;
            break;
        }
        const std::size_t got = std::fread(out.data() + used, 1, whole_file_chunk, file);
        used += got;
        // A short count means the end or an error, and ferror tells which. A file of exactly 65536
        // bytes takes a second read, which gets 0.
        if (got < whole_file_chunk) {
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    out.resize(ok ? used : 0);
    return ok;
}

}  // namespace vorska
