#!/usr/bin/env bash
# Set-up shared by the example and the tests: Debian packages, a virtual environment in .venv,
# and the Orvanta package built and installed into it. Safe to run again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

need_apt=()
command -v g++ >/dev/null || need_apt+=(g++)
[ -f /usr/include/doctest/doctest.h ] || need_apt+=(doctest-dev)
if [ ${#need_apt[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${need_apt[@]}"
fi

python="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
# Build tools in the environment itself, so the package and the test probes use one pybind11.
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja numpy pint pytest
.venv/bin/python -m pip install -q --no-build-isolation ".[test]"
