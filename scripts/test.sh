#!/usr/bin/env bash
# Run every test, C++ and Python, on a fresh machine.
#
# Installs what is missing (GoogleTest, clang and LLVM's C++ library, debootstrap from Debian's
# packages; the Python build and test tools), builds the package once with the C++ tests
# switched on, installs that build into a virtual environment under build/, then runs ctest
# (core tables, the number-text comparison with the interpreter, fuzz replays) and pytest
# against the installed package. Then the same with clang and libc++, and the Python suite on
# the oldest and the newest supported interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."

# As root the commands run as they are; otherwise through sudo. The environment variable goes
# through env(1), which works in both cases (a bare "VAR=value" after an empty $SUDO would be
# taken for the command's name).
SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
# GoogleTest (libgtest-dev for the GCC build, googletest's source for the libc++ one), clang
# with libc++ (the stand-in for Apple's toolchain), debootstrap (for Python 3.14, below).
PACKAGES=(libgtest-dev googletest clang libc++-dev libc++abi-dev debootstrap)
missing=()
for package in "${PACKAGES[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

# The build tools every virtual environment gets (split into words where used). pybind11 is
# held to the major version CI builds with, as in pyproject.toml's build requirements: the
# bindings read its function and argument records and create instances through its internals,
# which a new major version may change.
BUILD_TOOLS='scikit-build-core>=0.10 pybind11>=3.1,<4 ninja cmake>=3.22'
export BUILD_TOOLS

PYTHON="${PYTHON:-python3}"
VENV="build/venv"
if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv --system-site-packages "$VENV"
fi
PY="$VENV/bin/python"
# shellcheck disable=SC2086
"$PY" -m pip install -q $BUILD_TOOLS

JOBS="${ZELVO_JOBS:-$(nproc 2>/dev/null || echo 2)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"
# One build serves both suites: the wheel's modules and the C++ test binaries share build/ci.
"$PY" -m pip install -q --no-build-isolation \
    -C build-dir=build/ci -C cmake.define.ZELVO_BUILD_TESTS=ON ".[test]"

CTEST="$(dirname "$(readlink -f "$VENV/bin/python")")/ctest"
[ -x "$VENV/bin/ctest" ] && CTEST="$VENV/bin/ctest"
command -v "$CTEST" >/dev/null 2>&1 || CTEST=ctest
"$CTEST" --test-dir build/ci -j "$JOBS" --output-on-failure

# Type stubs: stubtest against the installed package, mypy on the README's example (mypy and
# types-pyserial come with the "test" extra).
bash tests/typing/check.sh "$PY"

"$PY" -m pytest -q tests/python "$@"

# build_venv INTERPRETER NAME [pip options...]: a virtual environment build/venv-NAME made by
# INTERPRETER, with the build tools and the package (its "test" extra too) built in build/NAME.
# Extension modules are built per interpreter and per C++ library, so each build gets its own.
# Exported: the Python 3.14 run below calls it inside a chroot.
build_venv() {
    local interpreter="$1" name="$2"
    shift 2
    local venv="build/venv-$name"
    [ -x "$venv/bin/python" ] || "$interpreter" -m venv "$venv"
    # shellcheck disable=SC2086
    "$venv/bin/python" -m pip install -q $BUILD_TOOLS
    # --config-settings in full: the pip of an older interpreter's venv lacks its short -C.
    "$venv/bin/python" -m pip install -q --no-build-isolation \
        --config-settings=build-dir="build/$name" "$@" ".[test]"
}
export -f build_venv

# clang with LLVM's C++ library (libc++), the library of Apple's toolchain: the package, the
# C++ tests and the Python suite again. The C++ tests link a GoogleTest built here from
# Debian's source with the same library (the installed libgtest is built against libstdc++).
echo "test.sh: the build with $(clang++ --version | head -n1) and libc++"
CC=clang CXX=clang++ CXXFLAGS="-stdlib=libc++" LDFLAGS="-stdlib=libc++" \
    build_venv "$PYTHON" clang --config-settings=cmake.define.ZELVO_BUILD_TESTS=ON \
    --config-settings=cmake.define.ZELVO_GTEST_SOURCE=/usr/src/googletest
"$CTEST" --test-dir build/clang -j "$JOBS" --output-on-failure
build/venv-clang/bin/python -m pytest -q tests/python "$@"

# Python 3.14 comes from Debian's unstable suite (the machine's own suite lacks it), installed
# with debootstrap into a chroot under /var/cache, made once (about two minutes) and reused by
# later runs on this machine; remove the directory to make it afresh. The machine's CA bundle,
# resolver and pip settings are copied in on every run, so pip there reaches the package
# registry as it does here. /dev (with the pseudo-terminals the link tests open), /proc, /sys
# and this checkout (at /src/zelvokit) are bind-mounted for the run and unmounted when it ends,
# on failure too; what a run killed outright leaves mounted, the next one unmounts before it
# mounts. A lock keeps two runs on one machine from sharing the mounts.
SID_PYTHON=3.14
SID_CACHE="${ZELVO_SID_CACHE:-/var/cache/zelvokit-ci}"
SID_ROOT="$SID_CACHE/sid-python$SID_PYTHON"
SID_MOUNTED=()  # what this run mounted, unmounted in reverse order

