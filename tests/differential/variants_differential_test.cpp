// Temporary: the plain variant writer against the one it replaces.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "source/origin_variants.h"
#include "test_support.h"

namespace vorska::previous {
// Both declarations use the OriginVariant and OrgLine of the enclosing namespace, so the two
// writers take the same arguments and their results can be compared member by member.
bool write_origin_variants(const char* source_path, std::span<const OriginVariant> variants,
                           OrgLine& org);
std::vector<std::string> make_origin_variants(std::string_view source,
                                              std::span<const std::string_view> operands);
}  // namespace vorska::previous

namespace vorska {
namespace {

constexpr std::string_view operands[] = {"#0000", "#0100"};

// Draws each choice from `random`, so within one build the same seed gives the same sequence of
// sources, and the number in a failure message identifies its source. Of eight shapes, one has up
// to 39999 pieces, one up to 399 and the other six at most 63; zero pieces give an empty source.
std::string random_source(std::mt19937_64& random)
{
    // The NUL needs the counted constructor: a plain "\0" literal would convert to an empty
    // string.
    static const std::string alphabet[] = {"O", "R", "G", "o", "r", "g", " ", "\t", "\r", "\n",
                                           "\r\n", "\x1A", ";", "\"", "'", ":", "a", "1", std::string(1, '\0'),
                                           "#", "F", "ORG", "org ", "\tORG\t", "AF'", "x.y",
                                           "ld a,1", "\r\r\n", "\n\r"};
    const std::size_t kinds = std::size(alphabet);
    std::string text;
    const unsigned shape = random() % 8;
    std::size_t pieces = random() % 64;
    if (shape == 0) {
        pieces = random() % 40000;
    } else if (shape == 1) {
        pieces = random() % 400;
    }
    // Mostly the alphabet, sometimes long runs of one character.
    const std::size_t skew = random() % kinds;
    for (std::size_t i = 0; i < pieces; ++i) {
        if (random() % 97 == 0) {
            text += std::string(random() % 9000, random() % 2 ? 'x' : ' ');
            continue;
        }
        // The skewed piece comes up about 36 times in 100: a third directly, plus its 1 in 29
        // share of the rest.
        const std::size_t pick = random() % 3 == 0 ? skew : random() % kinds;
        text += alphabet[pick];
    }
    // Few Ctrl-Zs: most sources run to their end.
    if (random() % 4 != 0) {
        // Replacing in place keeps the length and all other characters; one source in four keeps
        // its Ctrl-Zs.
        for (char& c : text) {
            if (c == '\x1A') {
                c = 'z';
            }
        }
    }
    return text;
}

TEST(VariantsDifferential, SameTextsAndFilesAsThePreviousWriter)
{
    const char* count_text = std::getenv("VARIANTS_DIFFERENTIAL_COUNT");
    // Text that does not start with a number gives 0, so the loop compares nothing.
    const std::size_t count = count_text != nullptr ? std::strtoul(count_text, nullptr, 10) : 2000;
    testing::TempDir dir;
    testing::ScopedCurrentDir in{dir.path};
    std::mt19937_64 random(20261224);
    // Separate names keep the second writer from overwriting the files of the first; the numbers
    // must agree pair by pair.
    const OriginVariant now[] = {{"1.a", 0}, {"2.a", 1}};
    const OriginVariant before[] = {{"p1.a", 0}, {"p2.a", 1}};
    std::size_t files_compared = 0;
    for (std::size_t n = 0; n < count; ++n) {
        const std::string source = random_source(random);
        ASSERT_EQ(make_origin_variants(source, operands),
                  previous::make_origin_variants(source, operands))
            << "source " << n;
        // Files are slower than texts, so only sources 0, 4, 8 and so on are written: 500 of the
        // default 2000.
        if (n % 4 == 0) {
            testing::write_text("s.a", source);
            OrgLine org_now;
            OrgLine org_before;
            ASSERT_TRUE(write_origin_variants("s.a", now, org_now));
            ASSERT_TRUE(previous::write_origin_variants("s.a", before, org_before));
            ASSERT_EQ(testing::read_text("1.a"), testing::read_text("p1.a")) << "source " << n;
            ASSERT_EQ(testing::read_text("2.a"), testing::read_text("p2.a")) << "source " << n;
            ASSERT_EQ(org_now.found, org_before.found) << "source " << n;
            ASSERT_EQ(org_now.line, org_before.line) << "source " << n;
            ASSERT_EQ(org_now.other_form_line, org_before.other_form_line) << "source " << n;
            ++files_compared;
        }
    }
    // Reached only when all sources agreed, since a failed ASSERT returns from the test.
    std::printf("compared %zu random sources, %zu of them also as files\n", count, files_compared);
}

}  // namespace
}  // namespace vorska
