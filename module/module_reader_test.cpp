/*
 * Exercises the module reader by building modules with the test helpers, packing them, and
 * comparing what read_module, relocated_offsets and relocate_module give back with the images the
 * modules came from. Golden files pin the exact bytes of small modules; a low and a high image,
 * fixed or random, supply larger ones, the high image serving to decide which bytes the bmap
 * marks. Other tests take sound files, cut, change or extend them, and check the error text and
 * offset or the warnings. Each test builds its own data, so they share no state and can run in any
 * order.
 */
#include "module/module_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "module/format.h"
#include "module/relocation_image.h"
#include "module/zero_run_packer.h"
#include "test_support.h"

namespace vorska {
namespace {

namespace fs = std::filesystem;

using testing::golden;
using testing::ImagePair;
using testing::make_module;
using testing::pack;
using testing::three_address_images;

// A program-like low image of `length` bytes: short instructions with
// scattered zeros, now and then a reserved block of zeros; the high image
// differs at random high bytes of addresses and may end early.
ImagePair random_images(std::size_t length, std::mt19937& random)
{
    ImagePair pair;
    // resize fills the low image with zeros, which the block step below relies on: it skips
    // forward without writing.
    pair.low.resize(length);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<std::size_t> block(1, 600);
    for (std::size_t j = 0; j < length;) {
        if (percent(random) < 2) {
            // The run is capped at what is left of the image, so j lands at most on length. With
            // length 700 and j at 650, a drawn block of 600 becomes 50.
            const std::size_t run = std::min(block(random), length - j);
            j += run;  // already zero
            continue;
        }
        // One byte in four is forced to zero, giving short zero runs beside the long blocks. The
        // packer thus meets both, mixed with literal bytes.
        pair.low[j++] = percent(random) < 25 ? 0 : static_cast<std::uint8_t>(byte(random));
    }
    // The copy has to come after the low image is complete, since the loop below changes single
    // bytes of it to make the differences.
    pair.high = pair.low;
    for (std::size_t j = 0; j < length; ++j) {
        if (percent(random) < 8) {
            // Adding one modulo 256 gives a different byte in every case: 0xFF becomes 0x00, which
            // still counts as a difference and so as a mark.
            pair.high[j] = static_cast<std::uint8_t>(pair.low[j] + 1);
        }
    }
    if (length > 0 && percent(random) < 20) {
        // Up to a quarter of the high image is cut off its end. For length 1000 it keeps between
        // 750 and 1000 bytes, and the low bytes without a partner are then expected to be marked.
        pair.high.resize(length -
                         std::uniform_int_distribution<std::size_t>(0, length / 4)(random));
    }
    return pair;
}

// The offsets whose bytes differ between the two images, past the end of
// the high image included.
std::vector<std::size_t> differing_offsets(const ImagePair& pair)
{
    std::vector<std::size_t> offsets;
    for (std::size_t j = 0; j < pair.low.size(); ++j) {
        // The length test must stand first, as it keeps the comparison from indexing past a
        // shorter high image. With 100 low and 80 high bytes, offsets 80 to 99 are all reported,
        // whatever their values.
        if (j >= pair.high.size() || pair.low[j] != pair.high[j]) {
            offsets.push_back(j);
        }
    }
    return offsets;
}

// ---- Golden files: small modules checked byte by byte ----------------------

TEST(ModuleReaderGolden, ThreeAddressModuleIsWrittenAndReadInBothForms)
{
    const ImagePair pair = three_address_images();
    const Bytes unpacked = golden("three_addresses.dll");
    const Bytes packed = golden("three_addresses_packed.dll");
    ASSERT_EQ(unpacked.size(), 288U);
    ASSERT_EQ(packed.size(), 35U);
    EXPECT_EQ(make_module(pair.low, pair.high), unpacked);
    EXPECT_EQ(pack(unpacked), packed);

    // The loop runs over addresses so that comparing the pointer with &packed tells which form is
    // being read. The bytes themselves carry no such label.
    for (const Bytes* file : {&unpacked, &packed}) {
        const ModuleReading reading = read_module(*file);
        // The streamed text is evaluated only when the assertion fails, that is, when error is
        // set, so the dereference does not touch an empty optional. The warnings.front() below
        // relies on the same behaviour.
        ASSERT_FALSE(reading.error) << reading.error->message;
        EXPECT_EQ(reading.form, file == &packed ? ModuleForm::packed : ModuleForm::unpacked);
        EXPECT_FALSE(reading.ambiguous);
        // This is the one header field that differs between the two forms here: 288 in the
        // unpacked file, 35 in the packed one. The checksum is the same in both because it covers
        // the unpacked bytes.
        EXPECT_EQ(reading.header.file_size, file->size() & 0xFFFF);
        EXPECT_EQ(reading.header.code_size, 0x0100);
        EXPECT_EQ(reading.header.bmap_size, 0x0020);
        EXPECT_EQ(reading.header.checksum, 0x028C);
        EXPECT_EQ(reading.computed_checksum, 0x028C);
        EXPECT_EQ(reading.unpacked, unpacked);
        EXPECT_TRUE(reading.warnings.empty()) << reading.warnings.front().message;
    }
}

TEST(ModuleReaderGolden, NineCodeBytesPackAcrossTheBmapBorder)
{
    const Bytes unpacked = golden("nine_code_bytes.dll");
    const Bytes packed = golden("nine_code_bytes_packed.dll");
    EXPECT_EQ(pack(unpacked), packed);
    const ModuleReading reading = read_module(packed);
    ASSERT_FALSE(reading.error) << reading.error->message;
    EXPECT_EQ(reading.form, ModuleForm::packed);
    EXPECT_EQ(reading.header.file_size, 33);
    EXPECT_EQ(reading.header.checksum, 0x0250);
    EXPECT_EQ(reading.unpacked, unpacked);
    std::vector<std::size_t> offsets;
    ASSERT_TRUE(relocated_offsets(reading.unpacked, offsets));
    // Both marks fall into bmap byte 2 (18 / 8 and 23 / 8), so bmap bytes 0 and 1 are zero. A run
    // of zeros at the end of the code goes straight on into them, and the reader must not stop a
    // run at the border.
    EXPECT_EQ(offsets, (std::vector<std::size_t>{18, 23}));
}

TEST(ModuleReaderGolden, EmptyModuleIsSoundWithAWarning)
{
    const Bytes empty = golden("empty.dll");
    EXPECT_EQ(empty, (Bytes{0x4C, 0x30, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(make_module({}, {}), empty);
    // Both forms of the empty module are bare headers, so length cannot tell them apart; file_size
    // does, with 0 for unpacked and 10 for packed. Reading the packed one must put the 0 back for
    // the comparison with empty to hold.
    const Bytes packed = pack(empty);
    for (const Bytes* file : {&empty, &packed}) {
        const ModuleReading reading = read_module(*file);
        ASSERT_FALSE(reading.error) << reading.error->message;
        EXPECT_EQ(reading.form, file == &empty ? ModuleForm::unpacked : ModuleForm::packed);
        EXPECT_EQ(reading.unpacked, empty);
        ASSERT_EQ(reading.warnings.size(), 1U);
        EXPECT_EQ(reading.warnings[0].message, "empty module: no code");
        Bytes code;
        ASSERT_TRUE(relocate_module(reading.unpacked, 0x40, code));
        // The result has code_size bytes, here none, although the module itself holds 10. The
        // header is not copied into an empty code image.
        EXPECT_TRUE(code.empty());
    }
}

TEST(ModuleReaderGolden, RelocationAddsThePageAtMarkedBytesOnly)
{
    const Bytes unpacked = golden("three_addresses.dll");
    Bytes code;
    ASSERT_TRUE(relocate_module(unpacked, 0x80, code));
    ASSERT_EQ(code.size(), 256U);
    Bytes expected(unpacked.begin(), unpacked.begin() + 256);
    // The three marked bytes are zero in the file, so adding page 0x80 leaves 0x80 itself.
    // Comparing the whole image also shows that no unmarked byte moved.
    expected[20] = expected[23] = expected[27] = 0x80;
    EXPECT_EQ(code, expected);
}

// ---- Round trips through the builder's own stages -----------------------

TEST(ModuleReaderRoundTrip, EverySizeClassPackedAndUnpacked)
{
    // A fixed seed repeats the same images on each run with one standard library. The
    // distributions are not specified bit for bit, so another library may draw other images from
    // the same seed.
    std::mt19937 random(20261222);
    // Up to 56 pages a build passes the size limit; the reader takes every
    // module a header can describe, up to 255 pages, some of them longer
    // than 65535 bytes.
    const std::size_t lengths[] = {1,     9,     10,    15,    16,    17,    28,    255,   256,
                                   257,   511,   512,   1000,  2048,  4095,  4097,  8191,  12345,
                                   14335, 14336, 14337, 30000, 58112, 58113, 58368, 65000, 65280};
    for (const std::size_t length : lengths) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("length " + std::to_string(length) + " round " + std::to_string(round));
            const ImagePair pair = random_images(length, random);
            const Bytes module = make_module(pair.low, pair.high);
            const Bytes packed = pack(module);
            const ModuleSizes sizes = module_sizes(length);
            for (const Bytes* file : {&module, &packed}) {
                const ModuleReading reading = read_module(*file);
                ASSERT_FALSE(reading.error) << reading.error->message;
                EXPECT_EQ(reading.unpacked, module);
                EXPECT_EQ(reading.header.code_size, sizes.code_size);
                EXPECT_EQ(reading.header.bmap_size, sizes.bmap_size);
                // The field holds the low 16 bits of the length: a 65664-byte module stores 128.
                // Comparing with the full size would fail for the longest modules.
                EXPECT_EQ(reading.header.file_size, file->size() & 0xFFFF);
                EXPECT_EQ(reading.computed_checksum, reading.header.checksum);
                // When packing leaves the length unchanged, the two forms may even be the same
                // bytes and both readings may hold, so form and ambiguous are checked only when
                // the lengths differ.
                if (packed.size() != module.size()) {
                    EXPECT_EQ(reading.form,
                              file == &module ? ModuleForm::unpacked : ModuleForm::packed);
                    EXPECT_FALSE(reading.ambiguous);
                }
            }

            std::vector<std::size_t> offsets;
            ASSERT_TRUE(relocated_offsets(module, offsets));
            // Marks below offset 10 belong to this list too, since the random images may differ
            // there. The relocation check below has to leave them out itself.
            EXPECT_EQ(offsets, differing_offsets(pair));
            for (const unsigned page : {0U, 1U, 0x5AU, 0xFFU}) {
                Bytes code;
                ASSERT_TRUE(relocate_module(module, static_cast<std::uint8_t>(page), code));
                Bytes expected = pair.low;
                // The expected image is put together without the reader: the low image, zero fill
                // to whole pages, then the module's header over the first ten bytes, because the
                // builder writes it there whatever the image held.
                expected.resize(sizes.code_size, 0);
                std::copy(module.begin(), module.begin() + header_size, expected.begin());
                for (const std::size_t j : offsets) {
                    if (j >= header_size) {
                        // The sum wraps modulo 256, as in the reader: a stored 0xF0 with page 0x5A
                        // becomes 0x4A. Page 0 in the list checks that the code then comes back
                        // unchanged.
                        expected[j] = static_cast<std::uint8_t>(expected[j] + page);
                    }
                }
                EXPECT_EQ(code, expected) << "page " << page;
            }
        }
    }
}

// A module of `pages` pages whose packed form is `packed_length` bytes long:
// literal bytes after the prefix, then zeros to the end of the bmap.
Bytes module_packing_to(std::size_t pages, std::size_t packed_length)
{
    // A page brings 256 code bytes and 32 bmap bytes, 288 in all, so 232 pages make 66816 bytes.
    const std::size_t unpacked = pages * page_size * 9 / 8;
    // One more literal makes the packed form one byte longer, or one byte shorter when it also
    // saves a run pair. The length thus climbs in steps of one and cannot jump over a target that
    // it passes.
    for (std::size_t literals = 1; literals < pages * page_size - reserved_prefix_size;
         ++literals) {
        const std::size_t zeros = unpacked - reserved_prefix_size - literals;
        // The division rounds up because a last, shorter run still costs a whole two-byte pair.
        const std::size_t pairs = (zeros + max_run_length - 1) / max_run_length;
        if (reserved_prefix_size + literals + 2 * pairs == packed_length) {
            Bytes low(pages * page_size, 0x00);
            std::fill_n(low.begin() + static_cast<std::ptrdiff_t>(reserved_prefix_size), literals,
                        0x5A);
            // Equal images leave no marks, so the bmap is all zeros and prolongs the run that
            // starts after the literals. The count above depends on that.
            return make_module(low, low);
        }
    }
    ADD_FAILURE() << "no module of " << pages << " pages packs to " << packed_length << " bytes";
    return {};
}

// A module of 228 pages or more is longer than 65535 bytes: its header holds
// the low 16 bits of its length, and a packed form can be exactly that long.
// The file's length at full width tells the forms apart.
TEST(ModuleReaderForm, PackedLengthEqualToTheLowBitsOfTheUnpackedLength)
{
    for (const std::size_t pages : {std::size_t{232}, std::size_t{240}, std::size_t{255}}) {
        SCOPED_TRACE(std::to_string(pages) + " pages");
        const std::size_t unpacked_size = pages * page_size * 9 / 8;
        // For 232 pages the target is 66816 & 0xFFFF = 1280 bytes, so the packed file's length
        // equals the file_size value that the unpacked file carries.
        const Bytes module = module_packing_to(pages, unpacked_size & 0xFFFF);
        ASSERT_EQ(module.size(), unpacked_size);
        const Bytes packed = pack(module);
        ASSERT_EQ(packed.size(), unpacked_size - 0x10000);
        EXPECT_EQ(get_le16(packed.data() + file_size_offset),
                  get_le16(module.data() + file_size_offset));
        for (const Bytes* file : {&module, &packed}) {
            const ModuleReading reading = read_module(*file);
            ASSERT_FALSE(reading.error) << reading.error->message;
            EXPECT_EQ(reading.form, file == &packed ? ModuleForm::packed : ModuleForm::unpacked);
            EXPECT_EQ(reading.unpacked, module);
        }
        // The unpacked file cut to that length is still a cut file.
        const Bytes cut(module.begin(),
                        module.begin() + static_cast<std::ptrdiff_t>(packed.size()));
        // The cut file is just as long as its file_size field says, which is what a packed file
        // looks like. The reader must still report the full length: for 232 pages, 1280 bytes
        // present and 66816 wanted.
        const ModuleReading reading = read_module(cut);
        ASSERT_TRUE(reading.error);
        EXPECT_EQ(reading.error->message, "file ends after " + std::to_string(cut.size()) +
                                              " bytes, file_size gives " +
                                              std::to_string(unpacked_size));
    }
}

// A file without a zero byte after the prefix is its own packed form: both
// readings hold and give the same bytes.
TEST(ModuleReaderForm, FileWithoutZerosReadsBothWays)
{
    ImagePair pair;
    for (std::size_t j = 0; j < 512; ++j) {
        // The values run from 1 to 255 and start again at 1, so no code byte is zero. 512 bytes
        // are two whole pages, which leaves no zero fill either.
        pair.low.push_back(static_cast<std::uint8_t>(1 + j % 255));
    }
    pair.high = pair.low;
    for (std::size_t j = 0; j < pair.low.size(); j += 8) {
        pair.high[j] = static_cast<std::uint8_t>(pair.low[j] + 1);  // no bmap byte is zero
    }
    const Bytes module = make_module(pair.low, pair.high);
    // This checks the setup: the packer found nothing to shorten, so file_size and all other bytes
    // agree in both forms.
    ASSERT_EQ(pack(module), module);
    const ModuleReading reading = read_module(module);
    ASSERT_FALSE(reading.error) << reading.error->message;
    EXPECT_TRUE(reading.ambiguous);
    EXPECT_EQ(reading.form, ModuleForm::unpacked);
    EXPECT_EQ(reading.unpacked, module);
    ASSERT_FALSE(reading.warnings.empty());
    EXPECT_EQ(reading.warnings[0].message,
              "the file reads both as unpacked and as packed (with the same bytes); "
              "taken as unpacked");
}

// Runs of exactly two zeros pack to pairs 00 02 of the same length: the
// packed file is as long as the unpacked one, and its checksum decides.
TEST(ModuleReaderForm, ChecksumDecidesBetweenFormsOfEqualLength)
{
    ImagePair pair;
    for (std::size_t j = 0; j < 256; ++j) {
        pair.low.push_back(static_cast<std::uint8_t>(1 + j % 200));
    }
    // These are the only zeros after the prefix. Packing turns 00 00 into 00 02, so the two files
    // differ in the byte at offset 41 alone. Read as unpacked, the packed file sums to 2 more than
    // its checksum, and that reading fails.
    pair.low[40] = pair.low[41] = 0;
    pair.high = pair.low;
    for (std::size_t j = 0; j < pair.low.size(); j += 8) {
        pair.high[j] = static_cast<std::uint8_t>(pair.low[j] + 1);
    }
    const Bytes module = make_module(pair.low, pair.high);
    const Bytes packed = pack(module);
    ASSERT_EQ(packed.size(), module.size());
    ASSERT_NE(packed, module);

    const ModuleReading from_packed = read_module(packed);
    ASSERT_FALSE(from_packed.error) << from_packed.error->message;
    EXPECT_EQ(from_packed.form, ModuleForm::packed);
    EXPECT_FALSE(from_packed.ambiguous);
    EXPECT_EQ(from_packed.unpacked, module);

    const ModuleReading from_unpacked = read_module(module);
    ASSERT_FALSE(from_unpacked.error) << from_unpacked.error->message;
    EXPECT_EQ(from_unpacked.form, ModuleForm::unpacked);
    EXPECT_FALSE(from_unpacked.ambiguous);
}

// ---- Damaged files -------------------------------------------------------

// Every cut of a sound file, one byte at a time, is a clean error whose
// offset lies within what is left.  Each prefix is a separate allocation of
// its own size, so that a read past it shows under the address sanitizer.
TEST(ModuleReaderDamage, EveryPrefixIsAnError)
{
    std::mt19937 random(7);
    const ImagePair pair = random_images(700, random);
    const Bytes big = make_module(pair.low, pair.high);
    // The set covers both forms, a zero run across the bmap border, and a random module of three
    // pages (700 bytes rounded up to 768, plus 96 of bmap).
    const Bytes files[] = {golden("three_addresses.dll"), golden("three_addresses_packed.dll"),
                           golden("nine_code_bytes_packed.dll"), big, pack(big)};
    for (const Bytes& file : files) {
        for (std::size_t cut = 0; cut < file.size(); ++cut) {
            const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
            const ModuleReading reading = read_module(prefix);
            ASSERT_TRUE(reading.error) << "prefix of " << cut << " of " << file.size() << " bytes";
            EXPECT_FALSE(reading.error->message.empty());
            EXPECT_LE(reading.error->offset, cut);
            // An empty result shows that no prefix was taken for a completely decoded file with a
            // wrong checksum, the one error that keeps its bytes.
            EXPECT_TRUE(reading.unpacked.empty());
        }
    }
}

// Random bytes changed in sound files: whatever the reading, a sound one
// has exactly the unpacked size and a sum that holds, a damaged one says
// where, within the file.
TEST(ModuleReaderDamage, ChangedBytesNeverGiveAFalseReading)
{
    std::mt19937 random(99);
    const ImagePair pair = random_images(1500, random);
    const Bytes module = make_module(pair.low, pair.high);
    const Bytes files[] = {module, pack(module), golden("three_addresses_packed.dll")};
    for (const Bytes& file : files) {
        std::uniform_int_distribution<std::size_t> where(0, file.size() - 1);
        std::uniform_int_distribution<int> value(0, 255);
        for (int round = 0; round < 500; ++round) {
            Bytes changed = file;
            // One to three bytes are changed, depending on the round. A draw may hit the same
            // place twice or write the value already there, so a file can come through unchanged.
            for (int n = 0; n < 1 + round % 3; ++n) {
                changed[where(random)] = static_cast<std::uint8_t>(value(random));
            }
            const ModuleReading reading = read_module(changed);
            // A sound reading is allowed here and is not compared with the original module: two
            // changes can cancel out in the sum, such as one byte up by 1 and another down by 1,
            // and bytes 10 to 15 are not summed at all.
            if (reading.error) {
                EXPECT_LE(reading.error->offset, changed.size());
                continue;
            }
            const std::size_t code_size = reading.header.code_size;
            EXPECT_EQ(reading.unpacked.size(),
                      code_size == 0 ? header_size : code_size + code_size / 8);
            EXPECT_EQ(reading.computed_checksum, reading.header.checksum);
        }
    }
}

// One damaged file with the exact error expected for it. The message is compared in full, so
// rewording one in the reader means changing it here as well.
struct DamageCase {
    const char* name;
    Bytes file;
    std::size_t offset;
    std::string message;
};

// Takes the file by value and changes the copy, so the golden bytes stay intact for the next case.
// The offset must lie inside the file, as nothing checks it.
Bytes with_byte(Bytes file, std::size_t at, std::uint8_t value)
{
    file[at] = value;
    return file;
}

// Overwrites the two bytes at the offset and the one after it, so both must exist in the file. The
// checksum is not adjusted, which matters when the field changed is not the one under test.
Bytes with_le16(Bytes file, std::size_t at, std::uint64_t value)
{
    put_le16(file.data() + at, value);
    return file;
}

// The added bytes are nonzero, so they cannot be mistaken for zero fill or the start of a run
// pair.
Bytes appended(Bytes file, std::size_t count)
{
    file.insert(file.end(), count, 0x55);
    return file;
}

// Most cases break a single thing, but some break two and so fix the order of the checks:
// code_size 0x0180 also disagrees with bmap_size 0x0020, yet the page rule is the one reported.
// Offsets point at the field at fault, at the start of a bad run pair, or at the end of the data.
std::vector<DamageCase> damage_cases()
{
    const Bytes unpacked = golden("three_addresses.dll");
    const Bytes packed = golden("three_addresses_packed.dll");  // ends ... 00 1C
    const Bytes empty = golden("empty.dll");
    Bytes cut_pair(packed.begin(), packed.end() - 1);
    // With file_size lowered to 34 to match, the missing count byte is the only fault left.
    // Otherwise the reader would report a file cut short instead of the lone zero at offset 33.
    put_le16(cut_pair.data() + file_size_offset, cut_pair.size());
    // The stream cases change the last count, 0x1C or 28 zeros, which fills the module to 288
    // bytes. A count of 0x1D gives 289 and is reported at the pair, offset 33; 0x1B gives 287 and
    // is reported at the end, offset 35.
    return {
        {"magic first byte", with_byte(unpacked, 0, 0x4D), 0,
         "not a module: byte 0 is 4D, a module starts with 4C 30"},
        {"magic second byte", with_byte(packed, 1, 0x31), 1,
         "not a module: byte 1 is 31, a module starts with 4C 30"},
        {"not a module at all", Bytes{'#', '!', '/', 'b', 'i', 'n'}, 0,
         "not a module: byte 0 is 23, a module starts with 4C 30"},
        {"header cut short", Bytes{0x4C, 0x30, 0x20}, 3,
         "file ends inside the module header (3 of 10 bytes)"},
        {"code_size not whole pages", with_le16(unpacked, code_size_offset, 0x0180), 4,
         "code_size 0x0180 is not a multiple of 256"},
        {"bmap_size not an eighth", with_le16(packed, bmap_size_offset, 0x0040), 6,
         "bmap_size 0x0040 is not code_size / 8 (0x0020)"},
        {"unpacked checksum", with_le16(unpacked, checksum_offset, 0x028D), 8,
         "checksum is 0x028D, the bytes from offset 16 on sum to 0x028C"},
        {"unpacked content changed", with_byte(unpacked, 100, 0x01), 8,
         "checksum is 0x028C, the bytes from offset 16 on sum to 0x028D"},
        {"packed checksum", with_le16(packed, checksum_offset, 0x1234), 8,
         "checksum is 0x1234, the bytes from offset 16 on sum to 0x028C"},
        {"unpacked file_size", with_le16(unpacked, file_size_offset, 200), 2,
         "file_size is 200, the file and code_size + bmap_size are 288"},
        {"packed file cut short", with_le16(packed, file_size_offset, 36), 35,
         "file ends after 35 bytes, file_size gives 36"},
        {"bytes after a packed module", appended(packed, 3), 35,
         "3 bytes after the end of the module (file_size 35)"},
        {"bytes after an unpacked module", appended(unpacked, 1), 288,
         "1 byte after the end of the module (file_size 288)"},
        {"run pair at the very end", cut_pair, 33, "run pair cut off at the end of the file"},
        {"stream decodes to too many bytes", with_byte(packed, 34, 0x1D), 33,
         "packed stream decodes to more than 288 bytes (code_size + bmap_size)"},
        {"stream decodes to too few bytes", with_byte(packed, 34, 0x1B), 35,
         "packed stream ends after 287 of 288 bytes (code_size + bmap_size)"},
        {"prefix shorter than 16 bytes",
         with_le16(Bytes(unpacked.begin(), unpacked.begin() + 12), file_size_offset, 12), 2,
         "file_size 12 is shorter than the 16-byte reserved prefix"},
        {"empty module with bytes after it", appended(empty, 2), 10,
         "2 bytes after the end of the empty module"},
        {"empty module with a file_size", with_le16(empty, file_size_offset, 288), 2,
         "file_size is 288, the empty module is 0 unpacked or 10 packed"},
        {"empty module with a checksum", with_le16(empty, checksum_offset, 1), 8,
         "checksum is 0x0001, the bytes from offset 16 on sum to 0x0000"},
    };
}

TEST(ModuleReaderDamage, EachFaultHasItsMessageAndOffset)
{
    for (const DamageCase& damage : damage_cases()) {
        SCOPED_TRACE(damage.name);
        const ModuleReading reading = read_module(damage.file);
        ASSERT_TRUE(reading.error);
        EXPECT_EQ(reading.error->offset, damage.offset);
        EXPECT_EQ(reading.error->message, damage.message);
    }
}

TEST(ModuleReaderDamage, WrongChecksumStillGivesTheDecodedBytes)
{
    const Bytes packed = with_le16(golden("three_addresses_packed.dll"), checksum_offset, 0x1234);
    const ModuleReading reading = read_module(packed);
    ASSERT_TRUE(reading.error);
    EXPECT_EQ(reading.form, ModuleForm::packed);
    EXPECT_EQ(reading.computed_checksum, 0x028C);
    // The decoded bytes keep the wrong checksum as stored, while file_size is back at its unpacked
    // value. The correct sum is found only in computed_checksum.
    EXPECT_EQ(reading.unpacked, with_le16(golden("three_addresses.dll"), checksum_offset, 0x1234));
}

// ---- Warnings on the bmap ------------------------------------------------

// Sets the bmap bit of code byte `index` in the unpacked `module` and mends
// its checksum.
Bytes with_mark(Bytes module, std::size_t index)
{
    const std::size_t code_size = get_le16(module.data() + code_size_offset);
    // The bmap follows the code directly, eight code bytes to a bmap byte: with a code_size of
    // 256, index 100 lies in byte 256 + 12.
    std::uint8_t& byte = module[code_size + index / bits_per_bmap_byte];
    const std::uint8_t before = byte;
    byte = static_cast<std::uint8_t>(byte | bmap_bit(index));
    // Only the growth of the byte is added, because it may already hold other marks. Marking 28 in
    // the three-address module turns 0x10, the mark of byte 27, into 0x18 and raises the sum by 8.
    // Setting a bit that is already set changes nothing.
    const std::uint64_t sum = get_le16(module.data() + checksum_offset) + byte - before;
    put_le16(module.data() + checksum_offset, sum);
    return module;
}

TEST(ModuleReaderWarnings, MarksWhereNoAddressCanBe)
{
    const Bytes unpacked = golden("three_addresses.dll");
    struct Case {
        std::size_t index;
        std::size_t offset;
        std::string message;
    };
    // Index 28 is the first offset counted as zero fill and so tests the border, 100 lies well
    // inside the fill, and 3 falls under the header, which has a warning of its own.
    const Case cases[] = {
        {100, 100, "1 relocated byte in the zero fill past the program (from offset 28)"},
        {28, 28, "1 relocated byte in the zero fill past the program (from offset 28)"},
        {3, 3, "1 relocated byte under the module header (offsets 0 to 9), left as stored"},
    };
    for (const Case& mark : cases) {
        SCOPED_TRACE(mark.index);
        for (const Bytes& file :
             {with_mark(unpacked, mark.index), pack(with_mark(unpacked, mark.index))}) {
            const ModuleReading reading = read_module(file);
            ASSERT_FALSE(reading.error) << reading.error->message;
            ASSERT_EQ(reading.warnings.size(), 1U);
            // The packed file must give the same offset as the unpacked one, so mark 100 is
            // reported as 100 although the packed file is much shorter than that.
            EXPECT_EQ(reading.warnings[0].offset, mark.offset);
            EXPECT_EQ(reading.warnings[0].message, mark.message);
        }
    }
    // Several marks in the fill are gathered into one warning that gives their number and the
    // offset of the first. 255 is the last code byte and has the last bit of the bmap.
    const Bytes two = with_mark(with_mark(unpacked, 200), 255);
    const ModuleReading reading = read_module(two);
    ASSERT_EQ(reading.warnings.size(), 1U);
    EXPECT_EQ(reading.warnings[0].offset, 200U);
    EXPECT_EQ(reading.warnings[0].message,
              "2 relocated bytes in the zero fill past the program (from offset 28)");
}

TEST(ModuleReaderWarnings, MarkedHeaderBytesAreNotRelocated)
{
    const Bytes module = with_mark(golden("three_addresses.dll"), 3);
    Bytes code;
    ASSERT_TRUE(relocate_module(module, 0x12, code));
    // Byte 3 is the high byte of file_size, 0x01 for 288. Were its mark obeyed, page 0x12 would
    // turn it into 0x13 and spoil the header.
    EXPECT_TRUE(std::equal(code.begin(), code.begin() + header_size, module.begin()));
    EXPECT_EQ(code[20], 0x12);
}

TEST(ModuleReaderRelocate, ShortModuleIsRefused)
{
    const Bytes unpacked = golden("three_addresses.dll");
    // The vector starts with content so that the check below shows a refused call leaves it empty
    // rather than holding old bytes.
    Bytes code{1, 2, 3};
    EXPECT_FALSE(relocate_module(Bytes(unpacked.begin(), unpacked.end() - 1), 1, code));
    EXPECT_TRUE(code.empty());
    // Two bytes do not even reach the code_size field, so the length must be checked before the
    // header is read.
    EXPECT_FALSE(relocate_module(Bytes{0x4C, 0x30}, 1, code));
    std::vector<std::size_t> offsets;
    EXPECT_FALSE(relocated_offsets(Bytes(unpacked.begin(), unpacked.begin() + 100), offsets));
}

// A code_size that is not a multiple of 8 needs one bmap byte more than
// code_size / 8 for the bits of its last code bytes.
TEST(ModuleReaderRelocate, PartialLastBmapByteMustBeThere)
{
    // code_size 11: the header, code byte 10, then one bmap byte of the two
    // that hold the bits of code bytes 0..10.
    const Bytes one_bmap_byte{0x4C, 0x30, 0x00, 0x00, 0x0B, 0x00,
                              0x01, 0x00, 0x00, 0x00, 0x77, 0xFF};
    Bytes code;
    std::vector<std::size_t> offsets;
    // Eleven code bytes need 11 bits, hence two bmap bytes, while 11 / 8 gives 1. The file is as
    // long as its bmap_size field of 1 suggests, and must still be refused.
    EXPECT_FALSE(relocate_module(one_bmap_byte, 1, code));
    EXPECT_FALSE(relocated_offsets(one_bmap_byte, offsets));

    Bytes two_bmap_bytes = one_bmap_byte;
    // Bits count from the top of a bmap byte: code byte 10 is bit 2 of the second one, 0x80 >> 2 =
    // 0x20. The bmap_size field stays at 1, so the length needed follows from code_size.
    two_bmap_bytes.push_back(0x20);  // marks code byte 10
    ASSERT_TRUE(relocate_module(two_bmap_bytes, 1, code));
    ASSERT_EQ(code.size(), 11U);
    EXPECT_EQ(code[10], 0x78);
    ASSERT_TRUE(relocated_offsets(two_bmap_bytes, offsets));
    // The first bmap byte, 0xFF, marks code bytes 0 to 7. They are listed here although they lie
    // under the header, where relocation leaves them alone.
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 10}));
}

}  // namespace
}  // namespace vorska
