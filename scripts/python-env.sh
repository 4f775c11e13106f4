# Sourced by the scripts: the Python interpreter everything Python runs in, as $PY (absolute) and
# exported as $PYTHON for the tests that start Python themselves. An explicitly given $PYTHON is
# used as it is; otherwise it is the project's own environment .venv, which scripts/deps creates
# from the system's python3. Nothing is ever installed into the system's interpreter.
QZ_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QZ_VENV=$QZ_ROOT/.venv
if [ -n "${PYTHON:-}" ]; then
  case "$PYTHON" in
    /*) PY=$PYTHON ;;
    */*) PY=$PWD/$PYTHON ;;
    *) PY=$(command -v "$PYTHON") ;;
  esac
else
  PY=$QZ_VENV/bin/python
fi
export PYTHON=$PY
# Builds share the machine: JOBS caps the compile jobs of CMake builds (pip's too).
if [ -n "${JOBS:-}" ]; then export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS; fi

qz_need_python() {
  if [ ! -x "$PY" ]; then
    echo "$(basename "$0"): no Python environment at $PY: run scripts/deps first" >&2
    exit 1
  fi
}
