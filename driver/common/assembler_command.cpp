#include "driver/common/assembler_command.h"

#include <fcntl.h>
#include <paths.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "driver/common/interruption.h"

namespace vorska {
namespace {

constexpr int standard_input = 0;
constexpr int standard_output = 1;
constexpr int standard_error = 2;
constexpr const char* no_input = "/dev/null";

// The command that shares this process's terminal (vorska runs one at a
// time), and its group while it holds the terminal; 0 for none.
pid_t terminal_user = 0;
pid_t terminal_holder = 0;

// While the object lives, SIGTTOU is blocked, so that this process may hand
// the terminal on and take it back from a background group.
struct TerminalControl {
    sigset_t old_mask;
    TerminalControl()
    {
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &old_mask);
    }
    ~TerminalControl() { sigprocmask(SIG_SETMASK, &old_mask, nullptr); }
    TerminalControl(const TerminalControl&) = delete;
    TerminalControl& operator=(const TerminalControl&) = delete;
};

// True when standard input is a terminal whose foreground group is this
// process's: the run is a foreground job of the terminal.
bool in_foreground()
{
    return isatty(standard_input) != 0 && tcgetpgrp(standard_input) == getpgrp();
}

// Hands the terminal to the group `group` when this process is in its
// foreground, so that the command reads it and Ctrl-Z and Ctrl-C reach it.
void give_terminal(pid_t group)
{
    const TerminalControl control;
    if (in_foreground() && tcsetpgrp(standard_input, group) == 0) {
        terminal_holder = group;
    }
}

// Takes the terminal back from the command's group, if it holds it.
void take_terminal_back()
{
    if (terminal_holder == 0) {
        return;
    }
    const TerminalControl control;
    if (tcgetpgrp(standard_input) == terminal_holder) {
        tcsetpgrp(standard_input, getpgrp());
    }
    terminal_holder = 0;
}

// The command `pid` has stopped by `signal`.  One that stopped to read or
// write the terminal while this process is in the foreground is given the
// terminal and goes on (it was about to be given it, or the job has just
// been brought back by fg).  Otherwise the job stops as a whole, as for
// Ctrl-Z: the terminal goes back to this process, which stops with its
// commands (its shell sees the job stopped) and, once continued (fg or
// bg), gives the terminal to the command again when it is in the
// foreground and continues it.  A stop by SIGSTOP (stop_run's own, or one
// sent by hand) is left as it is.
void stop_with(pid_t pid, int signal)
{
    if (signal != SIGTSTP && signal != SIGTTIN && signal != SIGTTOU) {
        return;
    }
    const bool shares_terminal = pid == terminal_user;
    if (signal != SIGTSTP && shares_terminal &&
        (in_foreground() || tcgetpgrp(standard_input) == pid)) {
        give_terminal(pid);
        kill(-pid, SIGCONT);
        return;
    }
    take_terminal_back();
    stop_run();
    if (shares_terminal) {
        give_terminal(pid);
    }
    kill(-pid, SIGCONT);
}

// A command that held the terminal and was ended by the terminal's
// interrupt or quit character, or its hangup, ends this run the same way,
// as they would have reached the run had it held the terminal itself.
void end_as_the_command(int status, bool held)
{
    if (held && WIFSIGNALED(status) &&
        (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT || WTERMSIG(status) == SIGHUP)) {
        raise(WTERMSIG(status));
    }
}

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
            error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF |
                                                              POSIX_SPAWN_SETSIGMASK |
                                                              POSIX_SPAWN_SETPGROUP);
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

// The command `pid` has ended with the wait status `status`: the terminal
// comes back, its group is no longer stopped by an interruption, and the
// terminal's interrupt that ended it ends this run too.
void command_done(pid_t pid, int status)
{
    const bool held = terminal_holder == pid;
    take_terminal_back();
    if (pid == terminal_user) {
        terminal_user = 0;
    }
    forget_group(pid);
    end_as_the_command(status, held);
}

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
    // A command whose output is kept reads nothing either: it runs beside
    // others, in the background of the terminal.
    if (error == 0 && output != shared_output) {
        error =
            posix_spawn_file_actions_addopen(&spawn.actions, standard_input, no_input, O_RDONLY, 0);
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
    if (output == shared_output) {
        terminal_user = pid;
        give_terminal(pid);
    }
    return pid;
}

int wait_for_command(pid_t pid)
{
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WUNTRACED);
        if (done == -1 && errno == EINTR) {
            continue;
        }
        if (done == pid && WIFSTOPPED(status)) {
            stop_with(pid, WSTOPSIG(status));
            continue;
        }
        if (done != pid) {
            status = -1;
        }
        break;
    }
    command_done(pid, status);
    return status;
}

bool command_ended(pid_t pid, int& status)
{
    const pid_t done = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (done == pid && WIFSTOPPED(status)) {
        stop_with(pid, WSTOPSIG(status));
        return false;
    }
    if (done == 0 || (done == -1 && errno == EINTR)) {
        return false;
    }
    if (done != pid) {
        status = -1;
    }
    command_done(pid, status);
    return true;
}

}  // namespace vorska
