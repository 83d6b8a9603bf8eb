/*
 * Packs in one forward pass: the reserved prefix is copied as it stands, and after it nonzero
 * bytes are copied while runs of zeros become pairs of a mark and a count. The buffer is sized for
 * the worst case beforehand, so the pass writes without bound checks, and is then cut to the
 * length reached. That length is stored last, since it is known only at the end.
 */
#include "module/zero_run_packer.h"

#include <cstring>

#include "module/format.h"
#include "module/word.h"

namespace vorska {
namespace {

// Writes the packed form of the `size` bytes at `module` to `out`, which
// holds largest_packed_length(size) bytes, and gives its length.  Eight bytes
// that hold no zero, or only zeros, go in one step.
std::size_t pack_into(const std::uint8_t* module, std::size_t size, std::uint8_t* out)
{
    std::size_t length = 0;
    const std::size_t prefix = size < reserved_prefix_size ? size : reserved_prefix_size;
    for (; length < prefix; ++length) {
        out[length] = module[length];
    }
    std::size_t run = 0;
    const auto end_run = [&] {
        if (run != 0) {
            out[length++] = run_pair_mark;
            out[length++] = static_cast<std::uint8_t>(run);
            run = 0;
        }
    };
    std::size_t j = prefix;
    while (j < size) {
        if (j + word_size <= size) {
            const std::uint64_t word = load_word(module + j);
            if (word == 0) {
                run += word_size;
                // A step of eight can pass the limit: 255 and 8 make 263, so a full pair goes out
                // and 7 zeros stay in the run. One subtraction is enough, as `run` was below the
                // limit before.
                if (run >= max_run_length) {
                    out[length++] = run_pair_mark;
                    out[length++] = 0;
                    run -= max_run_length;
                }
                j += word_size;
                continue;
            }
            if (has_no_zero_byte(word)) {
                end_run();
                std::memcpy(out + length, module + j, word_size);
                length += word_size;
                j += word_size;
                continue;
            }
        }
        // A word that mixes zeros with other bytes, or a tail shorter than a word, goes byte by
        // byte; after at most eight bytes the word steps are tried again.
        const std::size_t stop = j + word_size < size ? j + word_size : size;
        for (; j < stop; ++j) {
            const std::uint8_t byte = module[j];
            if (byte == 0) {
                if (++run == max_run_length) {
                    out[length++] = run_pair_mark;
                    out[length++] = 0;
                    run = 0;
                }
            } else {
                end_run();
                out[length++] = byte;
            }
        }
    }
    end_run();
    // An output shorter than four bytes has no room for the length field.
    if (length >= file_size_offset + 2) {
        put_le16(out + file_size_offset, length);
    }
    return length;
}

}  // namespace

bool pack_module_bytes(const std::uint8_t* module, std::size_t size, Bytes& packed)
{
    // `module` must not point into `packed`, which is cleared before the bytes are read.
    packed.clear();
    if (!try_resize(packed, largest_packed_length(size))) {
        return false;
    }
    packed.resize(pack_into(module, size, packed.data()));
    return true;
}

}  // namespace vorska
