#!/bin/sh
# The benchmark of vorska, in one run:
#   1. whole builds of the examples against the two assembler commands alone
#      (and the start-up of an empty main of the same build), by hyperfine;
#   2. the tool's own work with an assembler that does nothing, in
#      instructions counted by callgrind, against a bulk-I/O baseline;
#   3. throughput of the variant writer and the relocation writer over input
#      sizes against cp (Google Benchmark), and their peak memory;
#   4. peak memory of a whole build;
#   5. start-up of each command against an empty main of the same build.
#   6. the Z80 loader's, its file layer's and the plugin host's size and
#      T-states (bench/results/loader.md, file_layer.md, plugin_host.md),
#      and with VORSKA_Z80PACK set, VRUN against a COM in cpmsim (vrun.md).
#   7. vorska-check --all-pages on the largest example with 1, 2, 4, 8 and
#      all processors' jobs at once (check_jobs.md, check_jobs.png).
#   8. the zmac front end against pasmo alone, a build against two pasmo
#      runs, vorska-check's processor time against 256 (front_end.md).
# Writes bench/results/: summary.md (the figures against the targets),
# scaling.png, and the raw data of every measurement.
#
#   bench/run.sh            (takes a few minutes; run it on an idle machine)
#   bench/run.sh check-jobs (section 7 alone, leaving the other results)
#   bench/run.sh front-end  (section 8 alone, leaving the other results)
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
bench=$top/bench
results=$bench/results
build=$top/build-bench
packages="g++ make cmake pasmo libbenchmark-dev valgrind hyperfine gnuplot-nox time python3 file
  libz80ex-dev libgtest-dev"
examples="hello life monitor"   # 1, 8 and 56 pages
largest=monitor                 # the largest module that passes the size limit
rounds=${VORSKA_BENCH_ROUNDS:-8} # hyperfine runs of the four commands, one after another
runs=${VORSKA_BENCH_RUNS:-5}     # runs of each command in one round
scaling_repetitions=5            # of each size, interleaved with the other benchmarks
startup_runs=200                 # runs of each command in one round of the start-up

build_programs() {
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORSKA_WERROR=ON \
        -DVORSKA_BENCH=ON -DVORSKA_TESTS=OFF >/dev/null
    cmake --build "$build" -j 2 >/dev/null
}

describe_machine() {
    {
        echo "nproc: $(nproc)"
        echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
        echo "memory: $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
        echo "os: $(. /etc/os-release && echo "$PRETTY_NAME"), kernel $(uname -r)"
        echo "compiler: $(g++ --version | head -n 1)"
        echo "flags: $(sed -n 's/^CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING=//p' "$build/CMakeCache.txt")"
        echo "file system of the work directory: $(df -T "$work" | awk 'NR == 2 { print $2 }')"
        echo "tools: $(hyperfine --version), $(valgrind --version), $(gnuplot --version)"
        echo "commands: $(file -b "$build/vorska" | cut -d, -f1-4)"
        echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    } >"$results/machine.txt"
}

# prepare_variants DIR SOURCE: the origin variants 1.a and 2.a of SOURCE in
# DIR, exactly as the tool writes them.
prepare_variants() {
    (cd "$1" && "$build/bench/vorska_stage" variants "$2")
}

# prepare_images DIR SOURCE: 1.bin and 2.bin of SOURCE in DIR, assembled by
# the real assembler, and nothing else.
prepare_images() {
    prepare_variants "$1" "$2"
    (cd "$1" && zmac 1.a >/dev/null && zmac 2.a >/dev/null && rm -f 1.a 2.a 1.lst 2.lst)
}

