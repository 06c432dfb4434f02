"""The core's folders include one way (src/README.md): each folder may include only itself and
the folders below it, and nothing outside src/python includes Python."""
import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[1] / "src"
# Folder → the folders it may include besides itself.
BELOW = {
    "base": set(),
    "data": {"base"},
    "model": {"data", "base"},
    "kernel": {"model", "data", "base"},
    "neutron": {"kernel", "model", "data", "base"},
    "geometry": {"kernel", "model", "data", "base"},
    "coupled": {"neutron", "kernel", "model", "data", "base"},
    "fit": {"base"},
}
BELOW["planning"] = {"coupled", "geometry", "fit"} | BELOW["coupled"]
BELOW["python"] = set(BELOW) | {"planning"}
INCLUDE = re.compile(r'^\s*#\s*include\s+[<"]([^">]+)[">]', re.MULTILINE)


def core_files():
    return sorted(p for p in SRC.glob("*/*") if p.suffix in (".hpp", ".cpp"))


def test_every_folder_is_placed_in_the_order():
    assert {p.name for p in SRC.iterdir() if p.is_dir()} <= set(BELOW)


@pytest.mark.parametrize("path", core_files(), ids=lambda p: f"{p.parent.name}/{p.name}")
def test_includes_run_one_way(path):
    folder = path.parent.name
    for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
        if target == "Python.h":
            assert folder == "python", f"{path.name} includes Python.h outside src/python"
            continue
        if "/" not in target:
            continue  # the standard library, or a generated table beside the build
        head = target.split("/")[0]
        if head in BELOW:
            assert head == folder or head in BELOW[folder], f"{folder}/{path.name} includes {target}"
