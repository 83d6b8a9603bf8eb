#!/bin/sh
# Sets up a Debian machine for vorska and runs one of its jobs:
#   ./dev.sh demo   build the tool and a module from examples/ with it
#   ./dev.sh test   build the tool and run the whole test suite, timing each stage
#   ./dev.sh quick [FILTER]   rebuild build/ and run the tests matching FILTER, or
#                   those beside the files changed in the working tree
#   ./dev.sh fuzz [SECONDS]   run every fuzz target SECONDS long (600), two at a time
#   ./dev.sh samples   write what the commands print into the samples of the documents
#   ./dev.sh format   format every C++ file by .clang-format (clang-format-14)
#   ./dev.sh install PACKAGE...   install those of the Debian packages that are missing
set -eu

top=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
packages="g++ make cmake pasmo libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev clang-14 libclang-rt-14-dev valgrind
  dpkg-dev groff-base file time libz80ex-dev cpmtools clang-format-14"

# install_packages PACKAGE...: apt-get installs those that are missing, with
# sudo when not root.
install_packages() {
    missing=""
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing="$missing $package"
    done
    [ -z "$missing" ] && return 0
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "Installing:$missing"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing >/dev/null
}

# configure DIR [CMAKE ARGUMENTS...]
configure() {
    dir=$1
    shift
    cmake -S "$top" -B "$top/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORSKA_WERROR=ON "$@" >/dev/null
}

# configure_and_build DIR [CMAKE ARGUMENTS...]: configures DIR and builds all of it.
configure_and_build() {
    configure "$@"
    cmake --build "$top/$1" -j "$jobs"
}

# The demo builds vorska and its zmac front end alone: it runs nothing else
# of the build.
demo() {
    configure build
    cmake --build "$top/build" -j "$jobs" --target vorska zmac
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cp "$top/examples/hello/hello.a" "$work/"
    cd "$work"
    # What README's quick start shows, command by command.
    echo "\$ vorska hello.a"
    status=0
    PATH="$top/build/tools:$PATH" "$top/build/vorska" hello.a || status=$?
    echo "\$ echo \"exit status \$?\""
    echo "exit status $status"
    echo "\$ od -A d -t x1 hello.dll | head -n 4"
    od -A d -t x1 hello.dll | head -n 4
}

# stage NAME COMMAND...: runs COMMAND and says how long it took.
stage() {
    stage_name=$1
    shift
    stage_start=$(date +%s)
    "$@"
    echo "-- $stage_name: $(($(date +%s) - stage_start)) s"
}

# Writes what the commands print into the marked samples of README.md and
# the manual pages (see "Samples in the documents" in README.md).
samples() {
    configure build
    cmake --build "$top/build" -j "$jobs" --target vorska_tests
    VORSKA_UPDATE_SAMPLES=1 "$top/build/tests/vorska_tests" \
        --gtest_filter='DocumentSamples.AreWhatTheCommandsPrint' --gtest_brief=1
    git -C "$top" diff --stat -- README.md man
}

# The C++ files of the tree: those git tracks and the new ones it does not
# ignore.
cxx_files() {
    git -C "$top" ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' |
        while read -r file; do
            [ -f "$top/$file" ] && echo "$file"
        done
}

# Formats every C++ file in place by the repository's .clang-format.
format() {
    cd "$top"
    cxx_files | xargs -r clang-format-14 --style=file -i
}

