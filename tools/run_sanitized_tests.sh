#!/usr/bin/env bash
# Builds halcyte_core with AddressSanitizer and UndefinedBehaviorSanitizer in its own
# build directory and runs the pytest suite against that build.
#
#   tools/run_sanitized_tests.sh [pytest arguments...]     (default: -q)
#
# PYTHON picks the interpreter (default: python3 on PATH), CXX the compiler (default g++),
# HALCYTE_ASAN_BUILD_DIR the build directory (default: build-asan in the checkout).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-python3}
CXX=${CXX:-g++}
BUILD=${HALCYTE_ASAN_BUILD_DIR:-$ROOT/build-asan}

# cmake and ninja from the interpreter's environment when it has them, else from PATH.
PY_BIN=$(dirname "$(command -v "$PYTHON")")
CMAKE=cmake
[ -x "$PY_BIN/cmake" ] && CMAKE=$PY_BIN/cmake
GENERATOR=()
if [ -x "$PY_BIN/ninja" ] || command -v ninja >/dev/null 2>&1; then
  GENERATOR=(-G Ninja)
  [ -x "$PY_BIN/ninja" ] && GENERATOR+=(-DCMAKE_MAKE_PROGRAM="$PY_BIN/ninja")
fi

# The interpreter is not built with ASan, so the runtime must be loaded before anything else.
LIBASAN=$("$CXX" -print-file-name=libasan.so)
if [ ! -e "$LIBASAN" ]; then
  echo "run_sanitized_tests: $CXX has no libasan.so (install the compiler's sanitizer runtime)" >&2
  exit 2
fi

# RelWithDebInfo keeps the optimisation of the release build and adds line numbers to reports.
# Keep whatever generator an existing build directory was configured with.
[ -f "$BUILD/CMakeCache.txt" ] && GENERATOR=()
"$CMAKE" -S "$ROOT" -B "$BUILD" "${GENERATOR[@]}" -DHALCYTE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
"$CMAKE" --build "$BUILD" -j "$(nproc 2>/dev/null || echo 4)"

# detect_leaks=0: CPython frees nothing at exit, so LeakSanitizer would report the interpreter.
# PYTHONMALLOC=malloc: Python objects come from malloc, so overruns into them are caught too.
export LD_PRELOAD=$LIBASAN
export ASAN_OPTIONS=detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}
export PYTHONMALLOC=malloc
export PYTHONPATH=$BUILD${PYTHONPATH:+:$PYTHONPATH}

loaded=$("$PYTHON" -c 'import halcyte_core; print(halcyte_core.__file__)')
case "$loaded" in
  "$BUILD"/*) ;;
  *) echo "run_sanitized_tests: imported $loaded instead of the sanitized build in $BUILD" >&2; exit 2 ;;
esac

cd "$ROOT"
start=$(date +%s)
status=0
"$PYTHON" -m pytest -p no:cacheprovider "${@:--q}" || status=$?
echo "run_sanitized_tests: pytest exit status $status after $(( $(date +%s) - start )) s"
exit "$status"
