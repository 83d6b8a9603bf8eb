// Throughput of the origin variant writer and the relocation image writer
// over input sizes, beside cp of the same input file (run as a process) and
// beside the plain file traffic of each stage done in this process (the
// floor: chunked reads and writes, no work on the bytes).  Every output is
// removed before each call, outside the timing, as a build finds them gone.
//
//   vorska_scaling WORKDIR [--benchmark_... options]
//
// The inputs are generated in WORKDIR first: source_SIZE.a, an assembly
// source of SIZE bytes with CR LF line ends and an ORG line at its top, and
// images_SIZE/1.bin and 2.bin, two images of SIZE bytes that differ where an
// address would.  Every benchmark reports bytes per second of its input;
// variants_against_floor also the floor's share of the writer's time in
// calls made in turn.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "driver/common/file_io.h"
#include "driver/common/work_directory.h"
#include "driver/make/module_file.h"
#include "module/relocation_image.h"
#include "source/origin_variants.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kib = 1024;
constexpr std::int64_t mib = 1024 * kib;
constexpr std::int64_t min_source = kib;
constexpr std::int64_t max_source = 64 * mib;
constexpr std::int64_t min_image = 256;
constexpr std::int64_t max_image = mib;
constexpr int size_step = 4;

fs::path work_dir;

std::string source_name(std::int64_t size)
{
    return "source_" + std::to_string(size) + ".a";
}

fs::path image_dir(std::int64_t size)
{
    return work_dir / ("images_" + std::to_string(size));
}

// Writes `size` bytes of assembly text: a header with the ORG line, then
// lines of the kinds a program has, each ending with CR LF.
bool write_source(const fs::path& path, std::int64_t size)
{
    static constexpr std::array<std::string_view, 6> lines = {
        "loop:\tld\thl,table\t\t; next entry of the table\r\n",
        "\tcall\tprint\r\n",
        "\tld\ta,(hl)\r\n",
        "\tdb\t\"text of a message\",13,10,0\r\n",
        "\tjp\tnz,loop\r\n",
        "; a comment line that explains the code below it\r\n",
    };
    constexpr std::string_view header = "; generated source\r\n\tORG\t#8000\r\n\r\n";
    std::string text;
    std::size_t next = 0;
    while (text.size() < static_cast<std::size_t>(size)) {
        text += lines[next];
        next = (next + 1) % lines.size();
        if (text.size() >= mib || text.size() >= static_cast<std::size_t>(size)) {
            break;
        }
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    // The header, then the block of lines again and again up to the size.
    const std::size_t head = size < static_cast<std::int64_t>(header.size())
                                 ? static_cast<std::size_t>(size)
                                 : header.size();
    bool ok = vorska::write_bytes(file, header.data(), head);
    for (std::int64_t left = size - static_cast<std::int64_t>(head); left > 0 && ok;) {
        const std::size_t now = left < static_cast<std::int64_t>(text.size())
                                    ? static_cast<std::size_t>(left)
                                    : text.size();
        ok = vorska::write_bytes(file, text.data(), now);
        left -= static_cast<std::int64_t>(now);
    }
    return vorska::close_checked(file) && ok;
}

// Writes two images of `size` bytes: code-like bytes, one in eight an
// address high byte that is one higher in the high image.
bool write_images(const fs::path& dir, std::int64_t size)
{
    fs::create_directories(dir);
    vorska::Bytes low(static_cast<std::size_t>(size));
    vorska::Bytes high(low.size());
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < low.size(); ++i) {
        state = state * 1103515245U + 12345U;
        const auto byte = static_cast<std::uint8_t>(state >> 24);
        low[i] = i % 5 == 0 ? 0 : byte;
        high[i] = i % 8 == 7 ? static_cast<std::uint8_t>(byte + 1) : low[i];
    }
    return vorska::write_whole_file((dir / "1.bin").c_str(), low.data(), low.size()) &&
           vorska::write_whole_file((dir / "2.bin").c_str(), high.data(), high.size());
}

