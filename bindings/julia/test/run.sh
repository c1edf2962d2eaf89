#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Julia package's tests (test/runtests.jl) with the Julia in $JULIA, else the first
# julia on PATH, against the library and kivbroker given; skipped (77) when there is no Julia.
# No Pkg operation runs, so no network is needed.
# Usage: run.sh THREADS LIBRARY KIVBROKER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
threads=$1
# JULIA may name a command on PATH (julia-1.10) as well as a file.
julia=$(command -v "${JULIA:-julia}" || true)
if [ -z "$julia" ] || [ ! -x "$julia" ]; then
  echo "julia not found (set JULIA or put julia on PATH): the Julia package's tests are skipped"
  exit 77
fi
export KIV_CLIENT_LIB=$2 KIV_BROKER=$3
exec "$julia" --startup-file=no -t "$threads" --project="$here/.." "$here/runtests.jl"
