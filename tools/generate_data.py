#!/usr/bin/env python3
"""Generates the built-in tables in data/ from the evaluated data.

    python tools/generate_data.py [--nuclear-data DIR] [--only PART ...]

With --only, the named parts' sections of data/REPORT.txt are replaced and the others kept.

Each part reads its inputs, returns the files it makes and adds lines to the
report.  Files are rewritten only when their bytes change, so a rerun on the
same inputs leaves data/ untouched.  The report goes to stdout and to
data/REPORT.txt.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parent
sys.path.insert(0, str(TOOLS))

import dose_tables  # noqa: E402
import gamma_tables  # noqa: E402
import gp_buildup_tables  # noqa: E402
import group_tables  # noqa: E402
import moderation_tables  # noqa: E402
import nuclide_tables  # noqa: E402
import photon_tables  # noqa: E402
import radionuclide_tables  # noqa: E402
import removal_tables  # noqa: E402
from report import Report  # noqa: E402
from table_writer import write_if_changed  # noqa: E402

REPO = TOOLS.parent
PARTS = {
    "dose": dose_tables.build,
    "nuclides": nuclide_tables.build,
    "photon": photon_tables.build,
    "removal": removal_tables.build,
    "gamma": gamma_tables.build,
    "buildup": gp_buildup_tables.build,
    "moderation": moderation_tables.build,
    "radionuclides": radionuclide_tables.build,
    "groups": group_tables.build,
}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nuclear-data", type=Path,
                        default=REPO.parent / "shared" / "nuclear-data")
    parser.add_argument("--only", nargs="+", choices=sorted(PARTS), default=list(PARTS))
    parser.add_argument("--out", type=Path, default=REPO / "data")
    args = parser.parse_args(argv)
    if not (args.nuclear_data / "README.md").exists():
        print(f"no evaluated data at {args.nuclear_data}", file=sys.stderr)
        return 2
    args.out.mkdir(parents=True, exist_ok=True)
    report = Report()
    for name in PARTS:
        if name not in args.only:
            continue
        section = report.section(name)
        for filename, payload in PARTS[name](args.nuclear_data, section).items():
            changed = write_if_changed(args.out / filename, payload)
            section.line(f"wrote {filename}: {len(payload)} bytes"
                         + ("" if changed else " (unchanged)"))
    text = report.render()
    print(text)
    if set(args.only) == set(PARTS):
        write_if_changed(args.out / "REPORT.txt", text.encode())
    else:
        # The report's other sections stay as the last full run wrote them.
        path = args.out / "REPORT.txt"
        sections = split_report(path.read_text()) if path.exists() else {}
        for name in args.only:
            sections[name] = report.render_section(name)
        ordered = [sections[n] for n in PARTS if n in sections]
        write_if_changed(path, "\n".join(ordered).encode())
    return 0


def split_report(text: str) -> dict[str, str]:
    """The sections of a report by name, each as render_section gives it."""
    sections: dict[str, list[str]] = {}
    name = None
    for line in text.split("\n"):
        if line.startswith("== ") and line.endswith(" =="):
            name = line[3:-3]
            sections[name] = []
        if name is not None:
            sections[name].append(line)
    return {n: "\n".join(lines).rstrip("\n") + "\n" for n, lines in sections.items()}


if __name__ == "__main__":
    sys.exit(main())
