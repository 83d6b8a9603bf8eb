/*
 * Checks that the copying code turns one assembly source into files that differ only in their ORG
 * operand, and that it fails when a source or an output can't be used. Two tables drive the text
 * rules and the ORG report, and each row runs both from a file on disk and from a source in
 * memory. The larger file tests take the in-memory result of make_origin_variants as their
 * expected text, so the two routes are held to agree, while literal strings pin down chosen spots.
 * Output names are relative, so each test enters a fresh temporary directory before it writes.
 */
#include "source/origin_variants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "test_support.h"

namespace vorska {
namespace {

using testing::read_text;
using testing::ScopedCurrentDir;
using testing::TempDir;
using testing::write_text;

// Two variants one page apart, as a build writes them.
constexpr OriginVariant two_variants[] = {{"1.a", 0}, {"2.a", 1}};

// Writes the two variants of the source at `path`.
bool write_build_variants_of(const char* path)
{
    // The report is dropped here; tests that look at it call write_origin_variants themselves.
    OrgLine org;
    return write_origin_variants(path, two_variants, org);
}

// In the order of two_variants: page 0 gives "#0000" and page 1 gives "#0100", so entry 0 of an
// in-memory result belongs to 1.a and entry 1 to 2.a. The operands are spelled out instead of
// coming from origin_operand, so a wrongly formatted operand in the files shows up as a mismatch.
constexpr std::string_view build_operands[] = {"#0000", "#0100"};
// The boundary tests count their offsets from this value. If the writer's chunk size changes and
// this doesn't, they still pass but no longer place a line end where a chunk ends.
constexpr std::size_t read_chunk = 64 * 1024;  // what the file writer reads at once

// A count of 0 gives an empty string, which the boundary test needs for its first shift.
std::string repeat(char c, std::size_t count)
{
    return std::string(count, c);
}

// `line` given `count` times, for texts long enough to be copied in bulk.
std::string lines(std::string_view line, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += line;
    }
    return text;
}

// The span points into the storage of `text`, so that text must outlive it. The length comes from
// the view, so a NUL inside a source doesn't cut it short.
std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A test name made of the case's name.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info)
{
    // GoogleTest takes only letters, digits and underscores in a parameter name and refuses
    // duplicates, so two cases may not differ in punctuation alone. "CR CR LF: one lone CR, one
    // line end" becomes "CR_CR_LF__one_lone_CR__one_line_end". The cast keeps a negative char away
    // from isalnum, for which it would be undefined.
    std::string name;
    for (const char c : std::string(info.param.name)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// One source with the whole text expected for operand "#0000" in `low` and for "#0100" in `high`.
// The two are equal exactly when the source has no line that is taken as the ORG line; the test
// derives the expected `found` from that.
struct VariantCase {
    const char* name;
    std::string source;
    std::string low;
    std::string high;
};

// Names a case in test output; without it the printer would dump the
// object's bytes, unused string buffer included.
void PrintTo(const VariantCase& c, std::ostream* out)
{
    *out << c.name;
}

// A new row must keep `low` and `high` different if and only if an ORG line is rewritten. Sources
// holding a NUL need the length given to the string, as "d\0b\n" would otherwise end after the d.
// In the row with nine lone CRs, the CRs all belong to one line: the first turns into a blank and
// the other eight stay. In "ORG\r1" the CR becomes the blank that makes the line an ORG line, so
// the blank is put in before the word is judged.
const VariantCase variant_cases[] = {
    {"empty source", "", "", ""},
    {"no ORG line", "\tld a,1\n\tret\n", "\tld a,1\r\n\tret\r\n", "\tld a,1\r\n\tret\r\n"},
    {"operand replaced", "ORG 8000h\nnop\n", "ORG #0000\r\nnop\r\n", "ORG #0100\r\nnop\r\n"},
    {"leading blanks and tabs kept", " \t ORG 8000h\n", " \t ORG #0000\r\n", " \t ORG #0100\r\n"},
    {"lower case and tab", "org\t#8000\n", "org\t#0000\r\n", "org\t#0100\r\n"},
    {"mixed case", "\tOrG 1\n", "\tOrG #0000\r\n", "\tOrG #0100\r\n"},
    {"two blanks: only the first kept", "ORG  8000h\n", "ORG #0000\r\n", "ORG #0100\r\n"},
    {"comment dropped", "\tORG 8000h ; start\n", "\tORG #0000\r\n", "\tORG #0100\r\n"},
    {"ORG alone is not the ORG line", "ORG\nORG 1\n", "ORG\r\nORG #0000\r\n",
     "ORG\r\nORG #0100\r\n"},
    {"longer word is not ORG", "ORGAN 1\nORG,1\nORG 2\n", "ORGAN 1\r\nORG,1\r\nORG #0000\r\n",
     "ORGAN 1\r\nORG,1\r\nORG #0100\r\n"},
    {"label before ORG", "start: ORG 1\n", "start: ORG 1\r\n", "start: ORG 1\r\n"},
    {"ORG in a comment", "; ORG 1\n", "; ORG 1\r\n", "; ORG 1\r\n"},
    {"only the first ORG line", "ORG 1\nORG 2\n", "ORG #0000\r\nORG 2\r\n",
     "ORG #0100\r\nORG 2\r\n"},
    {"non-ASCII letters are not folded", "\xD2RG 1\n", "\xD2RG 1\r\n", "\xD2RG 1\r\n"},
    {"CR LF is one line end", "a\r\nb\r\n", "a\r\nb\r\n", "a\r\nb\r\n"},
    {"lone CR after ORG becomes the blank", "ORG\r1\n", "ORG #0000\r\n", "ORG #0100\r\n"},
    {"only the first lone CR becomes a blank", "a\rb\rc\n", "a b\rc\r\n", "a b\rc\r\n"},
    {"CR CR LF: one lone CR, one line end", "a\r\r\n", "a \r\n", "a \r\n"},
    {"CR at the very end", "a\r", "a \r\n", "a \r\n"},
    {"last line without line end", "nop\n\tret", "nop\r\n\tret\r\n", "nop\r\n\tret\r\n"},
    {"Ctrl-Z ends the source", "nop\nre\x1Atx\nORG 1\n", "nop\r\nre\r\n", "nop\r\nre\r\n"},
    {"Ctrl-Z between CR and LF", "a\r\x1A\n", "a \r\n", "a \r\n"},
    {"NUL copied as it stands", std::string("d\0b\n", 4), std::string("d\0b\r\n", 5),
     std::string("d\0b\r\n", 5)},
    {"empty lines kept", "\n\nORG 1\n\n", "\r\n\r\nORG #0000\r\n\r\n", "\r\n\r\nORG #0100\r\n\r\n"},
    {"ORG line cut short by the end", "OR", "OR\r\n", "OR\r\n"},
    {"ORG line without line end", "ORG 5", "ORG #0000\r\n", "ORG #0100\r\n"},
    // Lines are copied whole, however long: no line is ever split in two.
    {"line of 254 characters", repeat('x', 254) + "\n", repeat('x', 254) + "\r\n",
     repeat('x', 254) + "\r\n"},
    {"line of 300 characters", repeat('x', 300) + "\n", repeat('x', 300) + "\r\n",
     repeat('x', 300) + "\r\n"},
    {"ORG found only at the start of a real line", repeat('x', 254) + "ORG 1\nORG 2\n",
     repeat('x', 254) + "ORG 1\r\nORG #0000\r\n", repeat('x', 254) + "ORG 1\r\nORG #0100\r\n"},
    {"long kept prefix written whole", repeat(' ', 300) + "ORG 1\n",
     repeat(' ', 300) + "ORG #0000\r\n", repeat(' ', 300) + "ORG #0100\r\n"},
    // Long runs of plain lines, which are copied in bulk rather than one
    // character at a time, still follow every text rule.
    {"CR LF lines after the ORG line", "ORG 1\r\n" + lines("\tld a,1\r\n", 1000),
     "ORG #0000\r\n" + lines("\tld a,1\r\n", 1000), "ORG #0100\r\n" + lines("\tld a,1\r\n", 1000)},
    {"LF lines after the ORG line", "ORG 1\n" + lines("\tld a,1\n", 1000),
     "ORG #0000\r\n" + lines("\tld a,1\r\n", 1000), "ORG #0100\r\n" + lines("\tld a,1\r\n", 1000)},
    {"ORG line after long text", lines("\tnop\r\n", 2000) + "\tORG 1\r\nx\r\n",
     lines("\tnop\r\n", 2000) + "\tORG #0000\r\nx\r\n",
     lines("\tnop\r\n", 2000) + "\tORG #0100\r\nx\r\n"},
    {"lone CR among long text",
     "ORG 1\r\n" + lines("ab\r\n", 2000) + "c\rd\re\r\n" + lines("ab\n", 2000),
     "ORG #0000\r\n" + lines("ab\r\n", 2000) + "c d\re\r\n" + lines("ab\r\n", 2000),
     "ORG #0100\r\n" + lines("ab\r\n", 2000) + "c d\re\r\n" + lines("ab\r\n", 2000)},
    {"Ctrl-Z ends long text",
     "ORG 1\r\n" + lines("ab\r\n", 2000) +
         "cd\x1A"
         "ef\r\n",
     "ORG #0000\r\n" + lines("ab\r\n", 2000) + "cd\r\n",
     "ORG #0100\r\n" + lines("ab\r\n", 2000) + "cd\r\n"},
    {"second ORG line in long text", "ORG 1\r\n" + lines("ab\r\n", 2000) + "ORG 2\r\n",
     "ORG #0000\r\n" + lines("ab\r\n", 2000) + "ORG 2\r\n",
     "ORG #0100\r\n" + lines("ab\r\n", 2000) + "ORG 2\r\n"},
    {"first lone CR again after a CR LF line end", "ORG 1\r\na\rb\r\nc\rd\re\r\n",
     "ORG #0000\r\na b\r\nc d\re\r\n", "ORG #0100\r\na b\r\nc d\re\r\n"},
    {"first lone CR again after long text",
     "ORG 1\r\na\rb\r\n" + lines("ff\r\n", 30000) + "c\rd\r\n",
     "ORG #0000\r\na b\r\n" + lines("ff\r\n", 30000) + "c d\r\n",
     "ORG #0100\r\na b\r\n" + lines("ff\r\n", 30000) + "c d\r\n"},
    {"long blanks before the ORG line",
     repeat(' ', 5000) + "ORG 1\n" + repeat('\t', 5000) + "ORG 2\n",
     repeat(' ', 5000) + "ORG #0000\r\n" + repeat('\t', 5000) + "ORG 2\r\n",
     repeat(' ', 5000) + "ORG #0100\r\n" + repeat('\t', 5000) + "ORG 2\r\n"},
    {"long lines between lone LFs", "ORG 1\n" + lines(repeat('x', 5000) + "\n", 9),
     "ORG #0000\r\n" + lines(repeat('x', 5000) + "\r\n", 9),
     "ORG #0100\r\n" + lines(repeat('x', 5000) + "\r\n", 9)},
    {"long lines between lone CRs", "ORG 1\r\n" + lines(repeat('y', 5000) + "\r", 9) + "\r\n",
     "ORG #0000\r\n" + repeat('y', 5000) + " " + lines(repeat('y', 5000) + "\r", 8) + "\r\n",
     "ORG #0100\r\n" + repeat('y', 5000) + " " + lines(repeat('y', 5000) + "\r", 8) + "\r\n"},
    {"ORG line after a long first line", repeat('z', 5000) + "\r\n ORG 1\r\n" + repeat('z', 5000),
     repeat('z', 5000) + "\r\n ORG #0000\r\n" + repeat('z', 5000) + "\r\n",
     repeat('z', 5000) + "\r\n ORG #0100\r\n" + repeat('z', 5000) + "\r\n"},
};

// Carries no state of its own; it only ties the test body to the type of its cases.
class OriginVariantText : public ::testing::TestWithParam<VariantCase> {};

// Each case in memory, from a file and from a source in memory to files.
TEST_P(OriginVariantText, FollowsTheTextAndOrgRules)
{
    const VariantCase& c = GetParam();
    const std::vector<std::string> variants = make_origin_variants(c.source, build_operands);
    // Stops the test here on a wrong count, since the next lines index both entries.
    ASSERT_EQ(variants.size(), 2U);
    EXPECT_EQ(variants[0], c.low);
    EXPECT_EQ(variants[1], c.high);

    TempDir dir;
    // The outputs go to the current directory, so this must come before the first write. Being
    // declared after `dir`, it is also destroyed before it.
    ScopedCurrentDir in(dir.path);
    write_text("src.a", c.source);
    ASSERT_TRUE(write_build_variants_of("src.a"));
    EXPECT_EQ(read_text("1.a"), c.low);
    EXPECT_EQ(read_text("2.a"), c.high);

    // New names are needed: 1.a and 2.a exist by now, and exclusive creation would fail on them.
    const OriginVariant copies[] = {{"m1.a", 0x00, true}, {"m2.a", 0x01, true}};
    OrgLine org;
    ASSERT_TRUE(write_origin_variants(bytes_of(c.source), copies, org));
    EXPECT_EQ(read_text("m1.a"), c.low);
    EXPECT_EQ(read_text("m2.a"), c.high);
    // With different operands, the outputs can differ only through a rewritten ORG line, so this
    // comparison stands in for a `found` column in the table.
    EXPECT_EQ(org.found, c.low != c.high);
}

// case_name is a template, so the case type has to be named for it to be passed as a function.
INSTANTIATE_TEST_SUITE_P(Cases, OriginVariantText, ::testing::ValuesIn(variant_cases),
                         case_name<VariantCase>);

TEST(OriginVariantFiles, WritesBothVariantsAsTheTextRulesSay)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    // Long enough to cross the reader's chunks, with a CR LF split across
    // the first boundary and a long line across the second.
    std::string source =
        repeat('a', 64 * 1024 - 1) + "\r\n\tORG 8000h\n" + repeat('b', 70 * 1024) + "\r\nend";
    // The CR sits at offset 65535 and its LF at 65536. The run of b starts at 65548 and is 71680
    // bytes long, so it passes the second boundary at 131072.
    write_text("src.a", source);
    ASSERT_TRUE(write_build_variants_of("src.a"));
    const std::vector<std::string> expected = make_origin_variants(source, build_operands);
    EXPECT_EQ(read_text("1.a"), expected[0]);
    EXPECT_EQ(read_text("2.a"), expected[1]);
    // Compares the reference text itself with a literal, because the two checks above would also
    // hold if both routes made the same mistake. The 15 characters start at the CR and end with
    // the first b.
    EXPECT_EQ(expected[0].substr(64 * 1024 - 1, 15), "\r\n\tORG #0000\r\nb");
    EXPECT_EQ(read_text("src.a"), source);
}

// The source has to be opened before an output is created or truncated: otherwise a mistyped
// source name would cost the user the variants of an earlier build.
TEST(OriginVariantFiles, MissingSourceTouchesNoVariant)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    write_text("2.a", "earlier");
    EXPECT_FALSE(write_build_variants_of("missing.a"));
    EXPECT_FALSE(std::filesystem::exists("1.a"));
    EXPECT_EQ(read_text("2.a"), "earlier");
}

TEST(OriginVariantFiles, VariantThatCantBeCreatedFails)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    write_text("src.a", "ORG 1\n");
    // A directory can't be opened for writing, so the second output fails after the first was
    // opened.
    std::filesystem::create_directory("2.a");
    EXPECT_FALSE(write_build_variants_of("src.a"));
    // 1.a exists but is empty: outputs are opened in order, and no text is written until all of
    // them are open. An output left by a failed call is therefore not a usable variant.
    EXPECT_EQ(read_text("1.a"), "");
}

