// SPDX-License-Identifier: MIT
// kivbroker: a small broker for kiv_client. See --help, and broker.h for what it does with each
// frame.
#include <signal.h>
#include <stdio.h>

#include <string>

#include "broker.h"
#include "kivwire/protocol.h"
#include "options.h"

int main(int argc, char **argv) {
    kivbroker::Options opts;
    std::string error;
    switch (kivbroker::parse_options(argc, argv, opts, error)) {
    case kivbroker::ParseResult::Help:
        fputs(kivbroker::usage_text(), stdout);
        return 0;
    case kivbroker::ParseResult::Version:
        printf("kivbroker %s (frame protocol %u)\n", KIVBROKER_VERSION, KIV_PROTOCOL_VERSION);
        return 0;
    case kivbroker::ParseResult::Error:
        fprintf(stderr, "kivbroker: %s (see --help)\n", error.c_str());
        return 2;
    case kivbroker::ParseResult::Run:
        break;
    }

    // The signals are taken through a signalfd in the event loop; a peer that goes away while
    // it is written to is seen as a write error, not as SIGPIPE.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    kivbroker::Broker broker(opts);
    if (!broker.open(error)) {
        fprintf(stderr, "kivbroker: %s\n", error.c_str());
        return 1;
    }
    printf("kivbroker listening on %s\n", broker.bound_address().c_str());
    fflush(stdout);
    return broker.run();
}
