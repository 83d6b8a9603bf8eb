// The command samples of README.md and the manual pages are what the
// commands print: each marked block is run in a scratch copy of the real
// example and compared whole, so that a changed example or message fails
// here until the document follows.  VORSKA_UPDATE_SAMPLES=1 (./dev.sh
// samples) writes what the commands print into the documents instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "document_samples.h"
#include "module/format.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace vorska::testing {
namespace {

constexpr const char* update_variable = "VORSKA_UPDATE_SAMPLES";
constexpr std::string_view command_prompt = "$ ";
constexpr std::string_view examples_dir = "examples/";
const char* const documented_files[] = {"README.md", "man/vorska.1", "man/vorska-examine.1",
                                        "man/vorska-check.1", "man/zmac.1"};

// Where the sample commands find vorska, vorska-examine, vorska-check and zmac.
std::string command_path()
{
    return vorska_binary().parent_path().string() + ":" + tools_dir().string();
}

// Copies the files of `from` into the existing directory `to`.
void copy_into(const fs::path& from, const fs::path& to)
{
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Builds each module source of `dir` (its *.a files) as make would.
void build_modules(const fs::path& dir)
{
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".a") {
            continue;
        }
        const std::string name = entry.path().filename().string();
        const CommandResult built =
            run_in(dir, "vorska " + shell_quote(name) + " >/dev/null 2>&1", command_path());
        EXPECT_EQ(built.status, 1) << "vorska " << name << " in " << dir;
    }
}

// The directory a sample of `where` starts from: a copy of it, with the
// modules built in a directory of examples/; made once per test process.
const fs::path& prepared(const std::string& where)
{
    static std::map<std::string, std::unique_ptr<TempDir>> made;
    std::unique_ptr<TempDir>& dir = made[where];
    if (!dir) {
        dir = std::make_unique<TempDir>();
        copy_into(source_dir() / where, dir->path);
        if (where.starts_with(examples_dir)) {
            build_modules(dir->path);
        }
    }
    return dir->path;
}

// What a terminal shows for the "$ " lines of `sample` typed one after the
// other in one shell, in a fresh copy of `start`: each command, then what it
// prints on standard output and standard error.  Trailing blank lines go,
// as a Markdown block can't end in one.
std::string transcript(const DocumentSample& sample, const fs::path& start)
{
    std::string script = "export LC_ALL=C\nexec 2>&1\n";
    std::istringstream lines(sample.text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(command_prompt)) {
            // The line is shown with $? kept for the command.
            script += "status=$?; printf '%s\\n' " + shell_quote(line) + "; (exit $status)\n";
            script += line.substr(command_prompt.size()) + "\n";
        }
    }
    const TempDir scratch;
    copy_into(start, scratch.path);
    std::string text =
        run_in(scratch.path, "sh -c " + shell_quote(script) + " </dev/null", command_path()).output;
    while (text.ends_with("\n\n")) {
        text.pop_back();
    }
    return wrap_lines(text, sample.wrap);
}

std::string place(const DocumentSample& sample)
{
    return sample.file + ":" + std::to_string(sample.marker_line);
}

TEST(DocumentSamples, AreWhatTheCommandsPrint)
{
    const bool update = std::getenv(update_variable) != nullptr;
    std::size_t run = 0;
    for (const char* file : documented_files) {
        const std::vector<DocumentSample> samples = document_samples(file);
        std::vector<std::string> texts;
        for (const DocumentSample& sample : samples) {
            ASSERT_EQ(sample.problem, "") << place(sample);
            ASSERT_TRUE(sample.kind == "run" || sample.kind == "cpm")
                << place(sample) << ": unknown kind " << sample.kind;
            if (sample.kind == "cpm") {
                texts.push_back(sample.text);  // the CP/M tests compare these
                continue;
            }
            ASSERT_TRUE(fs::is_directory(source_dir() / sample.where)) << place(sample);
            ASSERT_NE(sample.text.find(command_prompt), std::string::npos)
                << place(sample) << ": no \"$ \" line";
            const std::string printed = transcript(sample, prepared(sample.where));
            texts.push_back(printed);
            ++run;
            if (!update) {
                EXPECT_EQ(sample.text, printed)
                    << place(sample) << ": the sample is not what the commands print; "
                    << update_variable << "=1 (./dev.sh samples) writes it";
            }
        }
        if (update && !samples.empty()) {
            rewrite_samples(file, samples, texts);
        }
    }
    EXPECT_GT(run, 0U) << "no sample found: the markers are gone";
}

