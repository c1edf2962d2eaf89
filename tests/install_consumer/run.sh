#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds two programs outside the project against it:
# one with find_package(kiv_client), one with pkg-config. Both must link to the installed
# library by its soname and run. Quiet on success.
# Usage: run.sh BUILD_DIR CONSUMER_SOURCE WORK_DIR C_COMPILER SANITIZE EXPECT_BROKER
set -euo pipefail
build=$1
src=$2
work=$3
cc=$4
sanitize=${5:-}
expect_broker=${6:-1}

case "$sanitize" in
  address) san_flags="-fsanitize=address,undefined -fno-sanitize-recover=all" ;;
  thread) san_flags="-fsanitize=thread" ;;
  *) san_flags="" ;;
esac

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
log="$work/log"
fail() {
  echo "install test: $*"
  [ -f "$log" ] && tail -n 40 "$log"
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$log" 2>&1 || fail "cmake --install failed"

libdir=$(dirname "$(find "$prefix" -name 'libkiv_client.so' -print -quit)")
[ -n "$libdir" ] && [ "$libdir" != "." ] || fail "no libkiv_client.so under $prefix"
for f in include/kiv_client.h include/julia/julia_runtime.h include/kivbroker/protocol.h; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
[ "$expect_broker" = 0 ] || [ -x "$prefix/bin/kivbroker" ] || fail "missing bin/kivbroker"
[ -f "$libdir/pkgconfig/kiv_client.pc" ] || fail "missing kiv_client.pc"

# The development link names the soname, which names the versioned file.
[ "$(readlink "$libdir/libkiv_client.so")" = "libkiv_client.so.0" ] || fail "libkiv_client.so does not point to libkiv_client.so.0"
[ -f "$libdir/libkiv_client.so.0.1.0" ] || fail "missing libkiv_client.so.0.1.0"
soname=$(objdump -p "$libdir/libkiv_client.so.0.1.0" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libkiv_client.so.0" ] || fail "soname is '$soname'"

# The library in the prefix, not the one in the build tree, is the one found at run time.
export LD_LIBRARY_PATH="$libdir"

# 1. CMake package configuration.
cmake -S "$src" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$san_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$san_flags" >"$log" 2>&1 || fail "configuring the find_package consumer failed"
cmake --build "$work/cmake-consumer" >"$log" 2>&1 || fail "building the find_package consumer failed"
"$work/cmake-consumer/consumer" >"$log" 2>&1 || fail "the find_package consumer failed"

# 2. pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion kiv_client)" = "0.1.0" ] || fail "pkg-config reports version $(pkg-config --modversion kiv_client)"
# shellcheck disable=SC2046,SC2086
"$cc" $san_flags -o "$work/pc-consumer" "$src/main.c" $(pkg-config --cflags --libs kiv_client) \
  >"$log" 2>&1 || fail "building the pkg-config consumer failed"
"$work/pc-consumer" >"$log" 2>&1 || fail "the pkg-config consumer failed"
case "$(ldd "$work/pc-consumer")" in
  *"$libdir/libkiv_client.so.0"*) ;;
  *) fail "the pkg-config consumer does not load the installed library" ;;
esac
rm -rf "$work"
