/*
 * Finds the marked samples in a document, gives their text as a reader sees it, and can put new
 * text back in the same form. parse_samples splits the text into lines, and for each marker line
 * read_marker takes its words and read_block the block after it, noting the block's line range.
 * rewrite_samples relies on those ranges: it turns each new text into file lines with sample_lines
 * and replaces the old ones. The ranges therefore hold only while the file is as it was when
 * parsed.
 */
#include "document_samples.h"

#include <sstream>

#include "test_support.h"

namespace fs = std::filesystem;

namespace vorska::testing {
namespace {

constexpr std::string_view markdown_marker_start = "<!-- sample:";
constexpr std::string_view markdown_marker_end = "-->";
constexpr std::string_view roff_marker_start = ".\\\" sample:";
constexpr std::string_view fence = "```";
constexpr std::string_view indent = "    ";
constexpr std::string_view roff_example_start = ".EX";
constexpr std::string_view roff_example_end = ".EE";

// A final "\n" adds no empty line: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no
// lines.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool is_blank(const std::string& line)
{
    return line.find_first_not_of(" \t") == std::string::npos;
}

bool is_roff(const std::string& file)
{
    return file.ends_with(".1");
}

// The words of a marker line after its start, without the Markdown end.
std::vector<std::string> marker_words(std::string_view rest)
{
    // A roff marker normally has no "-->", so its words run to the end of the line.
    if (const std::size_t end = rest.find(markdown_marker_end); end != std::string_view::npos) {
        rest = rest.substr(0, end);
    }
    std::vector<std::string> words;
    std::istringstream in{std::string(rest)};
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

void read_marker(const std::vector<std::string>& words, DocumentSample& sample)
{
    // Either both or neither of "wrap" and N must be there, so three words are refused. A problem
    // set here keeps parse_samples from reading the block.
    if (words.size() != 2 && !(words.size() == 4 && words[2] == "wrap")) {
        sample.problem = "a marker is \"sample: KIND WHERE [wrap N]\"";
        return;
    }
    sample.kind = words[0];
    sample.where = words[1];
    if (words.size() == 4) {
        sample.wrap = std::stoul(words[3]);
    }
}

// Undoes roff_escaped: "\&.ld\-a" becomes ".ld-a". An escape not handled here keeps its backslash,
// as does a backslash that ends the line.
std::string roff_unescaped(const std::string& line)
{
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            text += line[i];
            continue;
        }
        const char next = line[++i];
        if (next == '-') {
            text += '-';
        } else if (next == 'e' || next == '\\') {
            text += '\\';
        } else if (next != '&') {
            text += '\\';
            text += next;
        }
    }
    return text;
}

// The leading "\&" keeps roff from taking a line that starts with "." or "'" as a request.
std::string roff_escaped(const std::string& line)
{
    std::string text = line.starts_with('.') || line.starts_with('\'') ? "\\&" : "";
    for (const char c : line) {
        text += c == '-' ? "\\-" : c == '\\' ? "\\e" : std::string(1, c);
    }
    return text;
}

// The block after the marker at `lines[at]`, into `sample`.
void read_block(const std::vector<std::string>& lines, std::size_t at, DocumentSample& sample)
{
    std::size_t i = at + 1;
    if (is_roff(sample.file)) {
        // Unlike Markdown, where blank lines may come between, .EX must stand directly below the
        // marker.
        if (i >= lines.size() || lines[i] != roff_example_start) {
            sample.problem = "no .EX line after the marker";
            return;
        }
        // The range leaves out .EX and .EE, so a rewrite keeps both: with .EX at index 11 and .EE
        // at 14, first is 12 and end 14.
        sample.first = ++i;
        while (i < lines.size() && lines[i] != roff_example_end) {
            sample.text += roff_unescaped(lines[i++]) + "\n";
        }
        sample.end = i;
        if (i == lines.size()) {
            sample.problem = "no .EE line after the sample";
        }
        return;
    }
    while (i < lines.size() && is_blank(lines[i])) {
        ++i;
    }
    // Only the start of the line is compared, so an opening fence may name a language, and any
    // line in the block that starts with ``` closes it.
    if (i < lines.size() && lines[i].starts_with(fence)) {
        sample.fenced = true;
        sample.first = ++i;
        while (i < lines.size() && !lines[i].starts_with(fence)) {
            sample.text += lines[i++] + "\n";
        }
        sample.end = i;
        if (i == lines.size()) {
            sample.problem = "no closing ``` after the sample";
        }
        return;
    }
    if (i == lines.size() || !lines[i].starts_with(indent)) {
        sample.problem = "no code block after the marker";
        return;
    }
    sample.first = i;
    // Blank lines belong to the block only when more indented text follows. With text at 5 and 7
    // and blanks at 6 and 8, end is 8, so the blank line before the next paragraph survives a
    // rewrite.
    std::size_t last = i;
    for (; i < lines.size() && (is_blank(lines[i]) || lines[i].starts_with(indent)); ++i) {
        if (!is_blank(lines[i])) {
            last = i;
        }
    }
    sample.end = last + 1;
    for (std::size_t j = sample.first; j < sample.end; ++j) {
        // A blank line may be shorter than the indent, where substr would throw, so it is read as
        // empty.
        sample.text += (is_blank(lines[j]) ? std::string() : lines[j].substr(indent.size())) + "\n";
    }
}

}  // namespace