TEST(OriginVariantFiles, FailedWriteIsAFailure)
{
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    // /dev/full can be opened, but each write to it fails for lack of space. The link works only
    // because the variants are not created exclusively; O_EXCL fails on an existing link.
    std::filesystem::create_symlink("/dev/full", "2.a");
    // A short source, and one that goes on long after the first failed write.
    for (const std::string& source :
         {std::string("ORG 1\nnop\n"), "ORG 1\n" + lines("nop\n", 100000),
          "ORG 1\r\n" + lines("\tnop\r\n", 50000)}) {
        write_text("src.a", source);
        // With a short text the error may not show until buffered data is flushed or the file is
        // closed, so those results count as much as the ones during the copy.
        EXPECT_FALSE(write_build_variants_of("src.a"));
    }
}

TEST(OriginVariantFiles, WritesAnyNumberOfVariants)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    write_text("src.a", "\tORG 0\n\tjp 0\n");
    // The page is the high byte of the origin: 0x07 gives "#0700", and 0xFF, the highest page
    // allowed, gives "#FF00" with upper-case digits.
    const OriginVariant variants[] = {{"p0.a", 0x00}, {"p7.a", 0x07}, {"pf.a", 0xFF}};
    OrgLine org;
    ASSERT_TRUE(write_origin_variants("src.a", variants, org));
    EXPECT_TRUE(org.found);
    EXPECT_EQ(org.line, 1U);
    EXPECT_EQ(read_text("p0.a"), "\tORG #0000\r\n\tjp 0\r\n");
    EXPECT_EQ(read_text("p7.a"), "\tORG #0700\r\n\tjp 0\r\n");
    EXPECT_EQ(read_text("pf.a"), "\tORG #FF00\r\n\tjp 0\r\n");
}

