#!/usr/bin/env bash
# Build and run every benchmark (after scripts/setup.sh). Figures only; nothing is asserted.
#   engine:        a trial insertion against three mt19937_64 draws; the pair histogram per pair
#   grid:          packing where the spatial grid decides the cost (huge boxes, wide separation
#                  additions, boxes one cell wide, large packings), each as a ratio of two runs
#   estimator:     samples per second of realistic estimates
#   percus_yevick: ns per (pair, distance, wavenumber) term of a whole solve
#   bindings:      the cost of the Python layer of a packing
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
venv="$(cd "${ORVANTA_VENV:-.venv}" && pwd)"
py="$venv/bin/python"
build="${ORVANTA_BUILD:-build}/bench"
"$py" -m cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORVANTA_BUILD_MODULES=OFF -DORVANTA_BUILD_BENCHMARKS=ON \
  -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
"$py" -m cmake --build "$build" -j "$(nproc)" >/dev/null
for bench in engine_benchmark grid_benchmark estimator_benchmark percus_yevick_benchmark; do
  echo "== $bench"
  "$build/benchmarks/$bench"
done
echo "== bindings"
(cd /tmp && "$py" "$root/benchmarks/bindings/bench_bindings.py")
