// SPDX-License-Identifier: MIT
// libFuzzer target: the sessions of fuzz_receive, run through TLS (see the opening comment there).
#define KIV_FUZZ_TLS 1
#include "fuzz_receive.cpp"
