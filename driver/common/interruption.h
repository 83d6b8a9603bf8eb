// What a run leaves when a termination signal (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM) ends it: nothing.  The run names each work file it makes and
// each process group of the commands it starts; the handler stops those
// groups (SIGTERM, SIGKILL for what is left after a grace time), waits until
// no process of them is left, removes the files, tells the interruption when
// asked to and ends the process by the same signal, so that its parent
// (a shell, make, timeout) sees how it ended.  The lock on the directory
// goes with the last process of the run.
//
// The lists are changed only while the termination signals are held, so the
// handler never sees one half changed.  SIGKILL can't be caught: see
// docs/reliability.md for what it leaves.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace vorska {

// The signals that end a run cleanly.
constexpr int termination_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// How long the handler waits for the groups after SIGTERM before SIGKILL.
constexpr long command_grace_milliseconds = 2000;

// Installs the handler for every termination signal; SIGHUP and SIGTERM
// that are ignored already (as nohup leaves SIGHUP) stay ignored.  With
// `program` given,
// the handler writes "PROGRAM: interrupted by SIGNAME" on standard error
// once everything is removed.
void end_runs_cleanly(const char* program = nullptr);

// While the object lives, the termination signals are held pending: one
// that comes meanwhile is handled when the object goes.
struct TerminationHeld {
    sigset_t old_mask;
    TerminationHeld();
    ~TerminationHeld();
    TerminationHeld(const TerminationHeld&) = delete;
    TerminationHeld& operator=(const TerminationHeld&) = delete;
};

// Adds the file `path` (relative to the current directory, which a run
// never leaves) to those an interruption removes; false when memory for it
// can't be had.  Call it before the file is made, once its name is known to
// be the run's own.
bool remove_if_interrupted(const std::string& path);

// Takes `path` off the list again (once it is removed, or kept for good).
void keep_if_interrupted(const std::string& path);

// Adds the process group `group` to those an interruption stops; false
// when memory for it can't be had.  Call it with the termination signals
// held, from the start of its first process on.
bool stop_if_interrupted(pid_t group);

// Takes the process group `group` off the list once its process has ended.
void forget_group(pid_t group);

// Stops the whole run, as Ctrl-Z stops a job: every listed process group
// first (SIGSTOP), then this process (SIGTSTP at its default action, which
// its shell sees); once continued, continues the groups.  SIGTSTP, SIGTTIN and SIGTTOU sent to
// this process do the same (`keep_job_control`).
void stop_run();

// Installs the handler that makes SIGTSTP (Ctrl-Z when this process holds
// the terminal, or kill -TSTP) stop the run's commands with it; SIGTSTP
// ignored from the start stays ignored.
void keep_job_control();

// Ignores SIGXFSZ, so that a write past the file size limit (ulimit -f) fails
// with EFBIG and takes the path of a full disk instead of ending the process.
// Remembers whether it was ignored already, for
// `file_size_signal_inherited_ignored`.
void fail_writes_past_file_size_limit();

// True when SIGXFSZ was ignored before `fail_writes_past_file_size_limit`
// (or that was never called): the commands a run starts inherit SIGXFSZ's
// default action otherwise.
bool file_size_signal_inherited_ignored();

}  // namespace vorska
