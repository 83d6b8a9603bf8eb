#include "driver/make/build.h"

#include <cstdio>

#include "driver/common/directory_lock.h"
#include "driver/common/file_io.h"
#include "driver/common/interruption.h"
#include "driver/common/page_argument.h"
#include "driver/common/program_names.h"
#include "driver/common/symbols.h"
#include "driver/common/work_directory.h"
#include "driver/make/module_file.h"
#include "driver/make/paths.h"
#include "module/format.h"
#include "source/origin_variants.h"

namespace vorska {

namespace {

constexpr const char* usage_text = "\n\nVORSKA SOURCE.A [0]\n\n";
constexpr const char* assembler_done_text = "ZMAC finish\n\n";
constexpr const char* build_done_text = "\nOk!\n\n";
constexpr const char* module_extension = ".dll";
constexpr const char* no_pack_argument = "0";

// Why the module of a source whose ORG line was rewritten still marks
// nothing, when the two symbol tables hold labels (constants left out) and
// none of them moved by a page between the assemblies: the ORG line did not
// take effect (in a false IF branch, say).  Nothing when a label moved or
// the tables hold none.
std::optional<std::string> origin_stays_text(const OrgLine& org)
{
    const SymbolTable low = read_symbol_table(low_symbols_path);
    const SymbolTable high = read_symbol_table(high_symbols_path);
    std::vector<std::string> constants;
    if (const FilePtr variant{std::fopen(low_variant_path, "rb")}) {
        constants = constant_names(variant.get());
    }
    const OriginMove move = origin_move(low, high, high_build_page, constants);
    if (!move.stays) {
        return std::nullopt;
    }
    const OriginStays& stays = *move.stays;
    std::string text =
        "the origin does not move with the ORG line (line " + std::to_string(org.line) + "): ";
    if (stays.at_page == stays.at_zero) {
        text += "label " + stays.label + " stays at " + address_hex(stays.at_zero);
    } else {
        // In the words of vorska-check's finding, for the one page built.
        text += "no label moves by the page at page " + byte_hex(high_build_page) + "; label " +
                stays.label + " lies at " + address_hex(stays.at_zero) + " at origin " +
                address_hex(low_build_page * page_size) + " and at " + address_hex(stays.at_page) +
                " at origin " + address_hex(high_build_page * page_size);
    }
    return text + ", so the module marks no byte that depends on it";
}

}  // namespace

ParsedCommandLine<BuildOptions> parse_build_command_line(int argc, const char* const* argv)
{
    ParsedCommandLine<BuildOptions> parsed;
    if (argc < 2 || argv[1] == nullptr) {
        parsed.error = "no source given";
        return parsed;
    }
    parsed.options.source_path = argv[1];
    parsed.options.pack = !(argc >= 3 && std::string_view(argv[2]) == no_pack_argument);
    return parsed;
}

std::string module_file_name(std::string_view source_path)
{
    const std::size_t name_start = source_path.rfind('/') + 1;  // npos + 1 is 0
    const std::size_t dot = source_path.find('.', name_start);
    std::string name(source_path.substr(0, dot));
    name += module_extension;
    return name;
}

namespace {

// Prints "vorska: MESSAGE" on `err` after the lines of `out`; the run then
// fails.
int fail(std::FILE* out, std::FILE* err, const std::string& message)
{
    std::fflush(out);
    std::fprintf(err, "%s: %s\n", build_program_name, message.c_str());
    return build_failed;
}

// Prints "vorska: warning: SOURCE: MESSAGE" on `err` after the lines of `out`.
void warn(std::FILE* out, std::FILE* err, const std::string& source_path,
          const std::string& message)
{
    std::fflush(out);
    std::fprintf(err, "%s: warning: %s: %s\n", build_program_name, source_path.c_str(),
                 message.c_str());
}

// `failure`, with how each assembler run ended that did not end well: the
// likely cause of a missing image.
std::string with_assembler_runs(std::string failure, const AssemblerRuns& runs)
{
    std::string ended = assembler_failure(high_variant_path, runs.high_status);
    const std::string low = assembler_failure(low_variant_path, runs.low_status);
    if (!low.empty()) {
        ended += (ended.empty() ? "" : ", ") + low;
    }
    return ended.empty() ? failure : failure + " (" + ended + ")";
}

// How a source named like an option is used, for `vorska --help`: vorska
// has no options, and a first argument is always the source.
void print_usage_hint(std::FILE* err)
{
    std::fprintf(err,
                 "Usage: %s SOURCE.A [%s]\n"
                 "Builds the module SOURCE%s from the Z80 source SOURCE.A; a second argument\n"
                 "%s leaves it unpacked.  %s has no options: see man %s.\n",
                 build_program_name, no_pack_argument, module_extension, no_pack_argument,
                 build_program_name, build_program_name);
}

}  // namespace

int run_build(const BuildOptions& options, std::FILE* out, std::FILE* err)
{
    const std::optional<HeldDirectory> lock =
        lock_current_directory(build_program_name, err, false);
    if (!lock) {
        return build_failed;
    }
    const std::string module_path = module_file_name(options.source_path);
    if (const std::optional<std::string> refused = refused_path(options.source_path, module_path)) {
        return fail(out, err, *refused);
    }
    // The work files are this run's from here on: an interruption removes
    // them (and stops the assembler).
    for (const char* name : build_work_files) {
        if (!remove_if_interrupted(name)) {
            return fail(out, err, "out of memory");
        }
    }
    OrgLine org;
    std::string failure;
    if (!write_build_variants(options.source_path.c_str(), org, &failure)) {
        fail(out, err, failure);
        if (options.source_path.starts_with('-')) {
            print_usage_hint(err);
        }
        return build_failed;
    }
    if (!org.found) {
        warn(out, err, options.source_path, no_org_line_text(org));
    }
    const AssemblerRuns runs = assemble_build_variants(options.source_path, out);
    std::fputs(assembler_done_text, out);

    // From the module's first byte to the end, a termination signal waits:
    // the module on disk is the earlier one or this build's, whole, and no
    // file of its writing is left beside it.
    const TerminationHeld module_written_whole;
    HeaderCover cover;
    WrittenModule module;
    if (!write_module_beside(low_image_path, high_image_path, module_path.c_str(), out, module,
                             failure, cover)) {
        return fail(out, err, with_assembler_runs(failure, runs));
    }
    // A module to be packed takes its place once, packed, from the bytes in
    // memory; the unpacked one takes it instead when it is not packed (too
    // large, or packing is off) or its packed form can't be put there.
    // Either way the lines and the files left are those of the unpacked
    // module put in place first and then packed over.
    PackedModule packed;
    std::string pack_failure;
    const bool packing = options.pack && module.file_size <= max_module_size;
    const bool packed_placed =
        packing && write_packed_beside(module_path.c_str(), module, packed, pack_failure) &&
        place_module(module_path.c_str(), packed.file, pack_failure);
    if (!packed_placed && !place_module(module_path.c_str(), module.file, failure)) {
        return fail(out, err, with_assembler_runs(failure, runs));
    }
    discard_output(module.file);
    if (cover.code_bytes != 0 || cover.relocated_bytes != 0) {
        warn(out, err, options.source_path, header_cover_text(cover));
    }
    if (org.found) {
        if (const std::optional<std::string> stays = origin_stays_text(org)) {
            warn(out, err, options.source_path, *stays);
        }
    }
    if (module.file_size > max_module_size) {
        return fail(out, err,
                    module_path + ": " + std::to_string(module.file_size) +
                        " bytes unpacked, more than the " + std::to_string(max_module_size) +
                        " a module may have; it stays unpacked, and so do the work files");
    }
    remove_files(build_work_files);
    if (options.pack) {
        if (!packed_placed) {
            return fail(out, err, pack_failure);
        }
        print_packed_size(out, packed);
        const std::size_t unpacked =
            stored_module_length(static_cast<std::uint64_t>(module.file_size));
        if (packed.size > unpacked) {
            warn(out, err, options.source_path,
                 "packing made " + module_path + " longer, " + std::to_string(packed.size) +
                     " bytes instead of " + std::to_string(unpacked) + "; give " +
                     no_pack_argument + " as the second argument to keep it unpacked");
        }
    }
    std::fputs(build_done_text, out);
    std::fflush(out);
    return build_succeeded;
}

int run_vorska(int argc, const char* const* argv, std::FILE* out, std::FILE* err)
{
    const ParsedCommandLine<BuildOptions> parsed = parse_build_command_line(argc, argv);
    if (!parsed.error.empty()) {
        std::fputs(usage_text, out);
        std::fflush(out);
        return build_failed;
    }
    const int status = run_build(parsed.options, out, err);
    std::fflush(out);
    return status;
}

}  // namespace vorska
