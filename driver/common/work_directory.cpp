/*
 * Prepares, runs and explains the two assemblies of a build. write_build_variants has to come
 * first, since assemble_build_variants runs the assembler on the copies it leaves. The wait
 * statuses of the runs go back to the caller, and assembler_failure turns one into text. The work
 * files have fixed names relative to the current directory, so is_work_file lets a caller notice a
 * source that the copies would overwrite.
 */
#include "driver/common/work_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "driver/common/assembler_command.h"
#include "driver/common/usage_error.h"
#include "module/format.h"
#include "module/plural.h"

extern char** environ;

namespace vorska {

// Builds a separate list, so this process's own environment stays as it is. An inherited setting
// is left out before the new one is added, because with two entries of one name it would be up to
// the reader which counts.
std::vector<std::string> assembler_environment(const std::string& source_dir)
{
    // The "=" belongs to the prefix so that a variable whose name merely starts the same is kept.
    const std::string prefix = std::string(source_dir_variable) + "=";
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
            entries.emplace_back(*entry);
        }
    }
    entries.push_back(prefix + source_dir);
    return entries;
}

std::string no_org_line_text(const OrgLine& org)
{
    std::string text =
        "no line has ORG as its first word followed by a blank or a tab, so both assemblies "
        "ran at the same origin and the module marks nothing";
    // 0 stands for no such line.
    if (org.other_form_line != 0) {
        text += "; line " + std::to_string(org.other_form_line) + " holds ORG in another form";
    }
    return text;
}

std::string header_cover_text(const HeaderCover& cover)
{
    std::string text = "code lies under the module header (bytes 0 to " +
                       std::to_string(header_size - 1) + ", which the module does not keep): ";
    if (cover.code_bytes != 0) {
        text += plural(cover.code_bytes, "byte") + " of " + std::to_string(prefix_jump_size) +
                " to " + std::to_string(header_size - 1) + " not zero";
    }
    if (cover.code_bytes != 0 && cover.relocated_bytes != 0) {
        text += ", ";
    }
    if (cover.relocated_bytes != 0) {
        text += plural(cover.relocated_bytes, "relocated byte");
    }
    // The ds fills what the jr leaves of the prefix: with 16 bytes reserved and a 2-byte jr, "ds
    // 14".
    return text + "; start the source with the " + std::to_string(reserved_prefix_size) +
           "-byte reserved prefix, a jr over a ds " +
           std::to_string(reserved_prefix_size - prefix_jump_size);
}

namespace {

// True for a file that std::filesystem::equivalent compares: a regular file
// or a directory (stat follows links).
bool comparable(const struct stat& file)
{
    return S_ISREG(file.st_mode) || S_ISDIR(file.st_mode);
}

}  // namespace

// The result is the pointer from `names`, not a copy. A name that does not exist yet is passed
// over, so a work file can match only once it is there.
const char* same_file_among(const std::string& path, std::span<const char* const> names)
{
    // `path` is looked at once, each name once.
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0 || !comparable(file)) {
        return nullptr;
    }
    for (const char* name : names) {
        struct stat other {};
        // An inode number is unique only within its device, so both must agree; this way "./1.a"
        // or a link matches "1.a" too.
        if (::stat(name, &other) == 0 && comparable(other) && other.st_dev == file.st_dev &&
            other.st_ino == file.st_ino) {
            return name;
        }
    }
    return nullptr;
}

bool is_one_of(const std::string& path, std::span<const char* const> names)
{
    return same_file_among(path, names) != nullptr;
}

// The result of each removal is ignored, since on a first run there is nothing to delete.
void remove_files(std::span<const char* const> names)
{
    for (const char* name : names) {
        std::remove(name);
    }
}

bool is_work_file(const std::string& source_path, std::span<const char* const> work_files)
{
    return is_one_of(source_path, work_files);
}

std::string source_directory(std::string_view source_path)
{
    const std::size_t slash = source_path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    // Without this case "/game.a" would give an empty name instead of the root.
    if (slash == 0) {
        return "/";
    }
    return std::string(source_path.substr(0, slash));
}

int run_assembler(const char* variant_path, std::span<const std::string> environment,
                  std::FILE* out)
{
    std::fflush(out);
    // The path joins the command text without quoting, so pass a plain name such as "1.a", not the
    // user's source path.
    const pid_t child =
        start_command(std::string(assembler_command) + variant_path, shared_output, environment);
    return child == -1 ? -1 : wait_for_command(child);
}

std::string assembler_failure(const char* variant_path, int status)
{
    const std::string run = std::string(assembler_command) + variant_path;
    // -1 is no wait status, so it has to be caught before the macros below take it apart.
    if (status == -1) {
        return run + " could not be run";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return run + " ended with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return run + " was killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "";
}

namespace {

// Why the build variants of `source_path` could not be written, the copy
// having failed with `error`: "FILE: why", or that the name is empty.
std::string variants_failure(const char* source_path, int error)
{
    // The copy tells only an errno, not which file it concerns, so the causes are tried in turn:
    // the source first, then whatever stands at the variants' paths. Writing is blamed when
    // neither explains the failure.
    if (source_path[0] == '\0') {
        return empty_file_name_text("the source");
    }
    const int source = ::open(source_path, O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        return std::string(source_path) + ": cannot open: " + std::strerror(errno);
    }
    struct stat status {};
    // A directory opens for reading without an error and fails only when read, so the open above
    // does not catch it.
    const bool is_directory = ::fstat(source, &status) == 0 && S_ISDIR(status.st_mode);
    ::close(source);
    if (is_directory) {
        return std::string(source_path) + ": cannot read: " + std::strerror(EISDIR);
    }
    for (const OriginVariant& variant : build_variant_pair) {
        std::error_code ignored;
        // symlink_status does not follow links, so a link counts as in the way even when it leads
        // to a regular file. If the look itself fails, the status does not count as existing and
        // the loop goes on.
        const std::filesystem::file_status in_the_way =
            std::filesystem::symlink_status(variant.path, ignored);
        if (std::filesystem::exists(in_the_way) &&
            in_the_way.type() != std::filesystem::file_type::regular) {
            return std::string(variant.path) +
                   ": the work file is in the way: it is no regular file";
        }
    }
    return std::string(low_variant_path) + " and " + high_variant_path +
           ": cannot write the work files: " + std::strerror(error);
}

}  // namespace

bool write_build_variants(const char* source_path, OrgLine& org, std::string* failure)
{
    if (write_origin_variants(source_path, build_variant_pair, org)) {
        return true;
    }
    // errno is taken here, before variants_failure makes system calls that would overwrite it; put
    // no other call in between.
    if (failure != nullptr) {
        *failure = variants_failure(source_path, errno);
    }
    return false;
}

AssemblerRuns assemble_build_variants(const std::string& source_path, std::FILE* out)
{
    // Images of an earlier run must not pass for this one's when the
    // assembler fails without removing them.
    const char* earlier_results[] = {low_image_path, high_image_path, low_symbols_path,
                                     high_symbols_path};
    remove_files(earlier_results);
    const std::vector<std::string> environment =
        assembler_environment(source_directory(source_path));
    // The second run takes place however the first ended, and both statuses are returned for the
    // caller to judge.
    AssemblerRuns runs;
    runs.high_status = run_assembler(high_variant_path, environment, out);
    runs.low_status = run_assembler(low_variant_path, environment, out);
    return runs;
}

}  // namespace vorska
