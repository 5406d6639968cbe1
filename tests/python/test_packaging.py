"""The source distribution holds the files under version control and nothing else."""
import pathlib
import shutil
import subprocess
import sys
import tarfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def tracked_files():
    try:
        out = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True,
                             capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    return sorted(name for name in out.decode().split("\0") if name)


def test_sdist_holds_the_tracked_files_and_nothing_else(tmp_path):
    """A checkout with an untracked virtual environment, an .env file and interpreter caches
    gives an sdist of exactly the tracked files (and the generated PKG-INFO)."""
    pytest.importorskip("scikit_build_core")
    tracked = tracked_files()
    checkout = tmp_path / "checkout"
    for name in tracked:
        (checkout / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, checkout / name)
    for junk in ["venv/bin/python3", "venv/lib/site.py", ".env", ".mypy_cache/x.json",
                 "notes.txt", "src/zelvokit/__pycache__/exceptions.cpython-311.pyc",
                 "build/ci/CMakeCache.txt"]:
        (checkout / junk).parent.mkdir(parents=True, exist_ok=True)
        (checkout / junk).write_text("untracked\n")

    dist = tmp_path / "dist"
    subprocess.run([sys.executable, "-c", "import sys; from scikit_build_core.build import "
                    "build_sdist; build_sdist(sys.argv[1])", str(dist)],
                   cwd=checkout, check=True, capture_output=True, timeout=120)
    (sdist,) = dist.glob("*.tar.gz")
    with tarfile.open(sdist) as tar:
        members = sorted(m.name.split("/", 1)[1] for m in tar.getmembers() if m.isfile())
    assert members == sorted(tracked + ["PKG-INFO"])
