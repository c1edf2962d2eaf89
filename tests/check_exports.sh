#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails unless the shared object exports exactly the functions declared with KIV_API in the
# exported header: no internal name and no C++ symbol may leave it, and none may be missing.
# Every one must carry a version node as its default version, and the nodes must be one per
# minor release of the header's major version, KIV_<major>.1 up to the header's release, each
# inheriting the one before.
set -euo pipefail
so=$1
header=$2
symbols=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TtWwDdBbRrVvi]$/ {print $3}' | sort -u)
exported=$(echo "$symbols" | sed 's/@.*//' | sort -u)
declared=$(grep -oE '^KIV_API[^(]*\(' "$header" | grep -oE '[a-z_]+ *\($' | tr -d ' (' | sort -u)
if [ "$exported" != "$declared" ]; then
  echo "exported symbols differ from the declared interface:"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi

major=$(sed -n 's/^#define KIV_VERSION_MAJOR \([0-9][0-9]*\) *$/\1/p' "$header")
minor=$(sed -n 's/^#define KIV_VERSION_MINOR \([0-9][0-9]*\) *$/\1/p' "$header")
[ -n "$major" ] && [ -n "$minor" ] || { echo "no KIV_VERSION_MAJOR/MINOR in $header"; exit 1; }
# Release 0.0 never existed: a 0.x series begins at 0.1.
first=$(( major == 0 ? 1 : 0 ))
want_nodes=$(for ((m = first; m <= minor; m++)); do echo "KIV_$major.$m"; done)

unversioned=$(echo "$symbols" | grep -vE "@@KIV_$major\.[0-9]+$" || true)
if [ -n "$unversioned" ]; then
  echo "exported without a KIV_$major.N default version:"
  echo "$unversioned"
  exit 1
fi
used_nodes=$(echo "$symbols" | sed 's/.*@@//' | sort -u)
extra=$(comm -13 <(echo "$want_nodes" | sort) <(echo "$used_nodes") || true)
if [ -n "$extra" ]; then
  echo "calls under nodes of no release up to $major.$minor: $extra"
  exit 1
fi

# The version definitions in their order, each with the node it inherits (empty for none),
# the soname's base entry left out.
defined=$(readelf -V --wide "$so" | awk '
  /^Version definition section/ { in_d = 1; next }
  /^Version needs section/ || /^Version symbols section/ { in_d = 0 }
  in_d && /Flags: BASE/ { next }
  in_d && /Name: / { if (name != "") print name " " parent; name = $NF; parent = ""; next }
  in_d && /Parent 1: / { parent = $NF }
  END { if (name != "") print name " " parent }')
want_defined=$(prev=""; for n in $want_nodes; do echo "$n $prev"; prev=$n; done)
if [ "$(echo "$defined" | sed 's/ *$//')" != "$(echo "$want_defined" | sed 's/ *$//')" ]; then
  echo "version nodes (node, parent) differ from one per minor release up to $major.$minor:"
  diff <(echo "$want_defined" | sed 's/ *$//') <(echo "$defined" | sed 's/ *$//') || true
  exit 1
fi
echo "exports: $(echo "$exported" | wc -l) kiv_ functions, nothing else;" \
  "nodes $(echo "$want_nodes" | tr '\n' ' ')"