TEST(OriginVariantFiles, LfLinesAcrossChunksGetCrLf)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    // 200,000 bytes of LF lines after the ORG line: several read chunks.
    write_text("src.a", "\tORG 8000h\n" + lines("x\n", 100000));
    // The ORG line has 11 bytes and the others 2, so a chunk boundary at an even offset falls
    // between an x and its LF. The output grows from 2 to 3 bytes a line, so it can't be written
    // over the input in place.
    ASSERT_TRUE(write_build_variants_of("src.a"));
    EXPECT_EQ(read_text("1.a"), "\tORG #0000\r\n" + lines("x\r\n", 100000));
    EXPECT_EQ(read_text("2.a"), "\tORG #0100\r\n" + lines("x\r\n", 100000));
}

// The file writer reads the source a chunk at a time: every text rule holds
// where a chunk ends, at each place of a line end or a lone CR.
TEST(OriginVariantFiles, ChunkBoundaryFallsAnywhere)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    // The head is 7 + 1 + (read_chunk - 16) bytes long, which leaves 8 bytes to the end of the
    // first chunk.
    const std::string head = "ORG 1\r\n;" + repeat('c', read_chunk - 16);
    for (const std::string_view tail : {"\r\n", "\r\r\n", "\ra\r\n", "\n\r", "\r\x1A\n"}) {
        // The tail starts 8 - shift bytes before the boundary: at shift 7 its first byte is the
        // last of the chunk, at shift 8 it opens the next chunk, and at 11 it lies 3 bytes beyond.
        // For "\r\n" shift 7 parts the pair, so the reader can't tell a lone CR from a line end
        // until it has the next chunk.
        for (std::size_t shift = 0; shift < 12; ++shift) {
            const std::string source = head + repeat('d', shift) + std::string(tail) + "nop\n";
            const std::vector<std::string> expected = make_origin_variants(source, build_operands);
            write_text("src.a", source);
            ASSERT_TRUE(write_build_variants_of("src.a"));
            EXPECT_EQ(read_text("1.a"), expected[0]) << shift;
            EXPECT_EQ(read_text("2.a"), expected[1]) << shift;
        }
    }
    // A line with a lone CR ends where the chunk ends: the first lone CR
    // of the next chunk's first line becomes a blank too.
    {
        const std::string filler = ";" + repeat('g', read_chunk - 13) + "\r\n";
        const std::string source = "ORG 1\r\na\rb" + filler + "c\rd\r\n";
        // Guards the length sums: 10 bytes before the filler and read_chunk - 10 in it put the c
        // at the first byte of the second chunk. Without this check, an edit to either string
        // could move it and leave the test passing for nothing.
        ASSERT_EQ(source.find('c'), read_chunk);
        write_text("src.a", source);
        ASSERT_TRUE(write_build_variants_of("src.a"));
        EXPECT_EQ(read_text("1.a"), "ORG #0000\r\na b" + filler + "c d\r\n");
    }
    // One case spelled out: a CR LF pair split by the chunk's end.
    const std::string source = "ORG 1\r\n" + repeat('e', read_chunk - 8) + "\r\nb\rc";
    // 7 bytes of ORG line and read_chunk - 8 of e put the CR on the last byte of the first chunk
    // and the LF on the first of the second. Taken for a lone CR, it would leave a blank at the
    // end of the e line.
    write_text("src.a", source);
    ASSERT_TRUE(write_build_variants_of("src.a"));
    EXPECT_EQ(read_text("2.a"), "ORG #0100\r\n" + repeat('e', read_chunk - 8) + "\r\nb c\r\n");
}

