#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what a fresh Debian machine lacks for one use of this project, and nothing else: it
# looks first and installs only what is missing (Debian packages with apt-get, and the npm
# packages of tests/julia_check/; needs root or sudo for apt-get).
#
#   scripts/setup.sh [NEED]...     NEED: demo, tests or fuzz (none given: all three)
#
#   demo   build the library, kivbroker and the demo: cmake, a C++ compiler, make, pkg-config
#          and OpenSSL's headers (libssl-dev)
#   tests  the test suite (plain and sanitizer builds): the demo's, GoogleTest, binutils (nm,
#          objdump), python3 with python3-pytest, the openssl tool, Node.js with npm, and the npm
#          packages that tests/julia_check/package.json names (once that folder exists)
#   fuzz   the libFuzzer targets: cmake, make, clang and its sanitizer and fuzzer runtimes
#
# scripts/demo.sh asks for demo, scripts/test.sh for tests, scripts/fuzz.sh for fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

needs=("$@")
[ ${#needs[@]} -gt 0 ] || needs=(demo tests fuzz)

missing=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { compgen -G "$1" >/dev/null 2>&1; }
want() { # want PACKAGE (once)
  local p
  for p in "${missing[@]}"; do [ "$p" = "$1" ] && return 0; done
  missing+=("$1")
}

need_build() {
  have_cmd cmake || want cmake
  have_cmd make || want make
  # The library speaks TLS with OpenSSL 3, found with pkg-config.
  have_cmd pkg-config || want pkg-config
  have_file /usr/include/openssl/ssl.h || want libssl-dev
}
for need in "${needs[@]}"; do
  case "$need" in
    demo)
      need_build
      have_cmd g++ || want g++
      ;;
    tests)
      need_build
      have_cmd g++ || want g++
      have_cmd nm || want binutils
      have_cmd objdump || want binutils
      have_cmd python3 || want python3
      have_file /usr/lib/python3/dist-packages/pytest/__init__.py || want python3-pytest
      have_cmd pkg-config || want pkg-config
      have_file /usr/include/gtest/gtest.h || want libgtest-dev
      have_cmd openssl || want openssl # the TLS tests make their certificates with it
      have_cmd node || want nodejs
      have_cmd npm || want npm
      ;;
    fuzz)
      need_build
      have_cmd clang++ || want clang
      # libFuzzer and the sanitizer runtimes for clang
      have_file '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' || want libclang-rt-dev
      ;;
    *)
      echo "setup: unknown need '$need' (demo, tests or fuzz)" >&2
      exit 2
      ;;
  esac
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The npm packages the Julia source checks use, when that folder is there and its node_modules
# lacks one of the packages its package.json names.
julia_check=tests/julia_check
for need in "${needs[@]}"; do
  [ "$need" = tests ] || continue
  [ -f "$julia_check/package.json" ] || break
  if ! node -e '
      const fs = require("fs"), path = require("path");
      const dir = process.argv[1];
      const pkg = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
      const names = Object.keys(Object.assign({}, pkg.dependencies, pkg.devDependencies));
      const absent = names.filter(n => !fs.existsSync(path.join(dir, "node_modules", n, "package.json")));
      process.exit(absent.length ? 1 : 0);' "$julia_check"; then
    echo "setup: npm install in $julia_check"
    (cd "$julia_check" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
  fi
  break
done
