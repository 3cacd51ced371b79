# Sourced by the scripts: the supported interpreters, where each one's virtual environment and
# builds live, and the compiler cache shared by every build.
#
#   ORVANTA_VENV     the default interpreter's virtual environment (.venv); another minor version
#                    X.Y gets "$ORVANTA_VENV-X.Y"
#   ORVANTA_BUILD    the build folder (build); each minor version builds in its own subfolders
#   PYTHON           the default interpreter (python3)
#   ORVANTA_PYTHONS  the minor versions to set up and test (default: every supported one found)

ORVANTA_SUPPORTED_PYTHONS="3.11 3.12 3.13"
orvanta_default_python="${PYTHON:-python3}"
orvanta_venv_base="${ORVANTA_VENV:-.venv}"
orvanta_build_base="${ORVANTA_BUILD:-build}"

# Prints "X.Y full-version executable" when the interpreter $1 is a usable CPython X.Y: it runs, has the
# development headers the build needs and the venv module, and is not a free-threaded build.
orvanta_probe_python() {
  "$1" - 2>/dev/null <<'EOF'
import os, sys, sysconfig
import venv  # noqa: F401
if sys.implementation.name != "cpython" or sysconfig.get_config_var("Py_GIL_DISABLED"):
    raise SystemExit(1)
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    raise SystemExit(1)
print("%d.%d" % sys.version_info[:2], sys.version.split()[0], sys.executable)
EOF
}

orvanta_default_version() {
  local probe
  probe="$(orvanta_probe_python "$orvanta_default_python")" || return 1
  echo "${probe%% *}"
}

# The interpreter of minor version $1: the default interpreter when it has that version, else the
# newest pyenv installation of it, else python$1 on the PATH. Prints nothing when there is none.
orvanta_find_python() {
  local version="$1" root="" candidate probe
  local candidates=("$orvanta_default_python")
  if command -v pyenv >/dev/null 2>&1; then
    root="$(pyenv root 2>/dev/null || true)"
  fi
  root="${root:-${PYENV_ROOT:-$HOME/.pyenv}}"
  while IFS= read -r candidate; do
    candidates+=("$candidate")
  done < <(ls -d "$root/versions/$version".*/bin/"python$version" 2>/dev/null | sort -V -r)
  candidate="$(command -v "python$version" 2>/dev/null || true)"
  [ -z "$candidate" ] || candidates+=("$candidate")
  for candidate in "${candidates[@]}"; do
    probe="$(orvanta_probe_python "$candidate")" || continue
    if [ "${probe%% *}" = "$version" ]; then
      echo "${probe##* }"
      return 0
    fi
  done
}

# The virtual environment of minor version $1.
orvanta_venv_for() {
  if [ "$1" = "$(orvanta_default_version)" ]; then
    echo "$orvanta_venv_base"
  else
    echo "$orvanta_venv_base-$1"
  fi
}

# Compile through ccache when it is installed, with the cache in the build folder: the sources that
# do not depend on Python compile to the same command in every build folder (all of them lie at the
# same depth, and paths under the repository are made relative), so they are compiled once for
# every interpreter and for the native tests.
orvanta_use_ccache() {
  command -v ccache >/dev/null 2>&1 || return 0
  mkdir -p "$orvanta_build_base"
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_DIR="$(cd "$orvanta_build_base" && pwd)/ccache"
  export CCACHE_BASEDIR="$(pwd)"
  export CCACHE_NOHASHDIR=1
}
