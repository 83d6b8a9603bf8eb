#include "driver/common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vorska {
namespace {

// Symbolic links followed to the file a new output replaces, as the system
// itself follows them (its ELOOP limit).
constexpr int max_link_hops = 40;
// Names tried for the new file before giving up; each is a fresh random one.
constexpr int max_name_attempts = 100;
constexpr std::size_t name_suffix_length = 6;
constexpr const char name_characters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr mode_t new_file_mode = 0666;     // less the umask, as for any new file
constexpr mode_t replacement_mode = 0600;  // until it takes the mode of the file it replaces
constexpr mode_t permission_bits = 07777;

std::string with_reason(const char* step, int error)
{
    return std::string(step) + ": " + std::strerror(error);
}

// The file that a symbolic link at `path` leads to when that file does not
// exist (yet): the links followed one by one, each relative to its own
// directory.  `path` itself when it is no link.
std::string dangling_target(std::string path)
{
    for (int hop = 0; hop < max_link_hops; ++hop) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return path;
        }
        char link[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), link, sizeof link - 1);
        if (length < 0) {
            return path;
        }
        const std::string next(link, static_cast<std::size_t>(length));
        const std::size_t slash = path.rfind('/');
        path = next.front() == '/' || slash == std::string::npos ? next
                                                                 : path.substr(0, slash + 1) + next;
    }
    return path;
}

// A name for the new file beside `target` that no one has used yet.
std::string candidate_name(const std::string& target)
{
    thread_local unsigned long long state = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    state = state * 6364136223846793005ULL + 1442695040888963407ULL +
            static_cast<unsigned long long>(now.tv_nsec) +
            (static_cast<unsigned long long>(::getpid()) << 32);
    std::string name = target + ".";
    unsigned long long bits = state;
    for (std::size_t i = 0; i < name_suffix_length; ++i) {
        name += name_characters[bits % (sizeof name_characters - 1)];
        bits /= sizeof name_characters - 1;
    }
    return name;
}

}  // namespace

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
        if (got < chunk) {
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    out.resize(ok ? used : 0);
    return ok;
}

BoundedRead read_file_at_most(const char* path, std::size_t limit, Bytes& out)
{
    out.clear();
    const FilePtr file(std::fopen(path, "rb"));
    if (!file) {
        return BoundedRead::failed;
    }
    if (limit == SIZE_MAX || !try_resize(out, limit + 1)) {
        errno = ENOMEM;
        return BoundedRead::failed;
    }
    const std::size_t got = std::fread(out.data(), 1, out.size(), file.get());
    if (got < out.size() && std::ferror(file.get()) != 0) {
        out.clear();
        return BoundedRead::failed;
    }
    if (got > limit) {
        out.clear();
        return BoundedRead::too_long;
    }
    out.resize(got);
    return BoundedRead::complete;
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
    return close_checked(file) && written;
}

OutputFile::~OutputFile()
{
    discard_output(*this);
}

bool open_output(const char* path, OutputFile& output)
{
    discard_output(output);
    output.failure.clear();
    struct stat status {};
    const bool exists = ::stat(path, &status) == 0;
    if (!exists && errno != ENOENT) {
        output.failure = with_reason("cannot open", errno);
        return false;
    }
    if (exists && S_ISDIR(status.st_mode)) {
        output.failure = with_reason("cannot open", EISDIR);
        return false;
    }
    if (exists && !S_ISREG(status.st_mode)) {
        output.target = path;
        output.stream = std::fopen(path, "wb");
        if (output.stream == nullptr) {
            output.failure = with_reason("cannot open", errno);
            return false;
        }
        return true;
    }
    if (exists) {
        // A file the user may not write is not replaced either.
        char* real = ::realpath(path, nullptr);
        if (::access(path, W_OK) != 0 || real == nullptr) {
            output.failure = with_reason("cannot open", errno);
            std::free(real);
            return false;
        }
        output.target = real;
        std::free(real);
    } else {
        output.target = dangling_target(path);
    }
    int descriptor = -1;
    for (int attempt = 0; attempt < max_name_attempts && descriptor < 0; ++attempt) {
        output.temporary = candidate_name(output.target);
        descriptor = ::open(output.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            exists ? replacement_mode : new_file_mode);
        if (descriptor < 0 && errno != EEXIST) {
            break;
        }
    }
    if (descriptor < 0) {
        output.failure = with_reason("cannot create a file beside it", errno);
        output.temporary.clear();
        return false;
    }
    if (exists && ::fchmod(descriptor, status.st_mode & permission_bits) != 0) {
        output.failure = with_reason("cannot give the new file the mode of the old", errno);
        ::close(descriptor);
        discard_output(output);
        return false;
    }
    output.stream = ::fdopen(descriptor, "wb");
    if (output.stream == nullptr) {
        output.failure = with_reason("cannot open", errno);
        ::close(descriptor);
        discard_output(output);
        return false;
    }
    return true;
}

bool commit_output(OutputFile& output)
{
    if (output.stream == nullptr) {
        output.failure = with_reason("cannot write", EBADF);
        discard_output(output);
        return false;
    }
    errno = 0;
    const bool closed = close_checked(output.stream);
    output.stream = nullptr;
    if (!closed) {
        output.failure = with_reason("cannot write", errno != 0 ? errno : EIO);
        discard_output(output);
        return false;
    }
    if (!output.temporary.empty() &&
        std::rename(output.temporary.c_str(), output.target.c_str()) != 0) {
        output.failure = with_reason("cannot rename the written file into place", errno);
        discard_output(output);
        return false;
    }
    output.temporary.clear();
    return true;
}

void discard_output(OutputFile& output)
{
    if (output.stream != nullptr) {
        std::fclose(output.stream);
        output.stream = nullptr;
    }
    if (!output.temporary.empty()) {
        ::unlink(output.temporary.c_str());
        output.temporary.clear();
    }
}

bool write_output(const char* path, const void* data, std::size_t size, std::string& failure)
{
    OutputFile output;
    if (!open_output(path, output)) {
        failure = output.failure;
        return false;
    }
    if (!write_bytes(output.stream, data, size)) {
        failure = with_reason("cannot write", errno);
        return false;
    }
    if (!commit_output(output)) {
        failure = output.failure;
        return false;
    }
    return true;
}

}  // namespace vorska
