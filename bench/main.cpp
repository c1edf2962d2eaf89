// SPDX-License-Identifier: MIT
// kiv_bench: one figure per run, each measured through the library and against the loopback
// limit in the same process, one result line (JSON) per measurement on standard output.
//
//   kiv_bench FIGURE [--smoke] [--broker PATH]
//
// Figures: publish, receive, reqrep, rings, idle, wake, errflood, memory, forward, fanout,
// markstorm, ringhash, ringmem; batch, pubthreads, spin, buffered, buffered_latency, tls; and
// the figures of many clients in one process: clients_idle, clients_reqrep, clients_parallel,
// clients_churn. run.sh starts
// a fresh process for every figure and every repetition, so that none inherits another's
// threads, arenas or counters. --smoke makes every window tiny (and the rings, errflood and
// clients_churn figures small): it shows that each figure runs, and its numbers mean nothing.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "figures.h"
#include "util.h"

#ifndef KIV_BENCH_BROKER
#define KIV_BENCH_BROKER "kivbroker"
#endif

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr,
                "usage: kiv_bench publish|receive|reqrep|rings|idle|wake|errflood|memory|forward|\n"
                "                 fanout|markstorm|ringhash|ringmem|batch|pubthreads|spin|\n"
                "                 clients_idle|clients_reqrep|clients_parallel|clients_churn|\n"
                "                 buffered|buffered_latency|tls\n"
                "                 [--smoke] [--size N] [--lib-only] [--rings N] [--flood-frames N]\n"
                "                 [--threads N] [--clients N] [--broker PATH]\n");
        return 2;
    }
    std::string fig = argv[1];
    kb::g_cfg.broker = KIV_BENCH_BROKER;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--smoke") {
            kb::g_cfg.smoke = true;
            kb::g_cfg.window = 0.02;
            kb::g_cfg.rtt_window = 0.05;
            kb::g_cfg.idle_window = 0.2;
            kb::g_cfg.rings = 2000;
            kb::g_cfg.flood_frames = 20000;
            kb::g_cfg.flood_limit = 10;
        } else if (a == "--size" && i + 1 < argc) { // one payload size only, for profiling
            kb::kSizes = {static_cast<size_t>(atol(argv[++i]))};
        } else if (a == "--lib-only") { // the library's halves only, for profiling
            kb::g_cfg.lib_only = true;
        } else if (a == "--rings" && i + 1 < argc) {
            kb::g_cfg.rings = static_cast<size_t>(atol(argv[++i]));
        } else if (a == "--flood-frames" && i + 1 < argc) {
            kb::g_cfg.flood_frames = static_cast<size_t>(atol(argv[++i]));
        } else if (a == "--clients" && i + 1 < argc) {
            kb::g_cfg.churn_clients = static_cast<size_t>(atol(argv[++i]));
        } else if (a == "--threads" && i + 1 < argc) { // pubthreads: one count, for profiling
            kb::g_cfg.threads = atoi(argv[++i]);
        } else if (a == "--broker" && i + 1 < argc) {
            kb::g_cfg.broker = argv[++i];
        } else {
            fprintf(stderr, "kiv_bench: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (fig == "publish") kb::fig_publish();
    else if (fig == "receive") kb::fig_receive();
    else if (fig == "reqrep") kb::fig_reqrep();
    else if (fig == "idle") kb::fig_idle();
    else if (fig == "memory") kb::fig_memory();
    else if (fig == "forward") kb::fig_forward();
    else if (fig == "rings") kb::fig_rings();
    else if (fig == "wake") kb::fig_wake();
    else if (fig == "errflood") kb::fig_errflood();
    else if (fig == "fanout") kb::fig_fanout();
    else if (fig == "markstorm") kb::fig_markstorm();
    else if (fig == "ringhash") kb::fig_ringhash();
    else if (fig == "ringmem") kb::fig_ringmem();
    else if (fig == "clients_idle") kb::fig_clients_idle();
    else if (fig == "clients_reqrep") kb::fig_clients_reqrep();
    else if (fig == "clients_parallel") kb::fig_clients_parallel();
    else if (fig == "clients_churn") kb::fig_clients_churn();
    else if (fig == "batch") kb::fig_batch();
    else if (fig == "pubthreads") kb::fig_pubthreads();
    else if (fig == "spin") kb::fig_spin();
    else if (fig == "buffered") kb::fig_buffered();
    else if (fig == "buffered_latency") kb::fig_buffered_latency();
#if KIV_WITH_TLS
    else if (fig == "tls") kb::fig_tls();
#endif
    else {
        fprintf(stderr, "kiv_bench: unknown figure %s\n", fig.c_str());
        return 2;
    }
    return 0;
}