// A pipe delivers the source in pieces of any size, and it can be read
// only once.
TEST(OriginVariantFiles, SourceFromAFifo)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    ASSERT_EQ(::mkfifo("pipe.a", 0600), 0);
    const std::string source = "\tORG 8000h\r\n" + lines("\tld a,1\r\n", 30000) + "x\r";
    // Opening a FIFO blocks until the other end is opened too, so the writing side needs a thread
    // of its own.
    std::thread writer([&source] {
        std::FILE* pipe = std::fopen("pipe.a", "wb");
        if (pipe == nullptr) {
            return;
        }
        // 777 divides neither the line length of 9 nor the chunk size, so pieces end at varying
        // places in a line. The source has 270014 bytes, which makes 347 full pieces and a last
        // one of 395.
        for (std::size_t at = 0; at < source.size(); at += 777) {
            std::fwrite(source.data() + at, 1, std::min<std::size_t>(777, source.size() - at),
                        pipe);
            // Sends each piece off by itself instead of letting stdio gather them into larger
            // writes.
            std::fflush(pipe);
        }
        // Closing the only writing end is what gives the reader its end of file.
        std::fclose(pipe);
    });
    OrgLine org;
    const bool written = write_origin_variants("pipe.a", two_variants, org);
    // Joined before the result is asserted: a failed ASSERT returns from the test, and destroying
    // a thread that is still joinable ends the whole program.
    writer.join();
    ASSERT_TRUE(written);
    const std::vector<std::string> expected = make_origin_variants(source, build_operands);
    EXPECT_EQ(read_text("1.a"), expected[0]);
    EXPECT_EQ(read_text("2.a"), expected[1]);
    EXPECT_TRUE(org.found);
    EXPECT_EQ(org.line, 1U);
}

