/* SPDX-License-Identifier: MIT */
/* kiv_receive: the library from plain C, with no Julia runtime in the process. It connects,
 * subscribes to a queue, registers a method ring, publishes a request and a publication, receives
 * both with kiv_fetch_bytes and prints the library's counters.
 *
 *   kiv_receive [--queue NAME] tcp://host:port
 *
 * The queue NAME (default demo.calc) must be answered by the broker's echo host, which replies to
 * the sender on the request's topic (NAME; the reply-to queue plays no part) with the request's
 * JSON "method" member as the correlation id, so the reply lands in the method ring NAME:add; a
 * request to NAME.news, which this program subscribes to, comes back as a publication.
 * Exits 0 when both came back whole, 1 otherwise, 2 on a bad command line. */
#include <stdio.h>
#include <string.h>

#include "kiv_client.h"
#include "example_support.h"

#define FETCH_WAIT_US 2000000 /* 2 s */

/* Fetches the next message of queue (or of its method ring corr) and checks it against want.
 * The block is the caller's once the fetch returns: it is released here with kiv_bytes_free. */
static int receive(const char *what, const char *queue, const char *corr, const void *want,
                   size_t want_len) {
    void *data = NULL;
    size_t len = 0;
    kiv_status_t st = kiv_fetch_bytes(queue, corr, FETCH_WAIT_US, &data, &len);
    if (st != KIV_OK) {
        printf("%s: %s\n", what, status_name(st));
        return 0;
    }
    int same = len == want_len && memcmp(data, want, len) == 0;
    printf("%s: %zu bytes%s\n", what, len, same ? "" : ", not what was sent");
    kiv_bytes_free(data);
    return same;
}

int main(int argc, char **argv) {
    const char *queue = "demo.calc";
    const char *url = NULL;
    int bad = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--queue") == 0 && i + 1 < argc)
            queue = argv[++i];
        else if (argv[i][0] != '-' && url == NULL)
            url = argv[i];
        else
            bad = 1;
    }
    if (bad || url == NULL || queue[0] == '\0') {
        fprintf(stderr, "usage: %s [--queue NAME] tcp://host:port\n", argv[0]);
        return 2;
    }
    char news[300];
    if ((size_t)snprintf(news, sizeof news, "%s.news", queue) >= sizeof news) {
        fprintf(stderr, "%s: queue name too long\n", argv[0]);
        return 2;
    }

    if (kiv_connect(url) != KIV_OK) {
        char why[256];
        kiv_link_error(why, sizeof why);
        printf("no link to %s: %s\n", url, why[0] != '\0' ? why : kiv_status_str());
        kiv_disconnect();
        return 1;
    }
    printf("connected to %s (library %s)\n", url, kiv_version());
    if (kiv_subscribe(news) != KIV_OK || kiv_register_method_ring(queue, "add") != KIV_OK) {
        printf("could not subscribe to %s or register %s:add\n", news, queue);
        kiv_disconnect();
        return 1;
    }

    int ok = 1;
    /* A request whose reply comes back on the method ring queue:add. */
    const char request[] = "{\"method\":\"add\",\"args\":[2,3]}";
    ok &= kiv_send_message(queue, queue, request, sizeof request - 1, NULL) == KIV_OK &&
          receive("reply on method ring", queue, "add", request, sizeof request - 1);

    /* A publication on the subscribed queue: any bytes, NUL included. */
    unsigned char bytes[256];
    for (int b = 0; b < 256; b++) bytes[b] = (unsigned char)b;
    ok &= kiv_send_message(news, NULL, bytes, sizeof bytes, "application/octet-stream") == KIV_OK &&
          receive("publication", news, NULL, bytes, sizeof bytes);

    /* Nothing more is waiting: a short fetch times out, with no block handed over. */
    void *data = (void *)bytes;
    size_t len = 1;
    kiv_status_t st = kiv_fetch_bytes(news, NULL, 1000, &data, &len);
    printf("one more fetch: %s\n", status_name(st));
    ok &= st == KIV_NO_DATA && data == NULL && len == 0;

    kiv_disconnect();
    print_counters(stdout);
    return ok ? 0 : 1;
}
