#!/usr/bin/env bash
# Set-up shared by the example and the tests: Debian packages, a virtual environment and the
# Orvanta package built and installed into it, for one interpreter.
#   bash scripts/setup.sh          the default interpreter (python3, or $PYTHON), in .venv
#   bash scripts/setup.sh 3.12     CPython 3.12 (see scripts/common.sh for where it is looked for)
# Safe to run again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/common.sh

need_apt=()
command -v g++ >/dev/null || need_apt+=(g++)
[ -f /usr/include/doctest/doctest.h ] || need_apt+=(doctest-dev)
# SLEEF: the vectorised sine of the Percus-Yevick solver.
dpkg -s libsleef-dev >/dev/null 2>&1 || need_apt+=(libsleef-dev)
# ccache: what does not depend on Python is compiled once for every interpreter.
command -v ccache >/dev/null || need_apt+=(ccache)
if [ ${#need_apt[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${need_apt[@]}"
fi

version="${1:-$(orvanta_default_version)}" || {
  echo "setup: $orvanta_default_python is not a usable CPython with its development headers" >&2
  exit 1
}
python="$(orvanta_find_python "$version")"
if [ -z "$python" ]; then
  echo "setup: no usable CPython $version found" >&2
  exit 1
fi
venv="$(orvanta_venv_for "$version")"
build="$orvanta_build_base"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
elif [ "$(orvanta_probe_python "$venv/bin/python" | cut -d' ' -f1)" != "$version" ]; then
  echo "setup: $venv is not a virtual environment of Python $version; remove it or set ORVANTA_VENV" >&2
  exit 1
fi
echo "setup: Python $version ($python) in $venv"
orvanta_use_ccache
quiet() { grep -v -E "^WARNING: Location .* is ignored" || true; }
"$venv/bin/python" -m pip install -q --upgrade pip 2>&1 | quiet
# Build tools in the environment itself, so the package and the test probes use one pybind11.
"$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja numpy pint pytest mpmath 2>&1 | quiet
"$venv/bin/python" -m pip install -q --no-build-isolation -C build-dir="$build/wheel-$version" ".[test]" 2>&1 | quiet
