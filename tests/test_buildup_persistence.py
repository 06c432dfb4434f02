"""BuildupResult.save and BuildupResult.load: the JSON layout, round trips with NaN,
infinities, ints and non-ASCII keys, path and argument handling, read failures, and saves
that fail part-way without damaging the file already there; saves answer permission and link
questions as open(path, "w") does, keep owner, group and mode, and leave no temporary behind
when killed; NumPy numbers are saved as floats."""

import errno
import json
import math
import os
import pathlib
import stat
import subprocess
import sys
import textwrap

import pytest

import halcyte_core as hc

MAPS = ("mc", "mc_std_dev", "pk", "buildup")
save, load = hc.BuildupResult.save, hc.BuildupResult.load


def result(mc=None, std=None, pk=None, buildup=None, tau=0.0, strength=None):
    r = hc.BuildupResult()
    r.mc, r.mc_std_dev, r.pk, r.buildup = dict(mc or {}), dict(std or {}), dict(pk or {}), dict(buildup or {})
    r.optical_thickness = tau
    return r.scale(strength) if strength else r


def sample_results():
    return [
        result({"flux-neutron": 3, "dose-AP-neutron": float("nan")}, {"flux-neutron": 0.25},
               {"flux-neutron": float("inf")}, {"flux-neutron": float("-inf"), "dose-AP-neutron": 7}, tau=2.5),
        result(),
        result({"flux-ph\u00f6ton": 1e-300, "d\u00f6se-\u65e5\u672c-\U0001f600": -0.0, "z": 5e-324},
               buildup={"\u00e9": 1.5}, tau=-1.0, strength=1e10),
    ]


