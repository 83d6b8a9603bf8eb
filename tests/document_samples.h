// The command samples of the documents: the blocks of README.md and the
// manual pages that show what a command prints, found by the marker before
// each (see README.md, "Samples in the documents").
//
// A marker is "<!-- sample: KIND WHERE [wrap N] -->" before a code block of
// a Markdown file, or ".\" sample: KIND WHERE [wrap N]" before the .EX of a
// manual page.  KIND "run": the block is a transcript of commands ("$ "
// lines) run in a scratch copy of the directory WHERE below the source tree
// (a directory of examples/ with its modules built, as make leaves it);
// "cpm": a console session on a CP/M system, checked by the CP/M tests,
// WHERE its name.  "wrap N" breaks every output line longer than N columns
// at its last blank within them (a longer word at the blank after it), as a
// manual page shows long lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace vorska::testing {

struct DocumentSample {
    std::string file;             // below the source tree: "README.md", "man/vorska.1"
    std::size_t marker_line = 0;  // of the marker, from 1
    std::string kind;             // "run" or "cpm"; anything else is refused by the samples test
    std::string where;            // run: a directory below the source tree; cpm: the name
    std::size_t wrap = 0;         // columns at which output lines are broken; 0: none
    std::string text;             // the block as the reader reads it, each line ending in "\n"
    std::size_t first = 0;        // the block's lines in the file: [first, end), from 0
    std::size_t end = 0;
    bool fenced = false;  // a Markdown block between ``` lines, else indented
    std::string problem;  // a marker without a block after it, or a malformed one
};

// Every marked sample of `text`, the content of the file `file` (a manual
// page when its name ends in ".1"), in order.
std::vector<DocumentSample> parse_samples(const std::string& file, const std::string& text);

// Every marked sample of the file `file` below the source tree, in order.
std::vector<DocumentSample> document_samples(const std::string& file);

// The sample of kind "cpm" named `name` in `file`, its text empty when
// there is none.  For the CP/M tests, which compare a session with it.
DocumentSample document_sample(const std::string& file, const std::string& name);

// `text` broken as the sample's "wrap N" asks: every line longer than `wrap`
// columns at its last blank within them (or the first after them), again for
// the rest; unchanged for 0.
std::string wrap_lines(const std::string& text, std::size_t wrap);

// The lines `sample` stands in its file with `text` as its content, in the
// file's form: indented or fenced Markdown, or roff ("\-" for "-", "\e" for
// "\", "\&" before a leading "." or "'").
std::vector<std::string> sample_lines(const DocumentSample& sample, const std::string& text);

// Writes `texts` (one per sample of `samples`, all of the file `file`) over
// the blocks of those samples in the source tree.
void rewrite_samples(const std::string& file, const std::vector<DocumentSample>& samples,
                     const std::vector<std::string>& texts);

}  // namespace vorska::testing
