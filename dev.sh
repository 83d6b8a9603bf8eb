#!/bin/sh
# Sets up a Debian machine for vorska and runs one of its jobs:
#   ./dev.sh demo   build the tool and a module from examples/ with it
#   ./dev.sh test   build the tool and run the whole test suite
set -eu

top=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
packages="g++ make cmake pasmo libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev clang-14 libclang-rt-14-dev valgrind
  dpkg-dev groff-base file"

install_packages() {
    missing=""
    for package in $packages; do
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

# configure_and_build DIR [CMAKE ARGUMENTS...]
configure_and_build() {
    dir=$1
    shift
    cmake -S "$top" -B "$top/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORSKA_WERROR=ON "$@" >/dev/null
    cmake --build "$top/$dir" -j "$jobs"
}

demo() {
    configure_and_build build
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cp "$top/examples/hello/hello.a" "$work/"
    cd "$work"
    echo "\$ vorska hello.a"
    status=0
    PATH="$top/tools:$PATH" "$top/build/vorska" hello.a || status=$?
    echo "(exit status $status: 1 is a complete build)"
    od -A d -t x1 hello.dll | head -n 4
}

run_tests() {
    configure_and_build build
    (cd "$top/build" && ctest --output-on-failure -j "$jobs")
    # The Debian package, installed into a scratch root, does a real build.
    sh "$top/tests/package_test.sh" "$top/build"
    configure_and_build build-sanitize -DVORSKA_SANITIZE=ON
    (cd "$top/build-sanitize" && ctest --output-on-failure -j "$jobs")
}

case "${1:-}" in
    demo) install_packages; demo ;;
    test) install_packages; run_tests ;;
    *) echo "usage: ./dev.sh demo | test" >&2; exit 2 ;;
esac
