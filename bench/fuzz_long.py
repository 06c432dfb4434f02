"""The long fuzzing run: the generated arguments of tests/test_fuzz.py for every entry point,
spread over worker processes, until a number of calls into the module is reached. Prints the
calls made, the time taken and every failure found (an exception an entry point may not raise,
or a worker that died, with the entry point it was running).

    PYTHONPATH=<build dir> python bench/fuzz_long.py [--calls 1000000] [--workers N]

Run it against the sanitized build (see docs/hardening.md) to catch memory errors that do
not crash on their own.
"""
from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import sys
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

CHUNK = 500  # examples per hypothesis run; each run ends with a report to the parent


def worker(index: int, n_workers: int, quota: int, queue) -> None:
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st

    import test_fuzz as fuzz

    runs = [(entry.name, entry) for entry in fuzz.ENTRIES] + [("setattr/delattr", None), ("repr/properties", None)]
    mine = runs[index::n_workers]
    chunk = settings(max_examples=CHUNK, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    calls = 0
    while calls < quota:
        for name, entry in mine:
            counter = [0]
            if entry is not None:
                @chunk
                @given(fuzz.arguments(entry), st.booleans())
                def run(call_arguments, warnings_as_errors):
                    counter[0] += fuzz.exercise(entry, *call_arguments, warnings_as_errors)
            elif name == "setattr/delattr":
                @chunk
                @given(fuzz.any_instance, fuzz.attribute_names, fuzz.setter_values, st.booleans(), st.booleans())
                def run(obj, attribute, value, delete, warnings_as_errors):
                    counter[0] += fuzz.setter_entry(warnings_as_errors, obj, attribute, value, delete)
            else:
                @chunk
                @given(fuzz.any_instance)
                def run(obj):
                    counter[0] += fuzz.inspect_result(obj)

            queue.put(("running", index, name, 0))
            try:
                run()
                queue.put(("done", index, name, counter[0]))
            except Exception:  # noqa: BLE001 - a failure found: report it and go on
                queue.put(("failure", index, name, counter[0], traceback.format_exc(limit=3)[-3000:]))
            calls += counter[0]
            if calls >= quota:
                break


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1_000_000, help="calls into the module, at least")
    parser.add_argument("--workers", type=int, default=min(os.cpu_count() or 1, 12))
    options = parser.parse_args()

    import halcyte_core

    print(f"module: {halcyte_core.__file__}")
    print(f"workers: {options.workers}, calls wanted: {options.calls}")
    context = mp.get_context("spawn")  # fresh interpreters: the workers share nothing
    queue = context.Queue()
    quota = -(-options.calls // options.workers)
    processes = [context.Process(target=worker, args=(i, options.workers, quota, queue))
                 for i in range(options.workers)]
    start = time.perf_counter()
    for process in processes:
        process.start()
    running: dict[int, str] = {}
    calls_by_entry: dict[str, int] = {}
    failures: list[str] = []
    last_report = start
    while any(p.is_alive() for p in processes) or not queue.empty():
        try:
            message = queue.get(timeout=1.0)
        except Exception:  # noqa: BLE001 - queue.Empty: look at the workers again
            for i, process in enumerate(processes):
                if not process.is_alive() and process.exitcode not in (0, None) and i in running:
                    failures.append(f"worker {i} died with exit code {process.exitcode} while running {running.pop(i)}")
            continue
        kind, index, name, count = message[:4]
        calls_by_entry[name] = calls_by_entry.get(name, 0) + count
        if kind == "running":
            running[index] = name
        else:
            running.pop(index, None)
        if kind == "failure":
            failures.append(f"{name}:\n{message[4]}")
        now = time.perf_counter()
        if now - last_report > 30:
            print(f"  {sum(calls_by_entry.values()):>9} calls after {now - start:6.0f} s, {len(failures)} failures",
                  flush=True)
            last_report = now
    for i, process in enumerate(processes):
        process.join()
        if process.exitcode not in (0, None) and i in running:
            failures.append(f"worker {i} died with exit code {process.exitcode} while running {running.pop(i)}")
    elapsed = time.perf_counter() - start
    total = sum(calls_by_entry.values())
    print(f"calls: {total} in {elapsed:.0f} s ({total / elapsed:.0f} calls/s over {options.workers} workers)")
    for name, count in sorted(calls_by_entry.items(), key=lambda item: -item[1]):
        print(f"  {count:>9}  {name}")
    print(f"failures: {len(failures)}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
