#!/usr/bin/env bash
# Installs what a fresh Debian machine needs to build and test tavrel.
# Idempotent: packages already present are left alone. The Python packages
# go into a virtual environment of the project's own (TAVREL_VENV, by
# default build/venv), never into the interpreter's site-packages.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

apt_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

apt_install cmake ninja-build g++ libtomlplusplus-dev nlohmann-json3-dev \
            libgtest-dev libbenchmark-dev ccache locales
# The sanitizer and fuzzing builds (scripts/sanitize.sh, fuzz.sh, tsan.sh):
# clang with its sanitizer and libFuzzer runtimes, and LLVM's OpenMP.
apt_install clang libclang-rt-14-dev libomp-14-dev

# A comma-decimal locale lets the tests check that number text ignores the
# process locale. Best effort: the test skips itself without it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if command -v localedef >/dev/null 2>&1 && [ -e /usr/share/i18n/locales/de_DE ]; then
    $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 || true
  fi
fi

# Python: an interpreter that can make a virtual environment and has its
# headers (Debian's own when the machine has no other).
python="${TAVREL_PYTHON_BIN:-python3}"
if ! "$python" -c 'import ensurepip, os, sysconfig, venv
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' >/dev/null 2>&1; then
  apt_install python3 python3-dev python3-venv
  command -v "$python" >/dev/null 2>&1 || python=python3
fi

venv="${TAVREL_VENV:-$root/build/venv}"
reqs="$root/scripts/python-requirements.txt"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
# Installed again only when the requirements changed.
stamp="$venv/.tavrel-requirements"
if ! cmp -s "$reqs" "$stamp"; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$reqs"
  cp "$reqs" "$stamp"
fi
