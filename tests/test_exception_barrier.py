"""No C++ exception reaches the interpreter: running out of memory inside a call is a
MemoryError (never an abort, never the wrong-argument TypeError), and exceptions raised by a
user's __float__ are never hidden behind the argument's TypeError."""

import os
import subprocess
import sys
import textwrap

import pytest

import halcyte_core as hc

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# The child builds 2,000,000 spectrum lines, then caps its address space a few MB above what it
# uses and asks for a Source of them (32 MB of lines in the core). Each headroom prints one word.
LOW_MEMORY_CHILD = textwrap.dedent("""
    import resource, sys
    import halcyte_core as hc

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    lines = [(1e6 + i, 1.0) for i in range(2_000_000)]
    for headroom_mb in (4, 12, 24, 40):
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom_mb * 2**20, resource.RLIM_INFINITY))
        try:
            hc.Source("photon", lines)
            outcome = "ok"
        except MemoryError:
            outcome = "MemoryError"
        except BaseException as error:
            outcome = type(error).__name__
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(headroom_mb, outcome, flush=True)
    # The interpreter and the module are intact afterwards.
    print("after", len(hc.Source("photon", lines[:1000]).energy), flush=True)
""")


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves terabytes of address space: RLIMIT_AS cannot apply")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_running_out_of_memory_inside_a_call_is_a_memory_error():
    child = subprocess.run([sys.executable, "-c", LOW_MEMORY_CHILD], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    outcomes = dict(line.split() for line in child.stdout.splitlines())
    assert outcomes.pop("after") == "1000"
    assert set(outcomes.values()) <= {"MemoryError", "ok"}, outcomes
    assert outcomes["4"] == "MemoryError"


# The child caps its address space 2 MB above what it uses, too little for the stack of any
# thread, before its first long spectrum, which would be shared among threads.
NO_THREADS_CHILD = textwrap.dedent("""
    import resource
    import halcyte_core as hc

    shield = [hc.Layer(30.0, hc.Material.named("concrete")), hc.Layer(5.0, hc.Material.named("lead"))]
    source = hc.Source("photon", [(1e5 + 1e3 * i, 1.0) for i in range(3000)])
    hc.calculate_dose(shield, hc.Source("photon", 1e6), "AP")  # the tables read in
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + 2 * 2**20, resource.RLIM_INFINITY))
    print(hc.calculate_dose(shield, source, "AP", hc.BuildupModel.ans643("concrete")).dose.hex())
""")


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves terabytes of address space: RLIMIT_AS cannot apply")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_a_long_spectrum_without_room_for_threads_is_done_on_the_calling_thread():
    child = subprocess.run([sys.executable, "-c", NO_THREADS_CHILD], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    shield = [hc.Layer(30.0, hc.Material.named("concrete")), hc.Layer(5.0, hc.Material.named("lead"))]
    source = hc.Source("photon", [(1e5 + 1e3 * i, 1.0) for i in range(3000)])
    assert child.stdout.split() == [hc.calculate_dose(shield, source, "AP", hc.BuildupModel.ans643("concrete")).dose.hex()]


class RaisesInFloat:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("call", [
    lambda bad: hc.Layer(bad),
    lambda bad: hc.BuildupModel.linear(bad),
    lambda bad: hc.Source("photon", [(1e6, bad)]),
    lambda bad: hc.Source("photon", bad),
    lambda bad: hc.Material({"Fe": bad}, 7.8),
    lambda bad: hc.InterpolationResult(bad, 0.0),
], ids=["layer", "model", "spectrum-line", "energy", "material", "interpolation-result"])
def test_conversions_never_hide_a_memory_error_and_chain_other_failures(call):
    with pytest.raises(MemoryError):
        call(RaisesInFloat(MemoryError()))
    with pytest.raises(TypeError) as info:
        call(RaisesInFloat(RuntimeError("from __float__")))
    assert isinstance(info.value.__cause__, RuntimeError) and str(info.value.__cause__) == "from __float__"


def test_a_memory_error_in_a_build_up_map_is_not_hidden():
    result = hc.BuildupResult()
    with pytest.raises(MemoryError):
        result.mc = {"flux-neutron": RaisesInFloat(MemoryError())}
    assert result.mc == {}


class CollidesWithTheQuantity:
    """A build-up key hashing like "flux-neutron" whose comparison raises, once armed."""

    armed = False

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return hash("flux-neutron")

    def __eq__(self, other):
        if CollidesWithTheQuantity.armed:
            raise self.error
        return self is other


@pytest.mark.parametrize("error, expected", [(MemoryError(), MemoryError), (RuntimeError("eq"), ValueError)])
def test_a_fit_membership_test_discards_ordinary_errors_but_not_a_memory_error(error, expected):
    # A membership test that raises counts as "not contained"; running out of memory is no answer.
    first, second = hc.BuildupResult(), hc.BuildupResult()
    first.buildup = {"flux-neutron": 1.5}
    second.buildup = {CollidesWithTheQuantity(error): 1.0}
    CollidesWithTheQuantity.armed = True
    try:
        with pytest.raises(expected):
            hc.BuildupFit([{"t": 1.0}, {"t": 2.0}], [first, second])
    finally:
        CollidesWithTheQuantity.armed = False


class RaisesInFspath:
    def __init__(self, error):
        self.error = error

    def __fspath__(self):
        raise self.error


@pytest.mark.parametrize("call", [lambda path: hc.BuildupResult.save([], path), hc.BuildupResult.load],
                         ids=["save", "load"])
def test_a_failing_fspath_is_chained_or_propagates(call):
    with pytest.raises(MemoryError):
        call(RaisesInFspath(MemoryError()))
    with pytest.raises(TypeError, match="'path'") as info:
        call(RaisesInFspath(RuntimeError("from __fspath__")))
    assert isinstance(info.value.__cause__, RuntimeError)
