#!/bin/sh
# vrun_cost.sh BUILD_DIR Z80PACK_TREE [VRUN_COM]: the T-states of running each
# example that ends by itself (hello, where) on CP/M 2.2 and CP/M 3 in
# cpmsim, from disk with VRUN (its module packed and unpacked) against the
# command interpreter loading the same program as a COM of vorska-examine
# --com.  Prints a Markdown report on standard output.
#
# cpmsim counts the T-states of a whole run and prints them at its end.
# Each run boots a fresh copy of the system with the commands, then A:BYE,
# in a submit file on drive A (CP/M 2.2's $$$.SUB, one record a command,
# the last first; CP/M 3's PROFILE.SUB): the commands come from the disk,
# so no T-state is spent waiting for the console and a run's count is the
# same every time.  A command's cost is its run's count less that of a run
# with A:BYE alone: the command interpreter's reading of the COM file, the
# load, the program's own work and the warm boot after it.  MP/M II reads
# its commands from the console, whose waiting the count would hold too.
#
# VRUN_COM is build/cpm/vrun.com unless given.  Runs hold the machine's
# cpmsim lock (/tmp/vorska-cpmsim.lock), as the tests do.
set -eu

build=$(cd "$1" && pwd)
tree=$(cd "$2" && pwd)
vrun=${3:-$build/cpm/vrun.com}
top=$(cd "$(dirname "$0")/.." && pwd)
format=ibm-3740
disk_bytes=256256
lock=/tmp/vorska-cpmsim.lock
examples="hello where"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "vrun_cost: $*" >&2
    exit 1
}

[ -f "$vrun" ] || fail "no VRUN at $vrun"
for tool in cpmcp cpmrm flock make cc; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# cpmsim and cpmrecv, built in a copy of the tree.
cp -R "$tree/cpmsim" "$tree/z80core" "$tree/iodevices" "$scratch/" 2>/dev/null ||
    cp -R "$tree/." "$scratch/"
make -s -C "$scratch/cpmsim/srcsim" >"$scratch/make.log" 2>&1 || fail "can't build cpmsim"
make -s -C "$scratch/cpmsim/srctools" >>"$scratch/make.log" 2>&1 || fail "can't build cpmrecv"
cpmsim=$scratch/cpmsim/cpmsim
[ -x "$cpmsim" ] || cpmsim=$scratch/cpmsim/srcsim/cpmsim
[ -x "$cpmsim" ] || fail "no cpmsim after the build"
library=$tree/cpmsim/disks/library

# The modules, packed and unpacked, and their COMs; zmac of the build tree.
zmac_dir=$build/tools
files=$scratch/files
mkdir -p "$files" "$scratch/src"
for name in $examples; do
    cp "$top/examples/$name/$name.a" "$scratch/src/"
    (cd "$scratch/src" && PATH="$zmac_dir:$PATH" "$build/vorska" "$name.a" 0 >/dev/null) ||
        [ -f "$scratch/src/$name.dll" ] || fail "can't build $name unpacked"
    cp "$scratch/src/$name.dll" "$files/${name}u.dll"
    (cd "$scratch/src" && PATH="$zmac_dir:$PATH" "$build/vorska" "$name.a" >/dev/null) ||
        [ -f "$scratch/src/$name.dll" ] || fail "can't build $name"
    cp "$scratch/src/$name.dll" "$files/$name.dll"
    "$build/vorska-examine" --com -o "$files/$name.com" "$files/$name.dll" ||
        fail "can't write $name.com"
done
cp "$vrun" "$files/vrun.com"

# What each example prints last, to tell that its run did its work.
shows() {
    case $1 in
        hello) echo "Hello, world!" ;;
        where) echo "relocation holds" ;;
    esac
}

# count SYSTEM SHOWS COMMAND...: one run of SYSTEM (cpm22 or cpm3) with
# COMMANDs in its submit file, whose console must show SHOWS (unless
# empty); prints the T-states.
count() {
    system=$1
    shown=$2
    shift 2
    run=$scratch/run
    rm -rf "$run"
    mkdir -p "$run/disks"
    cp "$library/$system-1.dsk" "$run/disks/drivea.dsk"
    cp "$library/$system-2.dsk" "$run/disks/driveb.dsk"
    head -c $disk_bytes /dev/zero | tr '\0' '\345' >"$run/disks/drivec.dsk"
    if [ "$system" = cpm3 ]; then
        cpmrm -f $format "$run/disks/drivea.dsk" 0:profile.sub
        {
            for command in "$@"; do
                printf '%s\r\n' "$command"
            done
            printf 'A:BYE\r\n\032'
        } >"$run/profile.sub"
        cpmcp -f $format "$run/disks/drivea.dsk" "$run/profile.sub" 0:profile.sub
    else
        python3 - "$run/submit" "$@" A:BYE <<'PYTHON'
import sys
records = b""
for command in reversed(sys.argv[2:]):
    line = bytes([len(command)]) + command.encode() + b"\0"
    records += line + bytes(128 - len(line))
open(sys.argv[1], "wb").write(records)
PYTHON
        cpmcp -f $format "$run/disks/drivea.dsk" "$run/submit" '0:$$$.sub'
    fi
    cpmcp -f $format "$run/disks/drivec.dsk" "$files"/* 0:
    (cd "$run" && export PATH="$scratch/cpmsim/srctools:$PATH" &&
        true | flock "$lock" timeout 60 "$cpmsim" >console.txt 2>&1) || true
    grep -q "System halted" "$run/console.txt" || fail "a run on $system did not halt: $*"
    [ -z "$shown" ] || grep -q "$shown" "$run/console.txt" ||
        fail "$* on $system did not show \"$shown\""
    t=$(sed -n 's/^CPU executed \([0-9]*\) t-states.*/\1/p' "$run/console.txt")
    [ -n "$t" ] || fail "cpmsim gave no T-state count: $*"
    echo "$t"
}

size() {
    wc -c <"$1" | tr -d ' '
}

echo "# VRUN against a COM: T-states in cpmsim"
echo
echo "VRUN.COM: $(size "$files/vrun.com") bytes.  Each command's count is its run's less"
echo "the run of A:BYE alone: the command interpreter reading the COM file, the"
echo "load, the program's own work and the warm boot after it."
for system in cpm22 cpm3; do
    base=$(count $system "")
    again=$(count $system "")
    [ "$base" = "$again" ] || fail "two runs of A:BYE alone on $system counted $base and $again"
    echo
    echo "## $system: A:BYE alone $base T-states (the same in two runs)"
    echo
    echo "| example | command | file read (bytes) | T-states | VRUN less the COM |"
    echo "|---|---|---|---:|---:|"
    for name in $examples; do
        upper=$(echo "$name" | tr a-z A-Z)
        com=$(($(count $system "$(shows $name)" "C:$upper") - base))
        echo "| $name | \`$name\` (the COM) | $name.com $(size "$files/$name.com") | $com | |"
        for form in "" u; do
            t=$(($(count $system "$(shows $name)" "C:VRUN C:$upper$(echo "$form" | tr a-z A-Z)") - base))
            label=packed
            [ -n "$form" ] && label=unpacked
            echo "| $name | \`vrun $name$form\` ($label) | vrun.com, $name$form.dll $(size "$files/$name$form.dll") | $t | $((t - com)) |"
        done
    done
done
