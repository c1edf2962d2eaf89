/* SPDX-License-Identifier: MIT */
/* A program of release 0.1: built against the 0.1 stand-in, it uses every call that release
 * had, and so records each under KIV_0.1. Started with the real library, every one must still
 * be found there under that node. Prints the status phrase. */
#include <stdio.h>

#include "kiv_client.h"

typedef void (*any_call)(void);

int main(void) {
    /* The address of each call, so that the loader binds them all at start-up (LD_BIND_NOW). */
    static volatile any_call calls[] = {
        (any_call)kiv_connect,           (any_call)kiv_disconnect,
        (any_call)kiv_start_consumer,    (any_call)kiv_stop_consumer,
        (any_call)kiv_is_connected,      (any_call)kiv_is_host_connected,
        (any_call)kiv_status_str,        (any_call)kiv_set_max_reconnect_duration,
        (any_call)kiv_send_message,      (any_call)kiv_subscribe,
        (any_call)kiv_unsubscribe,       (any_call)kiv_register_method_ring,
        (any_call)kiv_unregister_method_ring, (any_call)kiv_fetch_string,
        (any_call)kiv_fetch_vector,
    };
    size_t i;
    for (i = 0; i < sizeof calls / sizeof calls[0]; i++)
        if (calls[i] == NULL) return 1;
    if (kiv_is_connected() != 0) return 1;
    printf("%s\n", kiv_status_str());
    return 0;
}
