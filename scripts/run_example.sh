#!/usr/bin/env bash
# Set up, then run the example packing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
venv="$(cd "${ORVANTA_VENV:-.venv}" && pwd)"
cd /tmp && exec "$venv/bin/python" "$root/examples/packing.py" "$@"
