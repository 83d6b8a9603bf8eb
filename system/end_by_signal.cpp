/*
 * Ends the process by a given signal: the default action is set first, then the signal is raised
 * and unblocked, as one raised inside its own handler stays pending until then.
 */
#include "system/end_by_signal.h"

#include <signal.h>
#include <unistd.h>

namespace vorska {

void end_by_signal(int signal)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    sigset_t this_one;
    sigemptyset(&this_one);
    sigaddset(&this_one, signal);
    ::raise(signal);
    ::sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
    ::_exit(signal_status_base + signal);  // not reached: the default action ends the process
}

}  // namespace vorska