# 1. Whole builds against the assembler alone.  hyperfine measures its
# commands one after the other, so the four commands take turns in rounds of
# a few runs each and the report pools the runs of all rounds; a change in
# the machine's load then falls on all four alike.  Every command is one
# shell that changes to its directory, so they differ only in what the shell
# then runs.
whole_builds() {
    for name in $examples; do
        source=$top/examples/$name/$name.a
        if [ ! -f "$source" ]; then
            echo "missing example $source" >&2
            exit 1
        fi
        dir=$work/build/$name
        mkdir -p "$dir/tool" "$dir/assembler"
        cp "$source" "$dir/tool/"
        prepare_variants "$dir/assembler" "$source"
        echo "== whole build of $name.a, $rounds rounds of $runs runs"
        round=1
        while [ "$round" -le "$rounds" ]; do
            hyperfine -N --style none --warmup 2 --runs "$runs" \
                --export-json "$results/build_$name.$round.json" \
                -n vorska "sh -c 'cd $dir/tool && $build/vorska $name.a; test \$? -eq 1'" \
                -n assembler "sh -c 'cd $dir/assembler && zmac 2.a; zmac 1.a'" \
                -n "empty main" "sh -c 'cd $dir/tool && $build/bench/vorska_empty_main'" \
                -n shell "sh -c 'cd $dir/tool'"
            round=$((round + 1))
        done
        test -s "$dir/tool/$name.dll"
    done
}

# 1b. The same at the largest module with the assembler that does nothing
# but copy in the prepared 1.bin and 2.bin:
# the tool's time without the assembler's own variation.
builds_without_assembler() {
    dir=$work/quiet
    mkdir -p "$dir/keep"
    cp "$top/examples/$largest/$largest.a" "$dir/"
    prepare_images "$dir/keep" "$dir/$largest.a"
    prepare_variants "$dir" "$dir/$largest.a"
    echo "== whole build of $largest.a with the assembler that does nothing"
    (PATH="$work/nothing:$PATH" && hyperfine -N --style none --warmup 3 --runs $((rounds * runs)) \
        --export-json "$results/quiet_$largest.json" \
        -n vorska "sh -c 'cd $dir && $build/vorska $largest.a; test \$? -eq 1'" \
        -n assembler "sh -c 'cd $dir && zmac 2.a; zmac 1.a'")
}

# callgrind_count NAME PROGRAM ARGUMENTS...: instructions of one run of
# PROGRAM in $own (child processes are not traced); keeps the profile.
callgrind_count() {
    name=$1
    shift
    (cd "$own" && PATH="$work/nothing:$PATH" valgrind --tool=callgrind \
        --callgrind-out-file="$results/callgrind.$name.out" "$@" >"$work/$name.stdout" \
        2>"$work/$name.valgrind" || true)
    sed -n 's/.*Collected : //p' "$work/$name.valgrind" >"$results/instructions.$name"
    callgrind_annotate --inclusive=yes "$results/callgrind.$name.out" 2>/dev/null |
        sed -n '/^-- Auto-annotated source/q; p' | head -n 60 >"$results/callgrind.$name.txt"
}

# 2. Own work at the largest module, with the assembler that does nothing
# but copy in the prepared images.
# An assembler that does nothing but hand over the images prepared in
# keep/ (the build removes earlier images before it assembles), first on
# PATH where it is used.
make_null_assembler() {
    mkdir -p "$work/nothing"
    printf '#!/bin/sh\nexec cp "keep/${1%%.a}.bin" "${1%%.a}.bin"\n' >"$work/nothing/zmac"
    chmod +x "$work/nothing/zmac"
}

own_work() {
    mkdir -p "$work/own"
    own=$work/own
    source=$top/examples/$largest/$largest.a
    cp "$source" "$own/"
    echo "== own work on $largest.a (callgrind)"
    mkdir -p "$own/keep"
    prepare_images "$own/keep" "$source"
    wc -c <"$own/keep/1.bin" | tr -d ' ' >"$results/own_image_size"
    callgrind_count vorska "$build/vorska" "$largest.a"
    grep -q 'Ok!' "$work/vorska.stdout"
    callgrind_count baseline "$build/bench/vorska_baseline" "$largest.a"
    grep -q 'Ok!' "$work/baseline.stdout"
    callgrind_count empty_main "$build/bench/vorska_empty_main"
}

# max_rss DIR FILE COMMAND...: the peak resident size in KiB of COMMAND run
# in DIR (of it and the children it waited for), appended to FILE.
max_rss() {
    dir=$1
    file=$2
    shift 2
    (cd "$dir" && /usr/bin/time -o "$work/rss" -f %M "$@" >/dev/null 2>&1) || true
    tail -n 1 "$work/rss" >>"$file"
}