// The comparison rests on the example itself: a hello that prints one more
// byte makes its quick-start sample differ.
TEST(DocumentSamples, FollowTheExamples)
{
    const std::vector<DocumentSample> samples = document_samples("README.md");
    const auto quick_start = std::find_if(samples.begin(), samples.end(), [](const auto& sample) {
        return sample.where == "examples/hello" &&
               sample.text.find("$ vorska hello.a\n") != std::string::npos;
    });
    ASSERT_NE(quick_start, samples.end());
    const TempDir changed;
    copy_into(source_dir() / "examples/hello", changed.path);
    const std::string source = read_text(changed.path / "hello.a");
    const std::string greeting = "\"world!\", 0";
    const std::size_t at = source.find(greeting);
    ASSERT_NE(at, std::string::npos) << "hello.a greets otherwise now";
    write_text(changed.path / "hello.a",
               source.substr(0, at) + "\"world!!\", 0" + source.substr(at + greeting.size()));
    build_modules(changed.path);
    EXPECT_EQ(quick_start->text, transcript(*quick_start, prepared("examples/hello")));
    EXPECT_NE(quick_start->text, transcript(*quick_start, changed.path));
}

// README's table of the examples gives each module program's length and
// pages as the assembler makes them.
TEST(DocumentSamples, ExampleTableGivesTheLengths)
{
    const std::regex row(R"(^\| `examples/([a-z_-]+)` \|.*\| (\d+) bytes, (\d+) pages?)");
    std::istringstream readme(read_text(source_dir() / "README.md"));
    std::size_t rows = 0;
    for (std::string line; std::getline(readme, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, row)) {
            continue;
        }
        ++rows;
        const std::string name = match[1];
        const std::size_t length =
            assemble_text(read_text(source_dir() / "examples" / name / (name + ".a"))).size();
        EXPECT_EQ(std::to_string(length), match[2].str()) << "examples/" << name;
        EXPECT_EQ(std::to_string((length + page_size - 1) / page_size), match[3].str())
            << "examples/" << name;
    }
    EXPECT_GT(rows, 0U) << "README has no table of the examples with their lengths";
}

struct MarkerCase {
    const char* file;
    const char* text;
    const char* sample;   // the sample's text as read
    const char* problem;  // empty when the marker is sound
    std::size_t wrap;
};

TEST(DocumentSamples, MarkersAndTheirBlocks)
{
    const MarkerCase cases[] = {
        {"x.md", "<!-- sample: run examples/hello -->\n\n    $ a\n    b\n\n    c\n\nprose\n",
         "$ a\nb\n\nc\n", "", 0},
        {"x.md", "<!-- sample: run d wrap 60 -->\n```\n$ a\n    b\n```\n", "$ a\n    b\n", "", 60},
        {"x.md", "<!-- sample: run -->\n    $ a\n", "", "a marker", 0},
        {"x.md", "<!-- sample: run d -->\n\nprose\n", "", "no code block", 0},
        {"x.1", ".\\\" sample: run d\n.EX\n$ vorska\\-check \\e\n\\&.x\n.EE\n",
         "$ vorska-check \\\n.x\n", "", 0},
        {"x.1", ".\\\" sample: run d\n.PP\n.EX\n", "", "no .EX", 0},
    };
    for (const MarkerCase& c : cases) {
        const std::vector<DocumentSample> samples = parse_samples(c.file, c.text);
        ASSERT_EQ(samples.size(), 1U) << c.text;
        EXPECT_EQ(samples[0].text, c.sample) << c.text;
        EXPECT_EQ(samples[0].wrap, c.wrap) << c.text;
        EXPECT_EQ(samples[0].problem.substr(0, std::string_view(c.problem).size()), c.problem)
            << c.text;
        if (samples[0].problem.empty()) {
            // Written back in the file's form, a block reads the same again.
            std::istringstream in(c.text);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
            std::string again;
            for (std::size_t i = 0; i < samples[0].first; ++i) {
                again += lines[i] + "\n";
            }
            for (const std::string& line : sample_lines(samples[0], samples[0].text)) {
                again += line + "\n";
            }
            for (std::size_t i = samples[0].end; i < lines.size(); ++i) {
                again += lines[i] + "\n";
            }
            EXPECT_EQ(again, c.text);
        }
    }
    EXPECT_EQ(wrap_lines("aaa bbb ccc\nd\n", 7), "aaa bbb\nccc\nd\n");
    EXPECT_EQ(wrap_lines("aaaaaaaa b\n", 4), "aaaaaaaa\nb\n");
}

}  // namespace
}  // namespace vorska::testing