# Fails, naming them, when C++ files differ from what .clang-format makes of
# them; ./dev.sh format mends them.
check_format() {
    cd "$top"
    differ=$(cxx_files | xargs -r -P "$jobs" -n 16 sh -c '
        for file; do clang-format-14 --style=file "$file" | cmp -s - "$file" || echo "$file"; done' sh)
    [ -z "$differ" ] && return 0
    echo "These files differ from .clang-format (./dev.sh format mends them):" >&2
    echo "$differ" | sed 's/^/  /' >&2
    return 1
}

run_tests() {
    tests_start=$(date +%s)
    stage "format" check_format
    stage "build" configure_and_build build -DVORSKA_DYNAMIC_COPIES=ON
    stage "ctest of build/" ctest_in build
    # The Debian package, installed into a scratch root, does a real build.
    stage "package" sh "$top/tests/package_test.sh" "$top/build"
    stage "sanitizer build" configure_and_build build-sanitize -DVORSKA_SANITIZE=ON
    # The same tests, scheduled by the times they took in build/: the slowest
    # first, so that none is left running alone at the end.
    costs=Testing/Temporary/CTestCostData.txt
    mkdir -p "$top/build-sanitize/Testing/Temporary"
    [ -f "$top/build-sanitize/$costs" ] || cp "$top/build/$costs" "$top/build-sanitize/$costs"
    stage "sanitizer ctest" ctest_in build-sanitize
    stage "memcheck run" valgrind_end_to_end
    stage "fuzz build" build_fuzz
    stage "fuzz smoke" fuzz_all 30
    echo "-- all: $(($(date +%s) - tests_start)) s"
}

# ctest_in DIR: the tests of the build in DIR, $jobs at a time.
ctest_in() {
    (cd "$top/$1" && ctest --output-on-failure -j "$jobs")
}

# quick [FILTER]: builds what changed in build/ and runs, in one process, the
# tests matching the GoogleTest filter FILTER; without one, the tests of the
# *_test.cpp files beside the files changed in the working tree.
quick() {
    [ -f "$top/build/CMakeCache.txt" ] || configure build
    log=$(mktemp)
    cmake --build "$top/build" -j "$jobs" --target vorska_tests >"$log" 2>&1 ||
        { cat "$log"; rm -f "$log"; return 1; }
    rm -f "$log"
    filter=${1:-$(changed_tests)}
    if [ -z "$filter" ]; then
        echo "./dev.sh quick: no test beside the changed files; name a filter" >&2
        return 2
    fi
    echo "tests: $filter"
    "$top/build/tests/vorska_tests" --gtest_brief=1 --gtest_filter="$filter"
}

# changed_tests: a GoogleTest filter naming the test suites of the changed
# files of the working tree (against HEAD, untracked ones too) that are
# tests, and of the tests beside the changed files that are not.
changed_tests() {
    cd "$top"
    { git diff --name-only HEAD; git ls-files --others --exclude-standard; } |
        sed -n 's/\(_test\)\{0,1\}\.\(cpp\|h\)$/_test.cpp/p' | sort -u |
        while read -r test; do
            [ -f "$test" ] && sed -n 's/^TEST\(_F\|_P\)\{0,1\}( *\([A-Za-z0-9_]*\),.*/\2/p' "$test"
        done | sort -u | sed 's|.*|&.*:*/&.*|' | paste -sd: -
}

# Memcheck over the end-to-end tests: the test binary, the shells it starts
# and every vorska they run; the assembler and the small tools around it run
# natively.  Any error, a definite leak included, fails the run.  The large
# sources are left out: they are slow under memcheck.  The commands are
# build/'s, linked once more dynamically into build/memcheck/: memcheck
# can't take over the allocator of a static program.  Without vgdb, as a
# child that has dropped to an unprivileged user can't make vgdb's files in
# /tmp.  The shell's own leaks are suppressed (tests/memcheck/shell.supp).
# Stack traces leave out inlined calls (--read-inline-info=no): memcheck
# finds every error as before, and each traced process starts sooner.
valgrind_end_to_end() {
    echo "valgrind memcheck over the end-to-end tests, in $jobs shards"
    # The suppressions are read again by every traced child, those dropped
    # to an unprivileged user too: a copy every user may read, as the
    # checkout may lie below a directory only its owner may enter.
    suppressions=$(mktemp)
    cp "$top/tests/memcheck/shell.supp" "$suppressions"
    chmod 644 "$suppressions"
    # The test binary of build/, running the commands of build/memcheck/;
    # GoogleTest gives each shard every $jobs-th test.
    shard=0
    shard_pids=""
    while [ "$shard" -lt "$jobs" ]; do
        (cd "$top/build" && GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard \
            VORSKA_TEST_COMMANDS="$top/build/memcheck" valgrind -q --vgdb=no --trace-children=yes \
            --read-inline-info=no --suppressions="$suppressions" \
            --trace-children-skip='*/pasmo,*/cat,*/truncate,*/rm,*/mv,*/head,*/chmod,*/mkdir,*/time,*/timeout' \
            --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99 \
            ./tests/vorska_tests --gtest_brief=1 --gtest_filter="$valgrind_tests") \
            >"$top/build/memcheck-shard-$shard.log" 2>&1 &
        shard_pids="$shard_pids $!"
        shard=$((shard + 1))
    done
    status=0
    shard=0
    for pid in $shard_pids; do
        wait "$pid" || status=$?
        echo "shard $shard:"
        cat "$top/build/memcheck-shard-$shard.log"
        shard=$((shard + 1))
    done
    rm -f "$suppressions"
    return "$status"
}
valgrind_tests='VorskaCommand.*:Examples/*:FileSizeLimit/*:WriteFault*:DirectoryFault.*'
valgrind_tests="$valgrind_tests:Sources/UnreadableSource*:Images/*:Spellings/*:ConcurrentBuilds.*"

# The libFuzzer harnesses of tests/fuzz, in a clang build of their own.
fuzz_targets="origin_variants relocation_image zero_run_packer module_reader"

# The harnesses alone: the commands are not built with clang.
build_fuzz() {
    configure build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DVORSKA_FUZZ=ON -DVORSKA_TESTS=OFF
    cmake --build "$top/build-fuzz" -j "$jobs" --target $(echo "$fuzz_targets" | sed 's/[^ ]*/&_fuzz/g')
}

# fuzz_run TARGET SECONDS: one run, its corpus growing in build-fuzz/corpus/TARGET
# from the seeds in tests/fuzz/corpus/TARGET, its log in build-fuzz/TARGET.log and
# any finding in build-fuzz/findings/.
fuzz_run() {
    corpus="$top/build-fuzz/corpus/$1"
    mkdir -p "$corpus" "$top/build-fuzz/findings"
    status=0
    "$top/build-fuzz/tests/fuzz/$1_fuzz" -max_total_time="$2" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$top/build-fuzz/findings/$1-" "$corpus" "$top/tests/fuzz/corpus/$1" \
        >"$top/build-fuzz/$1.log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$top/build-fuzz/$1.log")
    echo "fuzz $1: ${runs:-?} runs in $2 s, corpus $(ls "$corpus" | wc -l) files, status $status"
    [ "$status" -eq 0 ] || { tail -n 40 "$top/build-fuzz/$1.log"; return 1; }
}

# fuzz_all SECONDS: every target SECONDS long, two at a time.
fuzz_all() {
    seconds=$1
    failed=0
    set -- $fuzz_targets
    while [ $# -gt 0 ]; do
        fuzz_run "$1" "$seconds" & first=$!
        second=""
        if [ $# -gt 1 ]; then
            fuzz_run "$2" "$seconds" & second=$!
        fi
        wait "$first" || failed=1
        [ -z "$second" ] || wait "$second" || failed=1
        shift $(( $# > 1 ? 2 : 1 ))
    done
    [ "$failed" -eq 0 ]
}

case "${1:-}" in
    demo) install_packages $packages; demo ;;
    test) install_packages $packages; run_tests ;;
    quick) shift; quick "$@" ;;
    fuzz) install_packages $packages; build_fuzz; fuzz_all "${2:-600}" ;;
    samples) install_packages $packages; samples ;;
    format) install_packages clang-format-14; format ;;
    install) shift; install_packages "$@" ;;
    *) echo "usage: ./dev.sh demo | test | quick [FILTER] | fuzz [SECONDS] | samples | format | install PACKAGE..." >&2; exit 2 ;;
esac