bool generate_inputs()
{
    for (std::int64_t size = min_source; size <= max_source; size *= size_step) {
        if (!write_source(work_dir / source_name(size), size)) {
            return false;
        }
    }
    for (std::int64_t size = min_image; size <= max_image; size *= size_step) {
        if (!write_images(image_dir(size), size)) {
            return false;
        }
    }
    return write_source(work_dir / "source_0.a", 0);
}

// Runs `cp from to` and waits for it; false when it didn't succeed.
bool run_cp(const std::string& from, const std::string& to)
{
    std::string program = "cp";
    std::array<char*, 4> args = {program.data(), const_cast<char*>(from.c_str()),
                                 const_cast<char*>(to.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, args.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void set_throughput(benchmark::State& state, std::int64_t size)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    state.SetComplexityN(size);
}

// Removes the file at `path`, outside the timing of `state`.
void remove_untimed(benchmark::State& state, const char* path)
{
    state.PauseTiming();
    std::remove(path);
    state.ResumeTiming();
}

constexpr std::size_t copy_chunk = 64 * 1024;

// Reads the file at `from` in chunks and writes each chunk to every file of
// `to`; false when a file can't be opened or written.
bool copy_chunked(const char* from, std::initializer_list<const char*> to)
{
    std::FILE* in = std::fopen(from, "rb");
    if (in == nullptr) {
        return false;
    }
    std::vector<std::FILE*> outs;
    bool ok = true;
    for (const char* path : to) {
        outs.push_back(std::fopen(path, "wb"));
        ok = ok && outs.back() != nullptr;
    }
    static std::array<std::uint8_t, copy_chunk> chunk;
    while (ok) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
        for (std::FILE* out : outs) {
            ok = ok && vorska::write_bytes(out, chunk.data(), got);
        }
        if (got < chunk.size()) {
            break;
        }
    }
    std::fclose(in);
    for (std::FILE* out : outs) {
        ok = out != nullptr && vorska::close_checked(out) && ok;
    }
    return ok;
}

void origin_variants(benchmark::State& state)
{
    const std::int64_t size = state.range(0);
    fs::current_path(work_dir);
    const std::string source = source_name(size);
    for (auto _ : state) {
        remove_untimed(state, "1.a");
        remove_untimed(state, "2.a");
        vorska::OrgLine org;
        if (!vorska::write_build_variants(source.c_str(), org)) {
            state.SkipWithError("write_origin_variants failed");
            break;
        }
    }
    set_throughput(state, size);
}

// The variant writer and its I/O floor (below) called in turn on the same
// source, each call timed apart, so that both meet the same load of the
// machine: `floor_share` is the floor's time over the writer's, summed over
// the iterations.  The time reported is the writer's.
void variants_against_floor(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    const std::int64_t size = state.range(0);
    fs::current_path(work_dir);
    const std::string source = source_name(size);
    double writer_seconds = 0;
    double floor_seconds = 0;
    for (auto _ : state) {
        std::remove(vorska::low_variant_path);
        std::remove(vorska::high_variant_path);
        vorska::OrgLine org;
        const auto writer_start = clock::now();
        const bool written = vorska::write_build_variants(source.c_str(), org);
        const std::chrono::duration<double> writer = clock::now() - writer_start;
        std::remove(vorska::low_variant_path);
        std::remove(vorska::high_variant_path);
        const auto floor_start = clock::now();
        const bool copied =
            copy_chunked(source.c_str(), {vorska::low_variant_path, vorska::high_variant_path});
        const std::chrono::duration<double> floor = clock::now() - floor_start;
        if (!written || !copied) {
            state.SkipWithError("write_origin_variants or the copy failed");
            break;
        }
        writer_seconds += writer.count();
        floor_seconds += floor.count();
        state.SetIterationTime(writer.count());
    }
    state.counters["floor_share"] = writer_seconds > 0 ? floor_seconds / writer_seconds : 0;
    set_throughput(state, size);
}

// The file traffic of the variant writer: the source read once, written to
// 1.a and 2.a.
void two_copies(benchmark::State& state)
{
    const std::int64_t size = state.range(0);
    fs::current_path(work_dir);
    const std::string source = source_name(size);
    for (auto _ : state) {
        remove_untimed(state, "1.a");
        remove_untimed(state, "2.a");
        if (!copy_chunked(source.c_str(), {vorska::low_variant_path, vorska::high_variant_path})) {
            state.SkipWithError("copy failed");
            break;
        }
    }
    set_throughput(state, size);
}

void cp_source(benchmark::State& state)
{
    const std::int64_t size = state.range(0);
    const std::string source = (work_dir / source_name(size)).string();
    const std::string copy = (work_dir / "copy.a").string();
    for (auto _ : state) {
        remove_untimed(state, copy.c_str());
        if (!run_cp(source, copy)) {
            state.SkipWithError("cp failed");
            break;
        }
    }
    set_throughput(state, size);
}

void relocation_image(benchmark::State& state)
{
    const std::int64_t size = state.range(0);
    fs::current_path(image_dir(size));
    for (auto _ : state) {
        remove_untimed(state, "module.dll");
        if (!vorska::build_relocation_image(vorska::low_image_path, vorska::high_image_path,
                                            "module.dll", stdout)) {
            state.SkipWithError("build_relocation_image failed");
            break;
        }
    }
    set_throughput(state, size);
}

// The file traffic of the relocation writer: the low image copied to the
// module file while the high image is read beside it.
void image_copy(benchmark::State& state)
{
    const std::int64_t size = state.range(0);
    fs::current_path(image_dir(size));
    for (auto _ : state) {
        remove_untimed(state, "module.dll");
        std::FILE* high = std::fopen("2.bin", "rb");
        const bool copied = high != nullptr && copy_chunked("1.bin", {"module.dll"});
        static std::array<std::uint8_t, copy_chunk> chunk;
        while (high != nullptr && std::fread(chunk.data(), 1, chunk.size(), high) == chunk.size()) {
        }
        if (high != nullptr) {
            std::fclose(high);
        }
        if (!copied) {
            state.SkipWithError("copy failed");
            break;
        }
    }
    set_throughput(state, size);
}

void cp_image(benchmark::State& state)
{
    const std::int64_t size = state.range(0);
    const std::string image = (image_dir(size) / "1.bin").string();
    const std::string copy = (work_dir / "copy.bin").string();
    for (auto _ : state) {
        remove_untimed(state, copy.c_str());
        if (!run_cp(image, copy)) {
            state.SkipWithError("cp failed");
            break;
        }
    }
    set_throughput(state, size);
}

}  // namespace

BENCHMARK(origin_variants)
    ->RangeMultiplier(size_step)
    ->Range(min_source, max_source)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(variants_against_floor)
    ->RangeMultiplier(size_step)
    ->Range(64 * kib, max_source)
    ->UseManualTime();
BENCHMARK(two_copies)
    ->RangeMultiplier(size_step)
    ->Range(min_source, max_source)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(cp_source)
    ->RangeMultiplier(size_step)
    ->Range(min_source, max_source)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(cp_source)->Arg(0)->UseRealTime()->Name("cp_empty");
BENCHMARK(relocation_image)
    ->RangeMultiplier(size_step)
    ->Range(min_image, max_image)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(image_copy)
    ->RangeMultiplier(size_step)
    ->Range(min_image, max_image)
    ->UseRealTime()
    ->Complexity(benchmark::oN);
BENCHMARK(cp_image)
    ->RangeMultiplier(size_step)
    ->Range(min_image, max_image)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: vorska_scaling WORKDIR [--benchmark_... options]\n");
        return 2;
    }
    work_dir = fs::absolute(argv[1]);
    if (!generate_inputs()) {
        std::fprintf(stderr, "vorska_scaling: can't write the inputs in %s\n", argv[1]);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