unmount_sid() {
    local i
    for ((i = ${#SID_MOUNTED[@]} - 1; i >= 0; i--)); do
        "${SUDO[@]}" umount "${SID_MOUNTED[i]}" || "${SUDO[@]}" umount -l "${SID_MOUNTED[i]}"
    done
    SID_MOUNTED=()
}
trap unmount_sid EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Mounts under DIR that a killed run left behind, innermost first: mounting again on top of
# them would mount the machine's /dev twice.
unmount_left_under() {
    local target
    findmnt -rn -o TARGET | awk -v dir="$1/" 'index($0, dir) == 1' | sort -r |
        while read -r target; do "${SUDO[@]}" umount -l "$target"; done
}

sid_mount() {  # sid_mount SOURCE PATH-IN-CHROOT [mount options...]
    local source="$1" target="$SID_ROOT$2"
    shift 2
    "${SUDO[@]}" mkdir -p "$target"
    "${SUDO[@]}" mount "$@" "$source" "$target"
    SID_MOUNTED+=("$target")
}

# Makes $SID_ROOT with debootstrap from the machine's Debian mirror; fails with its log's tail.
make_sid_root() {
    local mirror new="$SID_ROOT.new" log="build/debootstrap-sid.log"
    mirror="$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' \
        'Label: Debian' 2>/dev/null | head -n1)"
    mirror="${ZELVO_DEBIAN_MIRROR:-${mirror:-http://deb.debian.org/debian/}}"
    echo "test.sh: making a Debian unstable chroot with Python $SID_PYTHON in $SID_ROOT" \
        "from $mirror"
    unmount_left_under "$new"
    "${SUDO[@]}" rm -rf --one-file-system "$new"
    if ! "${SUDO[@]}" debootstrap --variant=minbase \
        --include="python$SID_PYTHON,python$SID_PYTHON-dev,python$SID_PYTHON-venv,g++,make,git,ca-certificates" \
        sid "$new" "$mirror" >"$log" 2>&1; then
        tail -n 5 "$log" >&2
        unmount_left_under "$new"
        "${SUDO[@]}" rm -rf --one-file-system "$new"
        return 1
    fi
    "${SUDO[@]}" mv "$new" "$SID_ROOT"  # complete, or not there at all
}

sid_suite() {  # sid_suite [pytest arguments...]
    "${SUDO[@]}" mkdir -p "$SID_CACHE"
    [ -w "$SID_CACHE/sid.lock" ] || "${SUDO[@]}" install -m 666 /dev/null "$SID_CACHE/sid.lock"
    exec 9>>"$SID_CACHE/sid.lock"
    flock 9
    unmount_left_under "$SID_ROOT"
    if [ ! -x "$SID_ROOT/usr/bin/python$SID_PYTHON" ] && ! make_sid_root; then
        echo "test.sh: no Python $SID_PYTHON: Debian's unstable suite could not be installed;" \
            "its run of the suite is skipped." >&2
        return 0
    fi
    local file
    "${SUDO[@]}" cp -L /etc/ssl/certs/ca-certificates.crt "$SID_ROOT/etc/ssl/certs/"
    "${SUDO[@]}" cp -L /etc/resolv.conf "$SID_ROOT/etc/resolv.conf"
    for file in /etc/pip.conf /etc/xdg/pip "$HOME/.config/pip" "$HOME/.pip" \
        ${PIP_CONFIG_FILE:+"$PIP_CONFIG_FILE"}; do
        [ -e "$file" ] || continue
        "${SUDO[@]}" mkdir -p "$SID_ROOT$(dirname "$file")"
        "${SUDO[@]}" cp -rL "$file" "$SID_ROOT$(dirname "$file")/"
    done
    sid_mount /dev /dev --bind
    sid_mount /dev/pts /dev/pts --bind
    if mountpoint -q /dev/shm; then sid_mount /dev/shm /dev/shm --bind; fi
    sid_mount proc /proc -t proc
    sid_mount /sys /sys --bind
    sid_mount "$PWD" /src/zelvokit --bind
    "${SUDO[@]}" env -u TMPDIR PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        chroot "$SID_ROOT" /bin/bash -c 'set -euo pipefail
            cd /src/zelvokit
            echo "test.sh: the Python suite on $(python'"$SID_PYTHON"' -V) (Debian unstable chroot)"
            build_venv python'"$SID_PYTHON"' py'"$SID_PYTHON"'
            build/venv-py'"$SID_PYTHON"'/bin/python -m pytest -q tests/python "$@"' bash "$@"
    unmount_sid
    flock -u 9
}

# The Python suite again on the oldest and the newest supported interpreter (ZELVO_PYTHONS
# overrides the list; empty skips them), each in its own virtual environment and build
# directory under build/; the C++ core tests above do not depend on the interpreter and are not
# run again. An interpreter is python3.X on the PATH, else pyenv's installed 3.X; Python 3.14,
# failing those, the chroot above. One the machine cannot get is skipped with a message.
find_python() {
    local candidate
    for candidate in "python$1" "${PYENV_ROOT:-$HOME/.pyenv}/versions/$1".*/bin/"python$1"; do
        if "$candidate" -c "" >/dev/null 2>&1; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}
DEFAULT_VERSION="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
for version in ${ZELVO_PYTHONS-3.10 3.13 3.14}; do
    [ "$version" = "$DEFAULT_VERSION" ] && continue  # its suite has just run
    if ! interpreter="$(find_python "$version")"; then
        if [ "$version" = "$SID_PYTHON" ]; then
            sid_suite "$@"
        else
            echo "test.sh: no Python $version on this machine; its run of the suite is skipped." >&2
        fi
        continue
    fi
    echo "test.sh: the Python suite on $("$interpreter" -V 2>&1)"
    build_venv "$interpreter" "py$version"
    "build/venv-py$version/bin/python" -m pytest -q tests/python "$@"
done
