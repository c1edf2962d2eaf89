// SPDX-License-Identifier: MIT
// The hash of the store's names and the deletion rule of its open-addressing tables, shared by the
// ring table (registry.cpp) and the marks' index (marks.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

inline uint64_t fmix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// A keyed hash of n bytes: the seed is the client's, drawn at its making.
inline uint64_t hash_text(uint64_t seed, const char *p, size_t n) {
    uint64_t h = seed ^ (n * 0x9e3779b97f4a7c15ULL);
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = (h ^ fmix(w ^ seed)) * 0xbf58476d1ce4e5b9ULL;
    }
    uint64_t w = 0;
    if (n > 0) memcpy(&w, p, n);
    h ^= fmix(w ^ seed ^ 0x94d049bb133111ebULL);
    return fmix(h);
}

// Backward-shift deletion, for the ring table and the mark index alike: with slot `hole` emptied,
// the entry in slot j, whose probe run starts at `home`, keeps its place only if home lies
// cyclically in (hole, j]; otherwise it moves into the hole, so that lookups never need a
// tombstone.
inline bool keeps_place(uint64_t hole, uint64_t j, uint64_t home) {
    return hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
}
