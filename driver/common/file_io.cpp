#include "driver/common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "driver/common/interruption.h"
#include "system/descriptor.h"
#include "system/unique_name.h"

namespace vorska {
namespace {

// Symbolic links followed to the file a new output replaces, as the system
// itself follows them (its ELOOP limit).
constexpr int max_link_hops = 40;
// Names tried for the new file before giving up; each is a fresh random one.
constexpr int max_name_attempts = 100;
constexpr std::size_t name_suffix_length = 6;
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
    return target + "." + random_name_part(name_suffix_length);
}

// Creates the new file of `output` beside `output.target` under a fresh name
// (listed for an interruption to remove from the moment it exists), with the
// mode of the file it replaces when `output.replaces`, and opens
// `output.stream` on it; false with `output.failure` set, nothing left.
bool create_beside(OutputFile& output)
{
    // The termination signals wait while the name is listed and the file
    // made.
    int descriptor = -1;
    int error = 0;
    {
        const TerminationHeld held;
        for (int attempt = 0; attempt < max_name_attempts && descriptor < 0; ++attempt) {
            output.temporary = candidate_name(output.target);
            if (!remove_if_interrupted(output.temporary)) {
                error = ENOMEM;
                break;
            }
            descriptor = ::open(output.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                output.replaces ? replacement_mode : new_file_mode);
            error = errno;
            if (descriptor < 0) {
                keep_if_interrupted(output.temporary);
            }
            if (descriptor < 0 && error != EEXIST) {
                break;
            }
        }
    }
    if (descriptor < 0) {
        output.failure = with_reason("cannot create a file beside it", error);
        output.temporary.clear();
        return false;
    }
    if (output.replaces && ::fchmod(descriptor, output.replaced_mode) != 0) {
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

}  // namespace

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
    output.replaces = false;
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
    if (const int own = exists ? open_descriptor_of_file(status) : -1; own >= 0) {
        // One of the caller's open files (the shell's redirection of
        // standard output, say): what it holds before and after stays.
        output.target = path;
        const int descriptor = ::fcntl(own, F_DUPFD_CLOEXEC, 0);
        output.stream = descriptor < 0 ? nullptr : ::fdopen(descriptor, "wb");
        if (output.stream == nullptr) {
            output.failure = with_reason("cannot open", errno);
            if (descriptor >= 0) {
                ::close(descriptor);
            }
            return false;
        }
        return true;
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
    output.replaces = exists;
    output.replaced_mode = status.st_mode & permission_bits;
    return create_beside(output);
}

bool open_output_beside(const OutputFile& first, OutputFile& second)
{
    if (first.temporary.empty()) {
        return open_output(first.target.c_str(), second);
    }
    discard_output(second);
    second.failure.clear();
    second.target = first.target;
    second.replaces = first.replaces;
    second.replaced_mode = first.replaced_mode;
    return create_beside(second);
}

bool finish_output(OutputFile& output)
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
    output.finished = true;
    return true;
}

bool place_output(OutputFile& output)
{
    if (!output.finished) {
        output.failure = with_reason("cannot write", EBADF);
        discard_output(output);
        return false;
    }
    if (!output.temporary.empty() &&
        std::rename(output.temporary.c_str(), output.target.c_str()) != 0) {
        output.failure = with_reason("cannot rename the written file into place", errno);
        discard_output(output);
        return false;
    }
    keep_if_interrupted(output.temporary);
    output.temporary.clear();
    output.finished = false;
    return true;
}

bool commit_output(OutputFile& output)
{
    return finish_output(output) && place_output(output);
}

void discard_output(OutputFile& output)
{
    output.finished = false;
    if (output.stream != nullptr) {
        std::fclose(output.stream);
        output.stream = nullptr;
    }
    if (!output.temporary.empty()) {
        ::unlink(output.temporary.c_str());
        keep_if_interrupted(output.temporary);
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
