/*
 * Guards the files of a build against clashes with its source or module, and runs the assembler on
 * two variants of the source through the shell. assemble_build_variants clears earlier results
 * first, then calls run_assembler for each variant with the source's directory passed in the
 * environment. No exit status is returned, so the result files left on disk are what tells whether
 * a run worked.
 */
#include "driver/work_dir.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

extern char** environ;

namespace vorska {
namespace {

constexpr const char* shell_path = "/bin/sh";
constexpr const char* assembler_command = "zmac ";

// The environment of the assembler: this one with `variable` set to `value`.
std::vector<std::string> child_environment(const char* variable, const std::string& value)
{
    const std::string prefix = std::string(variable) + "=";
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // The prefix includes the "=", so for DIR an entry DIR2=x is kept; an old DIR entry is
        // dropped so that the child sees just one value.
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) {
            entries.emplace_back(*entry);
        }
    }
    entries.push_back(prefix + value);
    return entries;
}

}  // namespace

bool is_one_of(const std::string& path, std::span<const char* const> names)
{
    for (const char* name : names) {
        std::error_code error;
        // Compares file identity rather than spelling, so "./a" and "a" match, as do links to the
        // same file. A name that doesn't exist sets `error` and counts as no match.
        if (std::filesystem::equivalent(path, name, error) && !error) {
            return true;
        }
    }
    return false;
}

void remove_files(std::span<const char* const> names)
{
    for (const char* name : names) {
        // The result is ignored: a file that is already absent is no failure.
        std::remove(name);
    }
}

bool is_work_file(const std::string& source_path, std::span<const char* const> work_files)
{
    return is_one_of(source_path, work_files);
}

bool is_work_or_module_file(const std::string& source_path, const std::string& module_path)
{
    const char* module_name[] = {module_path.c_str()};
    return is_work_file(source_path, build_work_files) || is_one_of(source_path, module_name);
}

bool is_unwritable_module_path(const std::string& module_path)
{
    std::error_code error;
    // Looks at the link itself, so a dangling link counts as present here and is refused by the
    // check of its target below.
    const std::filesystem::file_status link = std::filesystem::symlink_status(module_path, error);
    if (error || link.type() == std::filesystem::file_type::not_found) {
        return false;  // nothing there: the module is created
    }
    // Follows a symlink: a link to a regular file is written through.
    const std::filesystem::file_status target = std::filesystem::status(module_path, error);
    // Directories, devices and pipes are refused as well as links that lead nowhere.
    return error || target.type() != std::filesystem::file_type::regular;
}

std::string source_directory(std::string_view source_path)
{
    // "a/b" gives "a" and "b" gives "."; "/b" needs its own case below, as cutting at position 0
    // would leave an empty string.
    const std::size_t slash = source_path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return std::string(source_path.substr(0, slash));
}

void run_assembler(const char* variant_path, const std::string& source_dir, std::FILE* out)
{
    // Text still buffered in `out` must go out before the child writes, or the two could appear in
    // the wrong order.
    std::fflush(out);
    const std::string command = std::string(assembler_command) + variant_path;
    std::vector<std::string> environment = child_environment(source_dir_variable, source_dir);
    // These pointers lead into the strings of `environment`, which must stay unchanged until the
    // spawn; a null pointer ends the list.
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    char shell_name[] = "sh";
    char command_flag[] = "-c";
    std::string command_text = command;
    char* argv[] = {shell_name, command_flag, command_text.data(), nullptr};
    // As system() does: the command interpreter gets the default actions of
    // SIGINT and SIGQUIT, which this process ignores while it waits.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    // The set takes effect only with the flag set on the next line. Without it the child would
    // inherit the ignored signals.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old_interrupt {};
    struct sigaction old_quit {};
    // Ignored before the spawn, so that no interrupt can end this process between starting the
    // child and waiting for it.
    sigaction(SIGINT, &ignore, &old_interrupt);
    sigaction(SIGQUIT, &ignore, &old_quit);
    pid_t child = 0;
    // posix_spawn returns an error number, 0 for success. After a failure there is no child to
    // wait for, but the signal actions are still restored.
    if (posix_spawn(&child, shell_path, nullptr, &attributes, argv, envp.data()) == 0) {
        int status = 0;
        // A wait interrupted by a signal is resumed, so the child is reaped before the function
        // returns.
        while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
        }
    }
    sigaction(SIGINT, &old_interrupt, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    posix_spawnattr_destroy(&attributes);
}

bool write_build_variants(const char* source_path, OrgLine& org)
{
    return write_origin_variants(source_path, build_variant_pair, org);
}

void assemble_build_variants(const std::string& source_path, std::FILE* out)
{
    // Images of an earlier run must not pass for this one's when the
    // assembler fails without removing them.
    const char* earlier_results[] = {low_image_path, high_image_path, low_symbols_path,
                                     high_symbols_path};
    remove_files(earlier_results);
    const std::string source_dir = source_directory(source_path);
    run_assembler(high_variant_path, source_dir, out);
    // Runs whether or not the first assembly succeeded.
    run_assembler(low_variant_path, source_dir, out);
}

}  // namespace vorska