// A sample with a problem is returned too, so that the caller can report it.
std::vector<DocumentSample> parse_samples(const std::string& file, const std::string& text)
{
    const std::vector<std::string> lines = split_lines(text);
    const std::string_view start = is_roff(file) ? roff_marker_start : markdown_marker_start;
    std::vector<DocumentSample> samples;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (!line.starts_with(start)) {
            continue;
        }
        DocumentSample sample;
        sample.file = file;
        sample.marker_line = i + 1;
        read_marker(marker_words(line.substr(start.size())), sample);
        if (sample.problem.empty()) {
            read_block(lines, i, sample);
        }
        samples.push_back(sample);
    }
    return samples;
}

std::vector<DocumentSample> document_samples(const std::string& file)
{
    return parse_samples(file, read_text(source_dir() / file));
}

DocumentSample document_sample(const std::string& file, const std::string& name)
{
    // The first match wins when a name occurs twice.
    for (const DocumentSample& sample : document_samples(file)) {
        if (sample.kind == "cpm" && sample.where == name) {
            return sample;
        }
    }
    return DocumentSample{};
}

std::string wrap_lines(const std::string& text, std::size_t wrap)
{
    if (wrap == 0) {
        return text;
    }
    std::string wrapped;
    for (std::string line : split_lines(text)) {
        while (line.size() > wrap) {
            // The search includes the index `wrap` itself, as the blank is dropped: with wrap 5,
            // "abcde fg" breaks into "abcde" and "fg". A blank at 0 is passed over because it
            // would give an empty line.
            std::size_t blank = line.rfind(' ', wrap);
            if (blank == std::string::npos || blank == 0) {
                blank = line.find(' ', wrap);  // a word longer than the line
            }
            if (blank == std::string::npos) {
                break;
            }
            wrapped += line.substr(0, blank) + "\n";
            line.erase(0, blank + 1);
        }
        wrapped += line + "\n";
    }
    return wrapped;
}

// The reverse of what read_block does to each line; empty lines get no indent, so no trailing
// blanks enter the file.
std::vector<std::string> sample_lines(const DocumentSample& sample, const std::string& text)
{
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(text)) {
        if (is_roff(sample.file)) {
            lines.push_back(roff_escaped(line));
        } else if (sample.fenced || line.empty()) {
            lines.push_back(line);
        } else {
            lines.push_back(std::string(indent) + line);
        }
    }
    return lines;
}

void rewrite_samples(const std::string& file, const std::vector<DocumentSample>& samples,
                     const std::vector<std::string>& texts)
{
    const fs::path path = source_dir() / file;
    std::vector<std::string> lines = split_lines(read_text(path));
    // Going from last to first keeps the earlier ranges valid when a block changes its length.
    // This needs samples in file order, parsed without a problem, and a text for each.
    for (std::size_t k = samples.size(); k-- > 0;) {
        const std::vector<std::string> block = sample_lines(samples[k], texts[k]);
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(samples[k].first),
                    lines.begin() + static_cast<std::ptrdiff_t>(samples[k].end));
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(samples[k].first), block.begin(),
                     block.end());
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    write_text(path, text);
}

}  // namespace vorska::testing
