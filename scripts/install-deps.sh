#!/usr/bin/env bash
# Installs what a fresh Debian machine needs to build and test tavrel.
# Idempotent: packages already present are left alone.
set -euo pipefail

apt_pkgs=(cmake ninja-build g++ libtomlplusplus-dev nlohmann-json3-dev
          libgtest-dev libbenchmark-dev ccache locales)
# The sanitizer and fuzzing builds (scripts/sanitize.sh, fuzz.sh, tsan.sh):
# clang with its sanitizer and libFuzzer runtimes, and LLVM's OpenMP.
apt_pkgs+=(clang libclang-rt-14-dev libomp-14-dev)

missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A comma-decimal locale lets the tests check that number text ignores the
# process locale. Best effort: the test skips itself without it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if command -v localedef >/dev/null 2>&1 && [ -e /usr/share/i18n/locales/de_DE ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 || true
  fi
fi
