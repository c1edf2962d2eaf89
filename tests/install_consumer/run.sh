#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and builds two programs outside the project against it:
# one with find_package(kiv_client), one with pkg-config. Both must link to the installed
# library by its soname and run, against the installed kivbroker when there is one. The version
# must be the same everywhere: file names, soname, pkg-config, the CMake package, the header and
# kiv_version(). Quiet on success.
# Usage: run.sh BUILD_DIR CONSUMER_SOURCE WORK_DIR C_COMPILER SANITIZE EXPECT_BROKER VERSION
set -euo pipefail
build=$1
src=$2
work=$3
cc=$4
sanitize=${5:-}
expect_broker=${6:-1}
version=${7:?usage: run.sh BUILD_DIR CONSUMER_SOURCE WORK_DIR C_COMPILER SANITIZE EXPECT_BROKER VERSION}
major=${version%%.*}

case "$sanitize" in
  address) san_flags="-fsanitize=address,undefined -fno-sanitize-recover=all" ;;
  thread) san_flags="-fsanitize=thread" ;;
  *) san_flags="" ;;
esac
# The library's checks need the sanitizers' C++ runtime, which clang links into a C program only
# when told to (and that runtime needs the C++ library).
if [ -n "$san_flags" ] && "$cc" --version 2>/dev/null | grep -q clang; then
  san_flags="$san_flags -fsanitize-link-c++-runtime -lstdc++"
fi

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
log="$work/log"
broker_pid=""
fail() {
  echo "install test: $*"
  [ -f "$log" ] && tail -n 40 "$log"
  exit 1
}
stop_broker() {
  if [ -n "$broker_pid" ]; then
    kill -TERM "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
    broker_pid=""
  fi
}
trap stop_broker EXIT

cmake --install "$build" --prefix "$prefix" >"$log" 2>&1 || fail "cmake --install failed"

libdir=$(dirname "$(find "$prefix" -name 'libkiv_client.so' -print -quit)")
[ -n "$libdir" ] && [ "$libdir" != "." ] || fail "no libkiv_client.so under $prefix"
for f in include/kiv_client.h include/kiv_client/julia/julia_runtime.h \
         share/doc/kiv_client/LICENSE share/doc/kiv_client/README.md; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
# include/ holds the interface and nothing else: kiv_client.h and what it includes.
[ "$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')" = \
  "./kiv_client.h ./kiv_client/julia/julia_runtime.h " ] ||
  fail "include/ holds more than the interface: $(cd "$prefix/include" && find . -type f | tr '\n' ' ')"
grep -q '^MIT License$' "$prefix/share/doc/kiv_client/LICENSE" || fail "the installed LICENSE is not the MIT licence"
if [ "$expect_broker" != 0 ]; then
  [ -x "$prefix/bin/kivbroker" ] || fail "missing bin/kivbroker"
  page="$prefix/share/man/man1/kivbroker.1"
  [ -f "$page" ] || fail "missing share/man/man1/kivbroker.1"
  grep -qx ".TH KIVBROKER 1 [0-9-]* \"kiv_client $version\" \"User Commands\"" "$page" ||
    fail "the manual page's .TH does not carry version $version: $(grep '^\.TH' "$page")"
fi
[ -f "$libdir/pkgconfig/kiv_client.pc" ] || fail "missing kiv_client.pc"
grep -qx 'License: MIT' "$libdir/pkgconfig/kiv_client.pc" || fail "kiv_client.pc names no MIT licence"

# The development link names the soname, which names the versioned file.
[ "$(readlink "$libdir/libkiv_client.so")" = "libkiv_client.so.$major" ] || fail "libkiv_client.so does not point to libkiv_client.so.$major"
[ -f "$libdir/libkiv_client.so.$version" ] || fail "missing libkiv_client.so.$version"
soname=$(objdump -p "$libdir/libkiv_client.so.$version" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libkiv_client.so.$major" ] || fail "soname is '$soname'"

# The installed kivbroker with an echo host, for the consumers to talk to.
url=()
if [ "$expect_broker" != 0 ]; then
  : >"$work/broker.out"
  "$prefix/bin/kivbroker" --quiet --listen 127.0.0.1:0 --echo calc >"$work/broker.out" 2>"$log" &
  broker_pid=$!
  port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^kivbroker listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/broker.out")
    [ -n "$port" ] && break
    kill -0 "$broker_pid" 2>/dev/null || fail "the installed kivbroker did not start"
    sleep 0.05
  done
  [ -n "$port" ] || fail "the installed kivbroker did not start"
  url=("tcp://127.0.0.1:$port")
fi

# 1. CMake package configuration. CMake gives the program a run path to the imported library,
# so it runs as built, with nothing set in the environment.
cmake -S "$src" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$san_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$san_flags" >"$log" 2>&1 || fail "configuring the find_package consumer failed"
grep -q "^kiv_client_DIR:PATH=$prefix/" "$work/cmake-consumer/CMakeCache.txt" || fail "find_package found another kiv_client"
cmake --build "$work/cmake-consumer" >"$log" 2>&1 || fail "building the find_package consumer failed"
"$work/cmake-consumer/consumer" "${url[@]}" >"$log" 2>&1 || fail "the find_package consumer failed"

# 2. pkg-config. Such a program finds the library through the loader's cache (ldconfig after
# an install into a system prefix); in this private prefix LD_LIBRARY_PATH stands for it.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_version=$(pkg-config --modversion kiv_client)
[ "$pc_version" = "$version" ] || fail "pkg-config reports version $pc_version, the build $version"
# shellcheck disable=SC2046,SC2086
"$cc" $san_flags -DKIV_EXPECTED_VERSION="\"$pc_version\"" -o "$work/pc-consumer" "$src/main.c" \
  $(pkg-config --cflags --libs kiv_client) >"$log" 2>&1 || fail "building the pkg-config consumer failed"
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer" "${url[@]}" >"$log" 2>&1 || fail "the pkg-config consumer failed"
case "$(LD_LIBRARY_PATH="$libdir" ldd "$work/pc-consumer")" in
  *"$libdir/libkiv_client.so.$major"*) ;;
  *) fail "the pkg-config consumer does not load the installed library" ;;
esac
stop_broker
rm -rf "$work"
