#!/usr/bin/env bash
# Run every test, C++ and Python, on a fresh machine.
#
# Installs what is missing (GoogleTest from Debian's packages, the Python build and test
# tools), builds the package once with the C++ tests switched on, installs that build into a
# virtual environment under build/, then runs ctest (core tables, the number-text comparison
# with the interpreter, fuzz replays) and pytest against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."

# As root the commands run as they are; otherwise through sudo. The environment variable goes
# through env(1), which works in both cases (a bare "VAR=value" after an empty $SUDO would be
# taken for the command's name).
SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
if ! dpkg -s libgtest-dev >/dev/null 2>&1; then
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q libgtest-dev
fi

PYTHON="${PYTHON:-python3}"
VENV="build/venv"
if [ ! -x "$VENV/bin/python" ]; then
    "$PYTHON" -m venv --system-site-packages "$VENV"
fi
PY="$VENV/bin/python"
"$PY" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" ninja "cmake>=3.22"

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

# The Python suite again on the oldest and the newest supported interpreter (ZELVO_PYTHONS
# overrides the list; empty skips them). Extension modules are built per interpreter, so each
# gets its own virtual environment and build directory under build/; the C++ core tests above
# do not depend on the interpreter and are not run again. An interpreter this machine does not
# have is skipped with a message: python3.X on the PATH, else pyenv's installed 3.X.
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
for version in ${ZELVO_PYTHONS-3.10 3.13}; do
    [ "$version" = "$DEFAULT_VERSION" ] && continue  # its suite has just run
    if ! interpreter="$(find_python "$version")"; then
        echo "test.sh: no Python $version on this machine; its run of the suite is skipped." >&2
        continue
    fi
    echo "test.sh: the Python suite on $("$interpreter" -V 2>&1)"
    venv="build/venv-py$version"
    [ -x "$venv/bin/python" ] || "$interpreter" -m venv "$venv"
    "$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" ninja "cmake>=3.22"
    "$venv/bin/python" -m pip install -q --no-build-isolation \
        --config-settings=build-dir="build/py$version" ".[test]"
    "$venv/bin/python" -m pytest -q tests/python "$@"
done
