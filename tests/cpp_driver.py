"""Small C++ programs compiled against a few core sources, for the tests that drive one core
component directly: numbers in on stdin, numbers out on stdout."""
from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"


def build_driver(tmp_path_factory, name, program, sources, flags=()):
    """Compiles `program` with the core files `sources` (paths below src/) and returns
    run(stdin_text) -> stdout_text; skips the calling test without a C++ compiler."""
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip(f"no C++ compiler to build the {name} driver")
    work = tmp_path_factory.mktemp(name)
    (work / "driver.cpp").write_text(program)
    exe = work / "driver"
    subprocess.run([compiler, "-std=c++20", "-O2", *flags, f"-I{SRC}", str(work / "driver.cpp"),
                    *(str(SRC / source) for source in sources), "-o", str(exe)], check=True)

    def run(stdin_text):
        return subprocess.run([str(exe)], input=stdin_text, capture_output=True, text=True, check=True).stdout

    return run
