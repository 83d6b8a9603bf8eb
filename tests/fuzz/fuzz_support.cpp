/*
 * Gives fuzz harnesses a working directory of their own and an independent decoder for packed
 * streams. make_scratch_dir fills the two shared paths, and InScratchDir switches between them, so
 * it has to run before the first such object exists. Failures of setup, directory changes and
 * writes go through require, which aborts; a malformed stream is only reported by a false result.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "module/format.h"

namespace vorska::fuzz {
namespace {

std::string scratch_dir;
std::string home_dir;

// The error_code overload keeps a failed removal from throwing inside the exit handler.
void remove_scratch_dir()
{
    std::error_code error;
    std::filesystem::remove_all(scratch_dir, error);
}

}  // namespace

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

void make_scratch_dir()
{
    // mkdtemp replaces the X characters in place, so afterwards the string holds the real
    // directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "vorska-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "scratch directory created");
    scratch_dir = pattern;
    std::atexit(remove_scratch_dir);
    std::error_code error;
    home_dir = std::filesystem::current_path(error).string();
    require(!error, "current directory known");
    require(std::freopen("/dev/null", "w", stdout) != nullptr, "standard output silenced");
}

InScratchDir::InScratchDir()
{
    require(::chdir(scratch_dir.c_str()) == 0, "scratch directory entered");
}

// Returns to home_dir, not to the directory that was current before, so objects must not be
// nested.
InScratchDir::~InScratchDir()
{
    require(::chdir(home_dir.c_str()) == 0, "scratch directory left");
}

Bytes read_bytes(const char* path)
{
    Bytes bytes;
    if (!read_whole_file(path, bytes)) {
        bytes.clear();
    }
    return bytes;
}

void write_bytes_or_stop(const char* path, std::span<const std::uint8_t> bytes)
{
    require(write_whole_file(path, bytes.data(), bytes.size()), "scratch file written");
}

bool unpack_stream(std::span<const std::uint8_t> packed, Bytes& out)
{
    out.clear();
    // Input shorter than the prefix is copied whole and the loop never runs.
    const std::size_t prefix =
        packed.size() < reserved_prefix_size ? packed.size() : reserved_prefix_size;
    out.assign(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(prefix));
    for (std::size_t i = prefix; i < packed.size(); ++i) {
        if (packed[i] != run_pair_mark) {
            out.push_back(packed[i]);
            continue;
        }
        if (i + 1 == packed.size()) {
            return false;
        }
        // The increment consumes the count byte: 00 03 appends three zeros.
        const std::size_t count = packed[++i] == 0 ? max_run_length : packed[i];
        out.insert(out.end(), count, 0);
    }
    return true;
}

bool is_canonical_stream(std::span<const std::uint8_t> packed)
{
    // 00 00 00 05 passes as 261 zeros, since only the last pair is short; 00 05 00 00 is refused.
    bool after_short_pair = false;
    for (std::size_t i = reserved_prefix_size; i < packed.size(); ++i) {
        if (packed[i] != run_pair_mark) {
            after_short_pair = false;
            continue;
        }
        if (after_short_pair || i + 1 == packed.size()) {
            return false;
        }
        after_short_pair = packed[++i] != 0;
    }
    return true;
}

}  // namespace vorska::fuzz
