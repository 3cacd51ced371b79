#!/usr/bin/env bash
# Set up, then run the whole test suite under every supported CPython found (3.11, 3.12, 3.13, or
# those named in $ORVANTA_PYTHONS): the native tests once under ctest, then pytest once per
# interpreter, with the test probes built for it. Versions not found are skipped and named; with
# ORVANTA_REQUIRE_ALL_PYTHONS=1 a missing one is an error. Arguments, if any, replace pytest's
# default selection.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/common.sh

# Every supported interpreter found, for the tests that load a build into another minor version.
interpreters=()
for version in $ORVANTA_SUPPORTED_PYTHONS; do
  python="$(orvanta_find_python "$version")"
  [ -z "$python" ] || interpreters+=("$version=$python")
done

versions=()
skipped=()
for version in ${ORVANTA_PYTHONS:-$ORVANTA_SUPPORTED_PYTHONS}; do
  if [ -n "$(orvanta_find_python "$version")" ]; then
    versions+=("$version")
  else
    skipped+=("$version")
  fi
done
if [ ${#skipped[@]} -gt 0 ]; then
  echo "tests: no usable CPython ${skipped[*]} found: skipped"
  if [ "${ORVANTA_REQUIRE_ALL_PYTHONS:-0}" = 1 ]; then
    echo "tests: every one of $ORVANTA_SUPPORTED_PYTHONS is required" >&2
    exit 1
  fi
fi
if [ ${#versions[@]} -eq 0 ]; then
  echo "tests: no supported CPython found" >&2
  exit 1
fi

for version in "${versions[@]}"; do
  bash scripts/setup.sh "$version"
done

# Native tests and test probes, one build folder per interpreter, each with the compiler that built
# the package for that interpreter; the native tests are built and run in the first one only, as
# they do not depend on Python.
orvanta_use_ccache
builds="$(mkdir -p "$orvanta_build_base" && cd "$orvanta_build_base" && pwd)"
for version in "${versions[@]}"; do
  venv="$(cd "$(orvanta_venv_for "$version")" && pwd)"
  py="$venv/bin/python"
  build="$builds/tests-$version"
  compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$builds/wheel-$version/CMakeCache.txt")"
  "$py" -m cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" \
    -DORVANTA_BUILD_MODULES=OFF -DORVANTA_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
  if [ "$version" = "${versions[0]}" ]; then
    "$py" -m cmake --build "$build" -j "$(nproc)"
    (cd "$build" && "$venv/bin/ctest" --output-on-failure)
  else
    "$py" -m cmake --build "$build" -j "$(nproc)" --target orvanta_probes
  fi
done

# pytest once per interpreter. The installed package is the one imported (the sources under
# python/ are not on the path). The tests learn the interpreters found from ORVANTA_INTERPRETERS.
[ $# -gt 0 ] || set -- tests/python
export ORVANTA_INTERPRETERS="${interpreters[*]}"
failed=()
for version in "${versions[@]}"; do
  venv="$(cd "$(orvanta_venv_for "$version")" && pwd)"
  echo "== pytest under Python $version ($venv/bin/python)"
  PYTHONPATH="$builds/tests-$version/probes" \
    "$venv/bin/python" -m pytest -p no:cacheprovider "$@" || failed+=("$version")
done

echo "tests: pytest ran under Python ${versions[*]}${skipped:+; skipped (not found): ${skipped[*]}}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "tests: pytest failed under Python ${failed[*]}" >&2
  exit 1
fi
