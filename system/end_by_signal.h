// Ending a process by a signal as if it had never been caught, so that its
// parent sees it end by that signal.
#pragma once

namespace vorska {

// The status a shell gives a process ended by `signal`.
constexpr int signal_status_base = 128;

// Puts `signal` back to its default action, raises it and lets it through:
// the process ends by it.  Only async-signal-safe calls, so that a signal
// handler may end with it; should the signal not end the process, it exits
// with signal_status_base + signal.
[[noreturn]] void end_by_signal(int signal);

}  // namespace vorska
