/* SPDX-License-Identifier: MIT */
/* What the examples share: a status in words, and the library's counters as a two-column table.
 * A header of plain C so that the C and the C++ example share it. */
#ifndef KIV_EXAMPLES_EXAMPLE_SUPPORT_H
#define KIV_EXAMPLES_EXAMPLE_SUPPORT_H

#include <inttypes.h>
#include <stdio.h>

#include "kiv_client.h"

static const char *status_name(int st) {
    switch (st) {
    case KIV_OK: return "ok";
    case KIV_LIB_ERROR: return "library error";
    case KIV_SERVER_ERROR: return "server error";
    case KIV_NO_DATA: return "no data (timeout)";
    case KIV_INVALID_ARGUMENT: return "invalid argument";
    case KIV_NOT_ROUTABLE: return "not routable";
    default: return "unknown status";
    }
}

/* One counter a line. */
static void print_counters(FILE *out) {
    kiv_stats_t s;
    if (kiv_get_stats(&s, sizeof s) != KIV_OK) return;
    const struct {
        const char *name;
        uint64_t value;
    } rows[] = {
        {"frames_received", s.frames_received},     {"bytes_received", s.bytes_received},
        {"frames_sent", s.frames_sent},             {"bytes_sent", s.bytes_sent},
        {"messages_filed", s.messages_filed},       {"messages_fetched", s.messages_fetched},
        {"messages_evicted", s.messages_evicted},   {"messages_dropped", s.messages_dropped},
        {"marks_stored", s.marks_stored},           {"links_established", s.links_established},
        {"links_lost", s.links_lost},               {"connect_attempts", s.connect_attempts},
        {"connect_failures", s.connect_failures},   {"pings_sent", s.pings_sent},
        {"pongs_received", s.pongs_received},
    };
    fprintf(out, "counters:\n");
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++)
        fprintf(out, "  %-18s %" PRIu64 "\n", rows[i].name, rows[i].value);
}

#endif /* KIV_EXAMPLES_EXAMPLE_SUPPORT_H */
