#include "driver/common/assembler_command.h"

#include <paths.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "driver/common/interruption.h"

namespace vorska {
namespace {

constexpr int standard_output = 1;
constexpr int standard_error = 2;

// Spawn attributes that give the child the default actions of SIGINT and
// SIGQUIT, SIGXFSZ's action as this process inherited it, no blocked signal
// and a process group of its own, destroyed on every path.
struct SpawnAttributes {
    posix_spawnattr_t attributes;
    int error = posix_spawnattr_init(&attributes);
    SpawnAttributes()
    {
        if (error != 0) {
            return;
        }
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
        // This process ignores SIGXFSZ to see its own writes fail; the
        // command gets the action this process was given.
        if (!file_size_signal_inherited_ignored()) {
            sigaddset(&defaults, SIGXFSZ);
        }
        sigset_t none;
        sigemptyset(&none);
        error = posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (error == 0) {
            error = posix_spawnattr_setsigmask(&attributes, &none);
        }
        if (error == 0) {
            error = posix_spawnattr_setpgroup(&attributes, 0);
        }
        if (error == 0) {
            error = posix_spawnattr_setflags(
                &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        }
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// A file-actions object that is destroyed on every path.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    ~SpawnActions()
    {
        if (error == 0) {
            posix_spawn_file_actions_destroy(&actions);
        }
    }
    SpawnActions() = default;
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

// While the object lives, this process ignores SIGTTOU, and a command
// started meanwhile inherits that.
struct TerminalOutputAllowed {
    struct sigaction old_action {};
    TerminalOutputAllowed()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGTTOU, &ignore, &old_action);
    }
    ~TerminalOutputAllowed() { sigaction(SIGTTOU, &old_action, nullptr); }
    TerminalOutputAllowed(const TerminalOutputAllowed&) = delete;
    TerminalOutputAllowed& operator=(const TerminalOutputAllowed&) = delete;
};

pid_t start_command(const std::string& command, int output,
                    std::span<const std::string> environment)
{
    SpawnActions spawn;
    SpawnAttributes attributes;
    if (spawn.error != 0 || attributes.error != 0) {
        errno = spawn.error != 0 ? spawn.error : attributes.error;
        return -1;
    }
    int error = 0;
    if (output != shared_output) {
        error = posix_spawn_file_actions_adddup2(&spawn.actions, output, standard_output);
    }
    if (error == 0 && output != shared_output) {
        error = posix_spawn_file_actions_adddup2(&spawn.actions, output, standard_error);
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    // The interpreter's own name and its two arguments, as system() passes them.
    char shell_name[] = "sh";
    char command_flag[] = "-c";
    std::string text = command;
    char* arguments[] = {shell_name, command_flag, text.data(), nullptr};
    std::vector<std::string> entries(environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // The group is listed before a termination signal can come.
    const TerminationHeld held;
    const TerminalOutputAllowed terminal;
    pid_t pid = -1;
    error = posix_spawn(&pid, _PATH_BSHELL, &spawn.actions, &attributes.attributes, arguments,
                        envp.data());
    if (error != 0) {
        errno = error;
        return -1;
    }
    if (!stop_if_interrupted(pid)) {
        ::kill(-pid, SIGKILL);
        wait_for_command(pid);
        errno = ENOMEM;
        return -1;
    }
    return pid;
}

int wait_for_command(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    forget_group(pid);
    return status;
}

bool command_ended(pid_t pid, int& status)
{
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == 0 || (done == -1 && errno == EINTR)) {
        return false;
    }
    if (done != pid) {
        status = -1;
    }
    forget_group(pid);
    return true;
}

}  // namespace vorska