// A file of the kernel's that reports no size but has text: what the
// writer reads beyond the reported size is copied like the rest.
TEST(OriginVariantFiles, SourceLongerThanItsReportedSize)
{
    // The word struct is needed because stat is also the name of a function.
    struct stat status {};
    if (::stat("/proc/version", &status) != 0 || status.st_size != 0) {
        GTEST_SKIP() << "no /proc/version of size 0 here";
    }
    const std::string source = read_text("/proc/version");
    // An empty source would make the comparisons below hold without testing a thing.
    ASSERT_FALSE(source.empty());
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    ASSERT_TRUE(write_build_variants_of("/proc/version"));
    const std::vector<std::string> expected = make_origin_variants(source, build_operands);
    EXPECT_EQ(read_text("1.a"), expected[0]);
    EXPECT_EQ(read_text("2.a"), expected[1]);
}

// `line` is 0 unless `found` is true, and `other_form_line` is 0 whenever it is, so at most one of
// the two numbers is set.
struct OrgLineCase {
    const char* name;
    std::string source;
    bool found;
    std::size_t line;
    std::size_t other_form_line;
};

void PrintTo(const OrgLineCase& c, std::ostream* out)
{
    *out << c.name;
}

const OrgLineCase org_line_cases[] = {
    {"first line", "ORG 1\nnop\n", true, 1, 0},
    {"after CR LF and LF lines", "nop\r\n\n\torg\t2\r\n", true, 3, 0},
    {"lone CR is no line end", "a\rb\nORG 1\n", true, 2, 0},
    {"no ORG", "\tnop\n\tret\n", false, 0, 0},
    {"empty", "", false, 0, 0},
    {"label before ORG", "nop\nbase: ORG #8000\n", false, 0, 2},
    {"operand against ORG", "ORG#8000\n", false, 0, 1},
    {"parenthesis against ORG", "\n\n ORG(#8000)\n", false, 0, 3},
    {"ORG alone", "ORG\n", false, 0, 1},
    {"ORG in a comment", "nop ; ORG 1\n;ORG 2\n", false, 0, 0},
    {"ORG in strings", "db \"ORG\"\ndb 'org'\n", false, 0, 0},
    {"AF' opens no string", "ex af,af'\nl: org 1\n", false, 0, 2},
    {"longer words", "ORGAN: db 1\nx.org: db 2\n", false, 0, 0},
    {"a label named org", "org: db 1\n", false, 0, 0},
    {"hex operand against ORG", "\n ORG$8000\n", false, 0, 2},
    {"after Ctrl-Z", "nop\n\x1A ORG 1\nl: ORG 2\n", false, 0, 0},
    {"ORG after many lines", lines("\tnop\r\n", 20000) + "\tORG 1\r\n", true, 20001, 0},
    {"other form after many lines", lines("\tnop\n", 20000) + "x: ORG 1\n" + "y: ORG 2\n", false, 0,
     20001},
    {"string and comment end with their line", "db \"a\nORG(1)\n; x\nl ORG 2\n", false, 0, 2},
    {"ORG after a lone CR", "a\rb\n\rORG 1\n", true, 2, 0},
};

