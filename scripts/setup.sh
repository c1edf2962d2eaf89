#!/usr/bin/env bash
# Installs what this project needs to build and test and a fresh machine lacks: it looks first
# and installs only what is missing (Debian packages; needs root or sudo).
set -euo pipefail

missing=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { compgen -G "$1" >/dev/null 2>&1; }

have_cmd cmake || missing+=(cmake)
have_cmd g++ || missing+=(g++)
have_cmd make || missing+=(make)
have_cmd nm || missing+=(binutils)
have_cmd python3 || missing+=(python3)
have_cmd pkg-config || missing+=(pkg-config)
have_file /usr/include/gtest/gtest.h || missing+=(libgtest-dev)
have_cmd clang++ || missing+=(clang)
# libFuzzer and the sanitizer runtimes for clang
have_file '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' || missing+=(libclang-rt-dev)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
