#!/bin/sh
# package_test.sh BUILD_DIR: builds the Debian package of BUILD_DIR with
# cpack, unpacks it into a scratch root and checks that the installed files
# alone do a real build: the installed vorska and zmac first on a PATH that
# holds nothing of the source tree, one example built with them, its module
# compared byte for byte with the module that BUILD_DIR's vorska and
# zmac build from the same source.  Also checks the package's
# dependencies, its manual pages (rendered without a warning), that the
# commands of a static build are static, the installed examples Makefile and
# the CP/M command VRUN.COM.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "package test: $*" >&2
    exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
rm -f "$build"/vorska_*.deb
(cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$build"/vorska_"$version"_*.deb)
echo "package test: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -Eq '(^|, )pasmo(,|$| )' || fail "Depends lacks pasmo: $depends"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"

root=$scratch/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin
for file in bin/vorska bin/zmac share/man/man1/vorska.1.gz share/man/man1/zmac.1.gz \
            share/doc/vorska/README.md share/doc/vorska/CHANGELOG.md \
            share/doc/vorska/examples/Makefile share/doc/vorska/loader/vorska_load.a \
            share/doc/vorska/loader/vorska_file.a share/doc/vorska/loader/vorska_fcb.a \
            share/doc/vorska/loader/vrun.a share/vorska/cpm/vrun.com; do
    [ -e "$root/usr/$file" ] || fail "the package lacks /usr/$file"
done
# VRUN.COM as the build assembled it.
cmp -s "$root/usr/share/vorska/cpm/vrun.com" "$build/cpm/vrun.com" ||
    fail "the package's vrun.com is not the build's cpm/vrun.com"

for page in "$root"/usr/share/man/man1/*.1.gz; do
    warnings=$(gzip -dc "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
    gzip -dc "$page" | grep -q "^\.TH .* \"vorska $version\" " ||
        fail "$(basename "$page") does not give version $version"
done

# A static build ships static commands: no program interpreter to load.
cache_on() {
    grep -q "^$1:BOOL=ON\$" "$build/CMakeCache.txt"
}
if cache_on VORSKA_STATIC && ! cache_on VORSKA_SANITIZE && ! cache_on VORSKA_FUZZ; then
    for command in vorska vorska-examine vorska-check zmac; do
        [ -e "$bin/$command" ] || continue
        if readelf -lW "$bin/$command" | grep -q 'program interpreter'; then
            fail "the installed $command is not linked statically"
        fi
    done
fi

# Only the installed commands and the system's own ones (pasmo, sh).
installed_path=$bin:/usr/bin:/bin
run_installed() {
    env -i PATH="$installed_path" LC_ALL=C "$@"
}
for command in vorska zmac; do
    found=$(run_installed sh -c "command -v $command") || fail "$command not found"
    [ "$found" = "$bin/$command" ] || fail "$command is $found, not the installed one"
done

example=$top/examples/life/life.a
mkdir "$scratch/installed" "$scratch/reference"
cp "$example" "$scratch/installed/"
cp "$example" "$scratch/reference/"

status=0
(cd "$scratch/installed" && run_installed vorska life.a >"$scratch/installed.log" 2>&1) || status=$?
[ "$status" -eq 1 ] || { cat "$scratch/installed.log" >&2; fail "installed vorska ended with $status, not 1"; }
grep -q '^Ok!$' "$scratch/installed.log" || fail "installed vorska printed no Ok!"

status=0
(cd "$scratch/reference" && PATH="$build/tools:$PATH" "$build/vorska" life.a >/dev/null 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "the build tree's vorska ended with $status, not 1"
cmp "$scratch/installed/life.dll" "$scratch/reference/life.dll" ||
    fail "the installed build's module differs from the build tree's"
[ -z "$(ls "$scratch/installed" | grep -v -e '^life\.a$' -e '^life\.dll$')" ] ||
    fail "work files left: $(ls "$scratch/installed")"

# The new commands print the project version.
for command in vorska-examine vorska-check; do
    if [ -e "$bin/$command" ]; then
        run_installed "$command" --version | grep -q "$version" ||
            fail "$command --version does not print $version"
        [ -e "$root/usr/share/man/man1/$command.1.gz" ] || fail "no manual page for $command"
    fi
done

# The installed examples, copied out, build with the installed files (and
# are checked when vorska-check is installed).
cp -R "$root/usr/share/doc/vorska/examples" "$scratch/examples"
run_installed make -s -C "$scratch/examples" -j2 >"$scratch/make.log" 2>&1 ||
    { cat "$scratch/make.log" >&2; fail "the installed examples do not build"; }
for source in "$scratch"/examples/*/*.a; do
    [ -s "${source%.a}.dll" ] || fail "no module for $(basename "$source")"
    if [ -e "$bin/vorska-check" ]; then
        [ -e "${source%.a}.checked" ] || fail "$(basename "$source") was not checked"
    fi
done

echo "package test: passed"
