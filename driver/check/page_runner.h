// The parallel runner of vorska-check: assembler commands run through the
// command interpreter, several at once, each with its output captured in a
// file of its own, and their results taken in a fixed order so that what the
// check reports does not depend on how many run at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/common/assembler_command.h"

namespace vorska {

// Largest number of commands run at once.
constexpr unsigned max_jobs = 256;
// Jobs whose commands have ended may wait for their turn, their files on
// disk, up to this many for each command that may run.
constexpr unsigned pending_jobs_per_command = 4;

// The number of processors this process may run on (sched_getaffinity), at
// least 1 and at most `max_jobs`.
unsigned available_processors();

// The work files of one check page in the current directory, named after
// the run and the page, "vorska-check-TAG-PP.a" and so on, TAG the run's
// own (`make_run_tag`): no user file, no other run and no leftover of a run
// that was killed has these names.
struct PageFiles {
    std::string variant;   // the source with the page's origin, created exclusively
    std::string image;     // what the assembler makes of it
    std::string symbols;   // its symbol table
    std::string messages;  // the assembler's output, created exclusively
};

// The letters and digits of a run tag.
constexpr std::size_t run_tag_length = 8;

// A fresh tag for the names of one run: `run_tag_length` letters and
// digits, random, so that no two runs, whatever their process ids, are
// likely ever to share one.
std::string make_run_tag();

// The work files of page `page` (0 to 255) of the run tagged `tag`.
PageFiles page_files(std::string_view tag, unsigned page);

// The private copy of the source of the run tagged `tag`:
// "vorska-check-TAG.src".
std::string source_copy_name(std::string_view tag);

// What one run of numbered jobs does with each job.
struct JobSteps {
    // Writes job `index`'s files and starts its command: the process, or -1
    // to stop the run.
    std::function<pid_t(std::size_t index)> start;
    // Takes job `index`'s result once its command has ended with
    // `wait_status`: false stops the run.
    std::function<bool(std::size_t index, int wait_status)> finish;
    // Job `index` is given up: its start failed, or the run stopped while its
    // command ran (it has ended when this is called).
    std::function<void(std::size_t index)> discard;
};

// Runs jobs 0 to `count` - 1 with at most `parallel` commands running at
// once, starting the next as soon as one ends, and finishes them in order of
// index (at most `parallel` * `pending_jobs_per_command` started and not yet
// finished).  When a step stops the run, no further job starts, every
// command still running is waited for, and every job started and not
// finished is discarded.  True when every job has finished.
bool run_jobs_in_order(std::size_t count, unsigned parallel, const JobSteps& steps);

}  // namespace vorska
