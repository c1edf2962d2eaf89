/* SPDX-License-Identifier: MIT */
/* A program of release 0.2: built against the real library, it uses a call of 0.1
 * (kiv_status_str) and one that came with 0.2 (kiv_version), so it needs both nodes. Prints the
 * library's version and the status phrase. */
#include <stdio.h>

#include "kiv_client.h"

int main(void) {
    printf("%s %s\n", kiv_version(), kiv_status_str());
    return 0;
}
