// Shared pieces of the fuzz harnesses: property checks that stop the run,
// a scratch directory for the stages that work on files, and the decoders the
// harnesses check the writers against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "driver/common/file_io.h"
#include "system/file_read.h"

namespace vorska::fuzz {

// Stops the run with `what` on standard error when `condition` is false, so
// that libFuzzer keeps the input as a finding.
void require(bool condition, const char* what);

// Makes a fresh temporary directory for the stages that work on files in the
// current directory (removed at exit) and sends standard output to
// /dev/null, where the stages' size lines go.  Call once, from
// LLVMFuzzerInitialize.
void make_scratch_dir();

// Makes the scratch directory the current one for the object's lifetime, so
// that libFuzzer's own paths (corpus, artifacts) keep their meaning.
struct InScratchDir {
    InScratchDir();
    ~InScratchDir();
    InScratchDir(const InScratchDir&) = delete;
    InScratchDir& operator=(const InScratchDir&) = delete;
};

// Reads the whole file at `path`; an empty result when it can't be read.
Bytes read_bytes(const char* path);

// Writes `bytes` to the file at `path`, stopping the run when it can't.
void write_bytes_or_stop(const char* path, std::span<const std::uint8_t> bytes);

// Decodes the packed stream of `packed`: bytes 0..15 as they stand, then a
// nonzero byte for itself and 0x00 n for n zeros (256 for n = 0).  False when
// a run pair lacks its count byte.
bool unpack_stream(std::span<const std::uint8_t> packed, Bytes& out);

// True when every run of zeros in the stream of `packed` is written in the
// one canonical way: no run pair with a count of 1..255 is followed directly
// by another run pair, and the stream ends on no open pair.
bool is_canonical_stream(std::span<const std::uint8_t> packed);

}  // namespace vorska::fuzz
