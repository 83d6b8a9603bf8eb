// What the user reads against the constants it names: the manual pages and
// the README state the limits, names and commands of the code, so that a
// change of one of them that leaves a text behind fails here.  The help texts
// are made from the constants themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "driver/check/command.h"
#include "driver/check/page_runner.h"
#include "driver/check/pages.h"
#include "driver/common/assembler_command.h"
#include "driver/common/page_argument.h"
#include "driver/common/program_names.h"
#include "driver/common/work_files.h"
#include "driver/examine/examine.h"
#include "driver/make/build.h"
#include "module/format.h"
#include "test_support.h"

namespace vorska {
namespace {

// `text` as it stands in a manual page: every '-' written "\-".
std::string in_roff(const std::string& text)
{
    std::string roff;
    for (const char c : text) {
        roff += c == '-' ? "\\-" : std::string(1, c);
    }
    return roff;
}

std::string zmac_run(const char* variant)
{
    return std::string(assembler_command) + variant;
}

struct TextFact {
    const char* file;  // below the source tree
    std::string text;  // as it must stand there
    const char* what;
};

std::vector<TextFact> text_facts()
{
    const std::string size_limit = std::to_string(max_module_size) + " bytes";
    const std::string jobs = "1 to " + std::to_string(max_jobs);
    const std::string pages = "0 to " + std::to_string(max_page);
    std::string default_pages;
    for (const unsigned page : default_check_pages) {
        default_pages += (default_pages.empty() ? "" : ", ") + byte_hex(page);
    }
    const std::string check_files = std::string(check_file_prefix) + "TAG-PP" + variant_extension;
    const std::string longest_file = std::to_string(max_module_file_length) + " bytes";
    std::vector<TextFact> facts = {
        {"man/vorska.1", size_limit, "the size limit"},
        {"man/vorska.1", zmac_run(high_variant_path), "the first assembler run"},
        {"man/vorska.1", zmac_run(low_variant_path), "the second assembler run"},
        {"man/vorska.1", source_dir_variable, "the front end's variable"},
        {"man/vorska-check.1", size_limit, "the size limit"},
        {"man/vorska-check.1", jobs, "the jobs at once"},
        {"man/vorska-check.1", pages, "the pages"},
        {"man/vorska-check.1", in_roff(default_pages), "the default pages"},
        {"man/vorska-check.1", zmac_run(high_variant_path), "the first assembler run"},
        {"man/vorska-check.1", zmac_run(low_variant_path), "the second assembler run"},
        {"man/vorska-check.1", in_roff(std::string("zmac ") + check_file_prefix), "a page's run"},
        {"man/vorska-check.1", source_dir_variable, "the front end's variable"},
        {"man/vorska-examine.1", pages, "the pages"},
        {"man/vorska-examine.1", longest_file, "the longest module file"},
        {"README.md", "size limit of " + size_limit, "the size limit"},
        {"README.md", "the " + size_limit + " `" + build_program_name + "` writes",
         "the size limit"},
        {"README.md", pages, "the pages"},
        {"README.md", longest_file, "the longest module file"},
        {"README.md", "`" + zmac_run(check_files.c_str()) + "`", "a page's run"},
        {"README.md", "`" + zmac_run(high_variant_path) + "`, `" + zmac_run(low_variant_path) + "`",
         "the assembler runs"},
    };
    for (const char* name : build_work_files) {
        facts.push_back({"man/vorska.1", name, "a work file"});
        facts.push_back({"man/vorska-check.1", name, "a work file"});
        facts.push_back({"README.md", std::string("`") + name + "`", "a work file"});
    }
    for (const char* name : {build_program_name, check_program_name, examine_program_name}) {
        facts.push_back({"README.md", std::string("`") + name + "`", "a program name"});
        const std::string page = std::string("man/") + name + ".1";
        facts.push_back({"CMakeLists.txt", std::string(" ") + name, "an installed command"});
        EXPECT_TRUE(std::filesystem::exists(testing::source_dir() / page)) << page;
    }
    return facts;
}

TEST(UserTexts, NameTheConstantsOfTheCode)
{
    for (const TextFact& fact : text_facts()) {
        const std::string text = testing::read_text(testing::source_dir() / fact.file);
        EXPECT_NE(text.find(fact.text), std::string::npos)
            << fact.file << " does not give " << fact.what << " as \"" << fact.text << "\"";
    }
}

// Each help fits a terminal of 80 columns, its cursor column included.
TEST(UserTexts, HelpLinesFitIn79Columns)
{
    constexpr std::size_t help_width = 79;
    const testing::TempDir dir;
    const testing::ScopedCurrentDir in(dir.path);
    const auto examine = [](int argc, char** argv, std::FILE* out, std::FILE* err) {
        return run_examine(argc, argv, out, err, false);
    };
    const testing::InProcessRun helps[] = {
        testing::run_in_process(examine, examine_program_name, {"--help"}),
        testing::run_in_process(run_vorska_check, check_program_name, {"--help"}),
        // vorska has no options: a source named --help that is not there
        // gets how to use it, on standard error.
        testing::run_in_process(run_vorska, build_program_name, {"--help"}),
    };
    for (const testing::InProcessRun& help : helps) {
        const std::string text = help.out + help.err;
        EXPECT_NE(text.find("Usage: "), std::string::npos) << text;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), help_width) << line;
        }
    }
}

}  // namespace
}  // namespace vorska
