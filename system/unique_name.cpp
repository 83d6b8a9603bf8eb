#include "system/unique_name.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace vorska {
namespace {

constexpr const char name_characters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t name_character_count = sizeof name_characters - 1;
// A 64-bit linear congruential step (Knuth's MMIX constants).
constexpr std::uint64_t lcg_multiplier = 6364136223846793005ULL;
constexpr std::uint64_t lcg_increment = 1442695040888963407ULL;
// The low bits of the step repeat soonest: each character takes the bits
// from here up.
constexpr unsigned lcg_dropped_bits = 17;

// Random words without the system's random source: the time and the process
// id mixed into a state that every call moves on.
void fill_without_random_source(std::vector<std::uint64_t>& words)
{
    thread_local std::uint64_t state = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    state ^= static_cast<std::uint64_t>(now.tv_nsec) ^
             (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
             (static_cast<std::uint64_t>(::getpid()) << 40);
    for (std::uint64_t& word : words) {
        state = state * lcg_multiplier + lcg_increment;
        word = state >> lcg_dropped_bits;
    }
}

}  // namespace

std::string random_name_part(std::size_t length)
{
    std::vector<std::uint64_t> words(length);
    const std::size_t bytes = length * sizeof(std::uint64_t);
    if (length > 0 && ::getrandom(words.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
        fill_without_random_source(words);
    }
    std::string name;
    name.reserve(length);
    for (const std::uint64_t word : words) {
        name += name_characters[word % name_character_count];
    }
    return name;
}

}  // namespace vorska
