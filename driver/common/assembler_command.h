// Commands run through the command interpreter, as system() runs them, but
// with an environment of the caller's and, where wanted, their output kept
// in a file: the assembler runs of vorska and of vorska-check.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <span>
#include <string>

namespace vorska {

// The assembler's command line is this word followed by the variant's name.
constexpr const char* assembler_command = "zmac ";

// The variable that tells the zmac front end the source's directory, where it
// looks for included files after the current directory.
constexpr const char* source_dir_variable = "VORSKA_SOURCE_DIR";

// `start_command`'s `output` that leaves the command this process's own
// standard output and standard error.
constexpr int shared_output = -1;

// Starts `command` as "sh -c COMMAND" in the current directory with the
// environment `environment`, the default actions of SIGINT and SIGQUIT,
// SIGXFSZ's action as this process inherited it, no blocked signal and
// SIGTTOU ignored, in a process group of its own that an interruption of
// this process stops (driver/common/interruption.h); the process id (also
// the group's), or -1 with errno set when it can't be started.  With
// `output` a descriptor (the caller keeps and closes it), the command's
// standard output and standard error go there and it reads /dev/null: it
// runs in the background of the terminal, beside others.  With
// `shared_output` it shares this process's standard streams, and when this
// process is in the foreground of the terminal on its standard input the
// command's group is made the terminal's foreground group until it ends:
// it reads the terminal, and Ctrl-Z and Ctrl-C reach it (see
// wait_for_command).  SIGTTOU is ignored so that a command of a background
// group writes to the terminal even under "stty tostop".
pid_t start_command(const std::string& command, int output,
                    std::span<const std::string> environment);

// Waits for the process `pid` to end; its wait status, or -1 when it can't be
// waited for.  Its group is no longer stopped by an interruption then.  The
// job keeps the terminal's job control meanwhile: a command stopped by
// Ctrl-Z (or by reading the terminal from the background) stops this
// process with it, with the terminal handed back, and fg or bg continues
// both; a command that held the terminal and was ended by SIGINT, SIGQUIT
// or SIGHUP (Ctrl-C, Ctrl-\, a hangup) ends this process by that signal,
// through its interruption handler.
int wait_for_command(pid_t pid);

// Reaps the command `pid` if it has ended, without waiting: true with its
// wait status in `status` (-1 when it can't be waited for) once it has.  A
// stop is handled as wait_for_command handles it.
bool command_ended(pid_t pid, int& status);

}  // namespace vorska