# 3. Throughput and memory over input sizes.
scaling() {
    echo "== scaling (Google Benchmark)"
    scale=$work/scaling
    mkdir -p "$scale"
    "$build/bench/vorska_scaling" "$scale" --benchmark_repetitions="$scaling_repetitions" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_out_format=json \
        --benchmark_out="$results/scaling.json" >/dev/null
    echo "== peak memory over input sizes"
    : >"$results/memory.tsv"
    for source in "$scale"/source_*.a; do
        size=$(basename "$source" .a | sed 's/source_//')
        [ "$size" -gt 0 ] || continue
        printf 'variants\t%s\t' "$size" >>"$results/memory.tsv"
        max_rss "$scale" "$results/memory.tsv" "$build/bench/vorska_stage" variants "$source"
        printf 'cp_source\t%s\t' "$size" >>"$results/memory.tsv"
        max_rss "$scale" "$results/memory.tsv" cp "$source" "$scale/copy.a"
    done
    for images in "$scale"/images_*; do
        size=$(basename "$images" | sed 's/images_//')
        printf 'relocation\t%s\t' "$size" >>"$results/memory.tsv"
        max_rss "$images" "$results/memory.tsv" "$build/bench/vorska_stage" relocation module.dll
        printf 'cp_image\t%s\t' "$size" >>"$results/memory.tsv"
        max_rss "$images" "$results/memory.tsv" cp 1.bin "$scale/copy.bin"
    done
}

# 4. Peak memory of a whole build of each example with the real assembler,
# and of the tool alone with the assembler that does nothing.
build_memory() {
    echo "== peak memory of whole builds"
    : >"$results/build_memory.tsv"
    for name in $examples; do
        dir=$work/memory/$name
        mkdir -p "$dir"
        cp "$top/examples/$name/$name.a" "$dir/"
        printf 'whole build\t%s\t' "$name" >>"$results/build_memory.tsv"
        max_rss "$dir" "$results/build_memory.tsv" "$build/vorska" "$name.a"
        mkdir -p "$dir/keep"
        prepare_images "$dir/keep" "$dir/$name.a"
        printf 'vorska alone\t%s\t' "$name" >>"$results/build_memory.tsv"
        (PATH="$work/nothing:$PATH" && max_rss "$dir" "$results/build_memory.tsv" \
            "$build/vorska" "$name.a")
    done
    printf 'empty main\t-\t' >>"$results/build_memory.tsv"
    max_rss "$work" "$results/build_memory.tsv" "$build/bench/vorska_empty_main"
}

# 5. Start-up of the commands.  Each command runs without arguments (it
# prints its usage and ends; -i takes its status as it is) beside the empty
# main of the same build, linked as the commands are, and the empty main
# linked dynamically; the five take turns in rounds, as in the builds.
startup() {
    echo "== start-up of the commands, $rounds rounds of $startup_runs runs"
    round=1
    while [ "$round" -le "$rounds" ]; do
        hyperfine -N -i --style none --warmup 20 --runs "$startup_runs" \
            --export-json "$results/startup.$round.json" \
            -n "empty main" "$build/bench/vorska_empty_main" \
            -n vorska "$build/vorska" \
            -n vorska-examine "$build/vorska-examine" \
            -n vorska-check "$build/vorska-check" \
            -n "dynamic empty main" "$build/bench/vorska_dynamic_main" >/dev/null
        round=$((round + 1))
    done
}

# 7. vorska-check --all-pages on the largest example, its pages assembled J
# at once for J = 1, 2, 4, 8 and every processor.  The numbers of jobs take
# turns in rounds of one run each (a warm-up before the first), so that a
# change in the machine's load falls on all alike; the figures against the
# target pool the rounds, and the plot shows time against J.
check_jobs() {
    dir=$work/check
    mkdir -p "$dir"
    cp "$top/examples/$largest/$largest.a" "$dir/"
    processors=$(nproc)
    list="1 2 4 8"
    case " $list " in
        *" $processors "*) ;;
        *) list="$list $processors" ;;
    esac
    set --
    for jobs in $list; do
        set -- "$@" -n "J=$jobs" \
            "sh -c 'cd $dir && $build/vorska-check --all-pages -j $jobs $largest.a >/dev/null'"
    done
    check_rounds=${VORSKA_BENCH_CHECK_ROUNDS:-4}
    echo "== vorska-check --all-pages $largest.a, J = $list, $check_rounds rounds"
    round=1
    while [ "$round" -le "$check_rounds" ]; do
        warmup=0
        [ "$round" -eq 1 ] && warmup=1
        hyperfine -N --style none --warmup "$warmup" --runs 1 \
            --export-json "$results/check_jobs.$round.json" "$@"
        round=$((round + 1))
    done
    python3 "$bench/check_jobs.py" "$results" "$processors"
    gnuplot -e "results='$results'" "$bench/check_jobs.gp"
}

