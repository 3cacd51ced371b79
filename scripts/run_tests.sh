#!/usr/bin/env bash
# Set up, then run the whole test suite: native tests under ctest, then pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

venv="$(cd "${ORVANTA_VENV:-.venv}" 2>/dev/null && pwd || echo "$root/.venv")"
py="$venv/bin/python"
build="${ORVANTA_BUILD:-build}/tests"
"$py" -m cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVANTA_BUILD_MODULES=OFF -DORVANTA_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
"$py" -m cmake --build "$build" -j "$(nproc)"
(cd "$build" && "$venv/bin/ctest" --output-on-failure)

# The installed package is the one imported (the sources under python/ are not on the path).
# Arguments, if any, replace the default test selection.
[ $# -gt 0 ] || set -- tests/python
PYTHONPATH="$root/$build/probes" "$py" -m pytest -q -p no:cacheprovider "$@"
