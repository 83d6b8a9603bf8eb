// Checked file I/O shared by the commands: every open, read, write, flush and
// close is tested, and a failure is a result, never an exception.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "module/bytes.h"

namespace vorska {

// Closes a stream when its owner goes, unchecked: for streams only read, and
// for the paths that already failed.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Writes `size` bytes to `file`; false on a short write.
bool write_bytes(std::FILE* file, const void* data, std::size_t size);

// Flushes and closes `file`; false when the flush, an earlier write or the
// close failed.  The file is closed in every case.
bool close_checked(std::FILE* file);

// Creates or empties the file at `path` and writes `size` bytes to it; false
// when it can't be created, written completely or closed.
bool write_whole_file(const char* path, const void* data, std::size_t size);

// A file written whole before it takes the place of its target.  A target
// that is one of this process's open files (open_descriptor_of, system/descriptor.h) is written
// through that descriptor, where it points, and nothing of it is replaced.
// Otherwise a target that is a regular file or absent is written as a new
// file beside it (a unique name, created exclusively, with the mode of the
// file it replaces, removed by an interruption) that is renamed over it once
// complete and closed; a symbolic link is followed and the file it leads to
// is replaced.  Anything else (a FIFO, a device) is written straight into.
// Going out of scope without commit_output (or place_output) removes the new
// file and leaves the target as it was.
struct OutputFile {
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::FILE* stream = nullptr;  // open for binary writing between open and finish
    std::string target;           // the file that is replaced or written into
    std::string temporary;        // the new file beside it; empty when writing straight in
    std::string failure;          // after a failure: the step and its cause, one line
    bool replaces = false;        // the new file replaces a file and takes its mode,
    mode_t replaced_mode = 0;     // these permission bits
    bool finished = false;        // written whole and closed, not yet in place
};

// Opens `output` for writing the file at `path`; false with `output.failure`
// set when the target can't be replaced (a directory, a file without write
// permission) or the new file can't be created or opened.
bool open_output(const char* path, OutputFile& output);

// Opens `second` for writing another new file for the target of `first`,
// which open_output opened: beside that target, with the mode `first`'s new
// file has, so that either of the two may take its place.  A target written
// straight into is opened again by open_output.  False as open_output.
bool open_output_beside(const OutputFile& first, OutputFile& second);

// Closes the stream of `output` checked and leaves the new file whole
// beside the target for place_output; false with `output.failure` set when
// a write or the close failed, the new file then removed.
bool finish_output(OutputFile& output);

// Renames the new file that finish_output left over the target (a target
// written straight into holds its bytes already); false with
// `output.failure` set when the output is not finished or the rename
// failed, the new file then removed.
bool place_output(OutputFile& output);

// finish_output, then place_output.
bool commit_output(OutputFile& output);

// Closes the stream of `output` unchecked and removes the new file; the
// target stays as it was (as far as it was not written straight into).
void discard_output(OutputFile& output);

// Writes `size` bytes to `path` through an OutputFile; false with the reason
// in `failure` when a step fails.
bool write_output(const char* path, const void* data, std::size_t size, std::string& failure);

}  // namespace vorska