# 8. The zmac front end at the assembler's own cost.  From each example's
# directory, with its ORG set to #0000 (the low variant, as the build writes
# it), the assembler as the command interpreter runs it, "sh -c 'pasmo --bin
# X.a X.bin X.lst'", beside "sh -c 'zmac X.a'", a whole build "vorska X.a"
# and, for hello, "vorska-check --all-pages X.a"; hyperfine -N, the commands
# taking turns in rounds as in section 1.  -i because a complete build ends
# with 1: front_end.py checks every run's status and writes front_end.md.
front_end() {
    for name in hello monitor; do
        dir=$work/front_end/$name
        mkdir -p "$dir"
        prepare_variants "$dir" "$top/examples/$name/$name.a"
        mv "$dir/1.a" "$dir/$name.a"
        rm -f "$dir/2.a"
        set -- -n pasmo "sh -c \"pasmo --bin $name.a $name.bin $name.lst\"" \
            -n zmac "sh -c \"zmac $name.a\"" -n vorska "$build/vorska $name.a"
        if [ "$name" = hello ]; then
            set -- "$@" -n vorska-check "$build/vorska-check --all-pages $name.a"
        fi
        echo "== the zmac front end on $name.a, $rounds rounds of $runs runs"
        round=1
        while [ "$round" -le "$rounds" ]; do
            (cd "$dir" && hyperfine -N -i --style none --warmup 2 --runs "$runs" \
                --export-json "$results/front_end_$name.$round.json" "$@" >/dev/null)
            round=$((round + 1))
        done
        test -s "$dir/$name.dll"
    done
    python3 "$bench/front_end.py" "$results"
    # Whether freed blocks are discarded at once (ext4's "discard") moves
    # the reference: its pasmo truncates the outputs it finds.
    printf '\nFile system of the work directory: %s (%s).\n' "$(findmnt -no FSTYPE -T "$work")" \
        "$(findmnt -no OPTIONS -T "$work")" >>"$results/front_end.md"
}

"$top/dev.sh" install $packages
build_programs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$results"
PATH="$build/tools:$PATH"
export PATH
if [ "${1:-}" = check-jobs ]; then
    rm -f "$results"/check_jobs.*
    check_jobs
    exit 0
fi
if [ "${1:-}" = front-end ]; then
    rm -f "$results"/front_end*
    front_end
    exit 0
fi
rm -f "$results"/*
describe_machine
make_null_assembler
whole_builds
builds_without_assembler
own_work
scaling
build_memory
startup
# 6. The Z80 loader: T-states on the test machine, written to loader.md.
echo "== the Z80 loader (T-states on the test machine)"
"$build/bench/vorska_loader_cost" "$build/bench/loader/at_4000.sym" >"$results/loader.md"
"$build/bench/vorska_file_cost" >"$results/file_layer.md"
"$build/bench/vorska_plugin_host_cost" "$build/bench/loader/host.com" >"$results/plugin_host.md"
if [ -n "${VORSKA_Z80PACK:-}" ]; then
    echo "== VRUN against a COM (T-states in cpmsim)"
    sh "$bench/vrun_cost.sh" "$build" "$VORSKA_Z80PACK" >"$results/vrun.md"
else
    echo "== VRUN against a COM: skipped, VORSKA_Z80PACK names no z80pack tree"
fi
check_jobs
front_end
python3 "$bench/report.py" "$results"
gnuplot -e "results='$results'" "$bench/scaling.gp"
rm -f "$results"/callgrind.*.out
echo "== results in $results/summary.md and $results/scaling.png"
cat "$results/summary.md"