class OrgLineReport : public ::testing::TestWithParam<OrgLineCase> {};

TEST_P(OrgLineReport, TellsWhatTheCopyFound)
{
    const OrgLineCase& c = GetParam();
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    write_text("src.a", c.source);
    OrgLine org;
    ASSERT_TRUE(write_origin_variants("src.a", two_variants, org));
    EXPECT_EQ(org.found, c.found);
    EXPECT_EQ(org.line, c.line);
    EXPECT_EQ(org.other_form_line, c.other_form_line);

    // A fresh report, so values left from the copy above can't hide a field that this route fails
    // to set.
    OrgLine from_memory;
    const OriginVariant copies[] = {{"m1.a", 0x00}, {"m2.a", 0x01}};
    ASSERT_TRUE(write_origin_variants(bytes_of(c.source), copies, from_memory));
    EXPECT_EQ(from_memory.found, c.found);
    EXPECT_EQ(from_memory.line, c.line);
    EXPECT_EQ(from_memory.other_form_line, c.other_form_line);
}

INSTANTIATE_TEST_SUITE_P(Cases, OrgLineReport, ::testing::ValuesIn(org_line_cases),
                         case_name<OrgLineCase>);

TEST(OriginVariantFiles, ExclusiveVariantFailsWhereTheNameExists)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    write_text("src.a", "ORG 1\n");
    write_text("taken.a", "earlier");
    OrgLine org;
    const OriginVariant taken[] = {{"taken.a", 0x05, true}};
    EXPECT_FALSE(write_origin_variants("src.a", taken, org));
    // The old text must survive: the failure has to come from the creation itself, before the file
    // could be truncated.
    EXPECT_EQ(read_text("taken.a"), "earlier");
    const OriginVariant fresh[] = {{"fresh.a", 0x05, true}};
    ASSERT_TRUE(write_origin_variants("src.a", fresh, org));
    EXPECT_EQ(read_text("fresh.a"), "ORG #0500\r\n");
}

TEST(OriginVariantFiles, PageAboveTheLastIsRefused)
{
    TempDir dir;
    ScopedCurrentDir in(dir.path);
    write_text("src.a", "ORG 1\n");
    OrgLine org;
    // Page 0x100 would need a third hex digit. The page is refused before its file is created, so
    // no big.a is left behind.
    const OriginVariant variants[] = {{"big.a", highest_origin_page + 1}};
    EXPECT_FALSE(write_origin_variants("src.a", variants, org));
    EXPECT_FALSE(std::filesystem::exists("big.a"));
}

}  // namespace
}  // namespace vorska
