# Puts a build's vorsa first on PATH and its Python package first on
# PYTHONPATH, in the shell that sources it (bash or zsh):
#
#   source scripts/env.sh              the build of scripts/main.sh, build/default
#   source scripts/env.sh BUILD_DIR    another build folder
#
# It also sets VORSA_PYTHON to the interpreter the package is built for and
# defines vorsa-python, which runs it (bash exports it to the scripts it runs
# too): Debian's /usr/bin/python3, whose dist-packages hold NumPy, pandas and
# Dask. A python3 found earlier on PATH (pyenv's, a virtual environment's)
# does not see them, and `import vorsa` fails there with "No module named
# 'numpy'". Sourcing it again changes nothing.

vorsa_env_build=${1:-$(cd "$(dirname "${BASH_SOURCE[0]:-$0}")/.." && pwd)/build/default}
if [ ! -r "$vorsa_env_build/vorsa-env.sh" ]; then
  echo "error: $vorsa_env_build is not a configured build folder: run bash scripts/main.sh first" >&2
  unset vorsa_env_build
  return 1 2>/dev/null || exit 1
fi
. "$vorsa_env_build/vorsa-env.sh"
case ":$PATH:" in
  *":$vorsa_env_bin:"*) ;;
  *) PATH="$vorsa_env_bin:$PATH" ;;
esac
export PATH
if [ -n "$vorsa_env_site" ]; then
  case ":${PYTHONPATH:-}:" in
    *":$vorsa_env_site:"*) ;;
    *) PYTHONPATH="$vorsa_env_site${PYTHONPATH:+:$PYTHONPATH}" ;;
  esac
  export PYTHONPATH
  VORSA_PYTHON=$vorsa_env_python
  export VORSA_PYTHON
  vorsa-python() { "$VORSA_PYTHON" "$@"; }
  # bash passes it on to the scripts it runs, too.
  if [ -n "${BASH_VERSION:-}" ]; then export -f vorsa-python; fi
fi
unset vorsa_env_build vorsa_env_bin vorsa_env_site vorsa_env_python
