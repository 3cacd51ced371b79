#!/usr/bin/env bash
# Set up, then run the whole test suite: native tests under ctest, then pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

py=.venv/bin/python
build=build/tests
"$py" -m cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVANTA_BUILD_MODULES=OFF -DORVANTA_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$root/$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
"$py" -m cmake --build "$build" -j "$(nproc)"
(cd "$build" && "$root/.venv/bin/ctest" --output-on-failure)

# Run from outside the source tree so that the installed package is the one imported.
cd "$build"
PYTHONPATH="$root/$build/probes" "$root/$py" -m pytest -q -p no:cacheprovider "$root/tests/python" "$@"