def same_value(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return type(a) is type(b) and a == b and math.copysign(1, a) == math.copysign(1, b)


def assert_same_results(loaded, saved):
    assert len(loaded) == len(saved)
    for got, want in zip(loaded, saved):
        assert type(got) is hc.BuildupResult
        for name in MAPS:
            g, w = getattr(got, name), getattr(want, name)
            assert list(g) == list(w), name  # same keys in the same order
            for key in w:
                assert same_value(g[key], w[key]), (name, key, g[key], w[key])
        assert same_value(got.optical_thickness, want.optical_thickness)
        assert same_value(got.source_strength, want.source_strength)


def test_round_trip_keeps_values_types_and_order(tmp_path):
    path = tmp_path / "results.json"
    saved = sample_results()
    save(saved, str(path))
    assert_same_results(load(str(path)), saved)


def test_file_layout_is_indented_json_with_special_tokens(tmp_path):
    path = tmp_path / "results.json"
    saved = sample_results()
    save(saved, path)
    text = path.read_bytes().decode("ascii")  # non-ASCII is escaped
    assert text == json.dumps([r.to_dict() for r in saved], indent=2)
    assert not text.endswith("\n")
    lines = text.split("\n")
    assert lines[0] == "[" and lines[1] == "  {" and lines[2] == '    "mc": {'
    assert '      "flux-neutron": 3,' in lines and '      "dose-AP-neutron": NaN' in lines
    assert '    "pk": {' in lines and '      "flux-neutron": Infinity' in lines
    assert '      "flux-neutron": -Infinity,' in lines
    assert '    "mc_std_dev": {},' in lines and '    "source_strength": 10000000000.0' in lines
    assert '      "\\u00e9": 1.5' in lines
    assert lines[-1] == "]"


def test_empty_list_and_empty_result(tmp_path):
    path = tmp_path / "empty.json"
    save([], path)
    assert path.read_text() == "[]"
    assert load(path) == []
    save([hc.BuildupResult()], path)
    (r,) = load(path)
    assert [getattr(r, n) for n in MAPS] == [{}, {}, {}, {}]
    assert (r.optical_thickness, r.source_strength) == (0.0, 1.0)


def test_tuple_pathlike_and_instance_calls(tmp_path):
    class PathLike:
        def __fspath__(self):
            return str(tmp_path / "via-fspath.json")

    saved = tuple(sample_results())
    hc.BuildupResult().save(saved, PathLike())
    assert_same_results(hc.BuildupResult().load(pathlib.Path(tmp_path / "via-fspath.json")), saved)
    save(results=list(saved), path=tmp_path / "kw.json")
    assert_same_results(load(path=str(tmp_path / "kw.json")), saved)


def test_loaded_maps_are_fresh_dicts(tmp_path):
    path = tmp_path / "r.json"
    original = result({"a": 1.0})
    save([original], path)
    first, second = load(path)[0], load(path)[0]
    assert first.mc is not original.mc and first.mc is not second.mc
    first.mc["b"] = 2.0
    assert second.mc == {"a": 1.0}


class BytesPath:
    def __fspath__(self):
        return b"/tmp/x.json"


@pytest.mark.parametrize(
    "results, path, name",
    [
        ([hc.BuildupResult()], b"results.json", "path"),
        ([hc.BuildupResult()], BytesPath(), "path"),
        ([hc.BuildupResult()], 3, "path"),
        ([hc.BuildupResult()], None, "path"),
        ("results", "x.json", "results"),
        (hc.BuildupResult(), "x.json", "results"),
        ([hc.BuildupResult(), {"mc": {}}], "x.json", "results"),
        ({"a": hc.BuildupResult()}, "x.json", "results"),
        (iter([hc.BuildupResult()]), "x.json", "results"),
    ],
)
def test_save_argument_errors(tmp_path, monkeypatch, results, path, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as info:
        save(results, path)
    assert f"'{name}'" in str(info.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("path", [b"r.json", BytesPath(), 1.5])
def test_load_refuses_non_str_paths(path):
    with pytest.raises(TypeError, match="'path'"):
        load(path)


def write(tmp_path, data):
    path = tmp_path / "input.json"
    path.write_bytes(data)
    return path


@pytest.mark.parametrize(
    "data, error, text",
    [
        (b"not json", json.JSONDecodeError, None),
        (b"", json.JSONDecodeError, None),
        (b'{"mc": {}}', TypeError, None),
        (b'"text"', TypeError, None),
        (b'[{"mc": {}}, 3]', TypeError, None),
        (b"[[]]", TypeError, None),
        (b"[{}]", ValueError, "BuildupResult.from_dict: dict missing all of 'mc', 'mc_std_dev', 'pk', "
                              "'buildup' - looks like a malformed or wrong-shape payload."),
        (b'[{"mc": null}]', TypeError, None),
        (b'[{"buildup": {"flux-neutron": "1.5"}}]', TypeError,
         "BuildupResult.buildup value at key 'flux-neutron' must be float, got str"),
        (b'[{"mc": {}, "source_strength": "1"}]', TypeError, None),
    ],
)
def test_load_document_errors(tmp_path, data, error, text):
    with pytest.raises(error) as info:
        load(write(tmp_path, data))
    if text is not None:
        assert str(info.value) == text


def test_load_accepts_missing_and_extra_members(tmp_path):
    (r,) = load(write(tmp_path, b'[{"pk": {"flux-neutron": 2}, "comment": "x", "optical_thickness": 3}]'))
    assert r.pk == {"flux-neutron": 2} and type(r.pk["flux-neutron"]) is int
    assert (r.mc, r.optical_thickness, r.source_strength) == ({}, 3.0, 1.0)


def sparse_file(directory, size):
    path = directory / "huge.json"
    with open(path, "wb") as f:
        f.truncate(size)  # no disk blocks: the size alone is what a load meets
    return path


CAP_TEXT = "larger than the 268435456 bytes (256 MiB) a results file may hold"


@pytest.mark.parametrize("make, error, text", [
    (lambda d: d / "missing.json", FileNotFoundError, None),
    (lambda d: d, IsADirectoryError, None),
    (lambda d: d / "missing-dir" / "r.json", FileNotFoundError, None),
    # a file above the cap, and one that never ends: refused once the cap is read
    (lambda d: sparse_file(d, (256 << 20) + 1), OSError, CAP_TEXT),
    pytest.param(lambda d: pathlib.Path("/dev/zero"), OSError, CAP_TEXT,
                 marks=pytest.mark.skipif(not pathlib.Path("/dev/zero").exists(), reason="no /dev/zero")),
])
def test_load_file_errors_are_os_errors(tmp_path, make, error, text):
    with pytest.raises(error) as info:
        load(make(tmp_path))
    if text is None:
        assert info.value.strerror == os.strerror(info.value.errno)
    else:
        assert (info.value.errno, info.value.strerror) == (errno.EFBIG, text)
        assert info.value.filename == str(make(tmp_path))



@pytest.mark.parametrize("data", [b'[{"mc": {"\xff": 1}}]', b'["\xc3"]', b"\xed\xa0\x80[]"])
def test_load_refuses_invalid_utf8(tmp_path, data):
    with pytest.raises(OSError) as info:
        load(write(tmp_path, data))
    assert "UTF-8" in str(info.value)
    assert isinstance(info.value.__cause__, UnicodeDecodeError)


# ---- saves that fail ----


OLD = b'[{"mc": {"old": 1.0}}]'


def existing(tmp_path):
    path = tmp_path / "results.json"
    path.write_bytes(OLD)
    return path


def test_failures_before_writing_leave_the_file_untouched(tmp_path, monkeypatch):
    path = existing(tmp_path)
    unserialisable = result()
    unserialisable.mc["k"] = object()  # put in past validation: no number, and json refuses it
    with pytest.raises(TypeError):
        save([result({"a": 1.0}), unserialisable], path)

    def broken_dumps(*args, **kwargs):
        raise RuntimeError("dumps failed")

    monkeypatch.setattr(json, "dumps", broken_dumps)
    with pytest.raises(RuntimeError, match="dumps failed"):
        save([result()], path)
    assert path.read_bytes() == OLD
    assert sorted(os.listdir(tmp_path)) == ["results.json"]


def test_save_uses_the_json_module_at_call_time(tmp_path, monkeypatch):
    seen = []
    real = json.dumps

    def spy(obj, **kwargs):
        seen.append(kwargs)
        return real(obj, **kwargs)

    monkeypatch.setattr(json, "dumps", spy)
    save([result()], tmp_path / "r.json")
    assert seen == [{"indent": 2}]


def test_failure_while_writing_keeps_the_old_file(tmp_path):
    # The file-size limit makes the write itself fail (EFBIG) once the new text passes it.
    path = existing(tmp_path)
    script = textwrap.dedent(f"""
        import errno, resource, signal, halcyte_core as hc
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        r = hc.BuildupResult()
        r.mc = {{f"key-{{i}}": float(i) for i in range(5000)}}
        try:
            hc.BuildupResult.save([r], {str(path)!r})
        except OSError as e:
            print(errno.errorcode[e.errno])
        else:
            print("saved")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.strip() == "EFBIG"
    assert path.read_bytes() == OLD
    assert sorted(os.listdir(tmp_path)) == ["results.json"]


def test_failed_rename_onto_a_directory_removes_the_temporary(tmp_path):
    target = tmp_path / "dir.json"
    target.mkdir()
    with pytest.raises(IsADirectoryError):
        save([result()], target)
    assert sorted(os.listdir(tmp_path)) == ["dir.json"] and os.listdir(target) == []


def test_save_into_missing_directory(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        save([], tmp_path / "nowhere" / "r.json")
    assert info.value.strerror == os.strerror(info.value.errno)


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_unwritable_directory_leaves_the_file(tmp_path):
    path = existing(tmp_path)
    tmp_path.chmod(0o500)
    try:
        with pytest.raises(PermissionError):
            save([result()], path)
    finally:
        tmp_path.chmod(0o700)
    assert path.read_bytes() == OLD


def test_replacement_keeps_mode_and_symlinks(tmp_path):
    path = existing(tmp_path)
    path.chmod(0o640)
    link = tmp_path / "link.json"
    link.symlink_to(path.name)
    save([result({"new": 2.0})], link)
    assert link.is_symlink()
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert load(path)[0].mc == {"new": 2.0}
    assert sorted(os.listdir(tmp_path)) == ["link.json", "results.json"]


@pytest.mark.skipif(not os.path.exists(os.devnull), reason="no null device")
def test_save_to_a_device_writes_in_place():
    save([result()], os.devnull)
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)


def test_repeated_saves_overwrite(tmp_path):
    path = tmp_path / "r.json"
    for i in range(3):
        save([result({"i": i})], path)
    assert load(path)[0].mc == {"i": 2}
    assert os.listdir(tmp_path) == ["r.json"]


# ---- what the file system says: like open(path, "w") ----

# A child process builds each case twice in a fresh directory under /tmp, writes one copy with
# open(path, "w") and saves over the other, and prints both outcomes. Started as root it drops
# to an unprivileged user first (imports done while it still can read them).
LIKE_OPEN_CHILD = textwrap.dedent("""
    import errno, json, os, stat, sys, tempfile
    import halcyte_core as hc

    if sys.argv[1] == "unprivileged" and os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)
    OLD = b'[{"mc": {"old": 1.0}}]'

    def read_only(d):
        with open(os.path.join(d, "f.json"), "wb") as f:
            f.write(OLD)
        os.chmod(os.path.join(d, "f.json"), 0o444)
        return "f.json"

    def dangling_link(d):
        os.symlink("target.json", os.path.join(d, "f.json"))
        return "f.json"

    def link_to_link(d):
        with open(os.path.join(d, "real.json"), "wb") as f:
            f.write(OLD)
        os.symlink("real.json", os.path.join(d, "mid"))
        os.symlink("mid", os.path.join(d, "f.json"))
        return "f.json"

    def link_loop(d):
        os.symlink("b", os.path.join(d, "f.json"))
        os.symlink("f.json", os.path.join(d, "b"))
        return "f.json"

    def directory(d):
        os.mkdir(os.path.join(d, "f.json"))
        return "f.json"

    def missing_directory(d):
        return os.path.join("nowhere", "f.json")

    def state(d):
        found = {}
        for name in sorted(os.listdir(d)):
            path = os.path.join(d, name)
            if os.path.islink(path):
                found[name] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    text = f.read()
                found[name] = ("new" if b"new" in text else "old", oct(stat.S_IMODE(os.lstat(path).st_mode)))
            else:
                found[name] = "dir"
        return found

    def outcome(setup, write):
        d = tempfile.mkdtemp()
        name = setup(d)
        try:
            write(os.path.join(d, name))
            answer = "written"
        except OSError as error:
            answer = errno.errorcode[error.errno]
        return [answer, state(d)]

    def with_open(path):
        with open(path, "w") as f:
            f.write('[{"mc": {"new": 2.0}}]')

    def with_save(path):
        r = hc.BuildupResult()
        r.mc = {"new": 2.0}
        hc.BuildupResult.save([r], path)

    os.umask(0o022)
    cases = [read_only, dangling_link, link_to_link, link_loop, directory, missing_directory]
    print(json.dumps({case.__name__: [outcome(case, with_open), outcome(case, with_save)] for case in cases}))
""")


def run_like_open_child(who):
    child = subprocess.run([sys.executable, "-c", LIKE_OPEN_CHILD, who], capture_output=True, text=True,
                           timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert child.returncode == 0, child.stderr[-2000:]
    return json.loads(child.stdout)


@pytest.mark.parametrize("who", ["unprivileged", "this user"])
def test_saves_answer_as_open_for_writing_does(who):
    if who == "unprivileged" and os.geteuid() != 0:
        pytest.skip("this user is unprivileged already: the other case covers it")
    for case, (opened, saved) in run_like_open_child(who).items():
        assert saved == opened, case


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another owner needs root")
def test_replacement_keeps_owner_group_and_mode(tmp_path):
    path = existing(tmp_path)
    os.chown(path, 65534, 65534)
    path.chmod(0o2640)
    save([result({"new": 2.0})], path)
    info = path.stat()
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (65534, 65534, 0o2640)
    assert load(path)[0].mc == {"new": 2.0}


def test_a_hard_link_is_split(tmp_path):
    # The chosen behaviour: the replacement is a new file, so other names keep the old text.
    path = existing(tmp_path)
    other = tmp_path / "other.json"
    os.link(path, other)
    save([result({"new": 2.0})], path)
    assert load(path)[0].mc == {"new": 2.0}
    assert other.read_bytes() == OLD and path.stat().st_nlink == 1


def anonymous_files_work(directory):
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except (AttributeError, OSError):
        return False
    return True


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="watches the saving process in /proc")
def test_a_save_killed_while_writing_leaves_no_temporary(tmp_path):
    if not anonymous_files_work(tmp_path):
        pytest.skip("the file system has no anonymous files (O_TMPFILE): a named temporary is left by design")
    path = existing(tmp_path)
    script = textwrap.dedent(f"""
        import halcyte_core as hc
        r = hc.BuildupResult()
        r.mc = {{f"key-{{i}}": float(i) for i in range(400_000)}}
        r.pk = dict(r.mc)
        while True:
            hc.BuildupResult.save([r], {str(path)!r})
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script], env=env)
    try:
        # Kill it the moment it holds its new file open (not the target, not the directory).
        caught = None
        while caught is None and child.poll() is None:
            try:
                links = [os.readlink(f"/proc/{child.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{child.pid}/fd")]
            except OSError:
                continue
            caught = next((link for link in links
                           if link.startswith(str(tmp_path) + os.sep) and link != str(path)), None)
        os.kill(child.pid, 9)
    finally:
        child.wait(timeout=30)
    assert caught is not None and child.returncode == -9
    assert os.listdir(tmp_path) == ["results.json"]
    (saved,) = load(path) if path.read_bytes() != OLD else [result({"old": 1.0})]
    assert len(saved.mc) in (1, 400_000)


def test_numpy_numbers_are_saved_as_floats_and_plain_numbers_as_before(tmp_path):
    np = pytest.importorskip("numpy")
    path = tmp_path / "r.json"
    r = result({"f32": 0.1, "i": 3, "f": 0.1, "big": 10**20, "flag": True})
    r.mc.update({"f32": np.float32(0.1), "i64": np.int64(7), "f64": np.float64(0.2)})
    save([r], path)
    written = json.loads(path.read_text())[0]["mc"]
    assert written == {"f32": float(np.float32(0.1)), "i": 3, "f": 0.1, "big": 10**20, "flag": True,
                       "i64": 7.0, "f64": 0.2}
    assert [type(written[k]) for k in ("f32", "i", "f", "big", "flag", "i64")] == [float, int, float, int, bool, float]
    plain = result({"i": 3, "f": 0.1, "big": 10**20, "flag": True})
    save([plain], path)
    assert path.read_text() == json.dumps([plain.to_dict()], indent=2)
