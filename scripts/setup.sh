#!/usr/bin/env bash
# Set-up shared by the example and the tests: Debian packages, a virtual environment (.venv, or
# $ORVANTA_VENV) and the Orvanta package built (in build/, or $ORVANTA_BUILD) and installed into
# it. Safe to run again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

need_apt=()
command -v g++ >/dev/null || need_apt+=(g++)
[ -f /usr/include/doctest/doctest.h ] || need_apt+=(doctest-dev)
# SLEEF: the vectorised sine of the Percus-Yevick solver.
dpkg -s libsleef-dev >/dev/null 2>&1 || need_apt+=(libsleef-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${need_apt[@]}"
fi

venv="${ORVANTA_VENV:-.venv}"
build="${ORVANTA_BUILD:-build}"
python="${PYTHON:-python3}"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
quiet() { grep -v -E "^WARNING: Location .* is ignored" || true; }
"$venv/bin/python" -m pip install -q --upgrade pip 2>&1 | quiet
# Build tools in the environment itself, so the package and the test probes use one pybind11.
"$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja numpy pint pytest mpmath 2>&1 | quiet
"$venv/bin/python" -m pip install -q --no-build-isolation -C build-dir="$build/wheel" ".[test]" 2>&1 | quiet
