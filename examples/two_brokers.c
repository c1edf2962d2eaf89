/* SPDX-License-Identifier: MIT */
/* kiv_two_brokers: two clients in one process, each linked to a kivbroker of its own, used side
 * by side. Plain C, with no Julia runtime: both receive with kiv_client_fetch_bytes.
 *
 *   kiv_two_brokers [--queue NAME] tcp://host:port tcp://host:port
 *
 * Each broker must serve the queue NAME (default two.calc) with its echo host
 * (kivbroker --echo NAME). Both clients use the same names on purpose: each subscribes to NAME,
 * registers the method ring NAME:add and publishes one request on NAME that says which client
 * sent it. A broker hands the request back to its subscriber as a publication on NAME and its
 * echo host answers it on NAME:add, so each client must find its own request in both rings, and
 * nothing else: not the other client's, which went to the other broker over the other link.
 * Then it frees both clients and prints the process's counters, which keep the freed clients'.
 * Exits 0 when it was so, 1 otherwise (with a line on standard error), 2 on a bad command line. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "kiv_client.h"
#include "example_support.h"

#define FETCH_WAIT_US 2000000 /* 2 s */
#define QUIET_WAIT_US 100000  /* 100 ms: long enough for a stray message to have come */

static const char *prog = "kiv_two_brokers";

typedef struct side {
    const char *name; /* "a" or "b", in every line about this side */
    const char *url;
    kiv_client_t *client;
    char request[128];
    size_t request_len;
} side_t;

/* One line on standard error about side s; returns 0, for "return fail(...)". */
__attribute__((format(printf, 2, 3))) static int fail(const side_t *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: %s: ", prog, s->name);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return 0;
}

/* Connects both clients at once: each call with timeout 0 starts that client's consumer thread
 * and returns, and the waiting call after it, for the same target, waits for that same first
 * attempt instead of starting over, so the two links come up side by side. */
static int connect_both(side_t *s, int n) {
    for (int i = 0; i < n; i++)
        if (kiv_client_connect_timeout(s[i].client, s[i].url, 0) != KIV_OK)
            return fail(&s[i], "the URL was refused");
    for (int i = 0; i < n; i++) {
        if (kiv_client_connect(s[i].client, s[i].url) != KIV_OK) {
            char why[256];
            kiv_client_link_error(s[i].client, why, sizeof why);
            return fail(&s[i], "no link to %s: %s", s[i].url,
                        why[0] != '\0' ? why : kiv_client_status_str(s[i].client));
        }
        printf("%s: connected to %s\n", s[i].name, s[i].url);
    }
    return 1;
}

/* Fetches the next message of the ring (queue, corr) of this side's client and checks that it is
 * this side's own request. The block is ours once the fetch returns: kiv_bytes_free gives it
 * back, whichever client it came from. */
static int receive_own(const side_t *s, const char *what, const char *queue, const char *corr) {
    void *data = NULL;
    size_t len = 0;
    kiv_status_t st = kiv_client_fetch_bytes(s->client, queue, corr, FETCH_WAIT_US, &data, &len);
    if (st != KIV_OK) return fail(s, "%s: %s", what, status_name(st));
    int own = len == s->request_len && memcmp(data, s->request, len) == 0;
    kiv_bytes_free(data);
    if (!own) return fail(s, "%s: %zu bytes, not this client's request", what, len);
    printf("%s: %s: %zu bytes, its own request\n", s->name, what, len);
    return 1;
}

/* Neither ring of this side's client holds anything more: the other client's request and its
 * answer never reach it. */
static int nothing_more(const side_t *s, const char *queue) {
    const char *corrs[] = {NULL, "add"};
    for (int i = 0; i < 2; i++) {
        void *data = NULL;
        size_t len = 0;
        kiv_status_t st =
            kiv_client_fetch_bytes(s->client, queue, corrs[i], QUIET_WAIT_US, &data, &len);
        if (st != KIV_NO_DATA) {
            kiv_bytes_free(data);
            return fail(s, "ring %s%s%s held more than its own messages (%s)", queue,
                        corrs[i] != NULL ? ":" : "", corrs[i] != NULL ? corrs[i] : "",
                        status_name(st));
        }
    }
    printf("%s: nothing more: %s\n", s->name, status_name(KIV_NO_DATA));
    return 1;
}

static unsigned long long messages_filed(kiv_client_t *c) {
    kiv_stats_t st;
    memset(&st, 0, sizeof st);
    kiv_client_get_stats(c, &st, sizeof st);
    return (unsigned long long)st.messages_filed;
}

static int run(side_t *s, int n, const char *queue) {
    for (int i = 0; i < n; i++) {
        s[i].client = kiv_client_new();
        if (s[i].client == NULL) return fail(&s[i], "cannot make a client");
    }
    if (!connect_both(s, n)) return 0;
    for (int i = 0; i < n; i++) {
        if (kiv_client_subscribe(s[i].client, queue) != KIV_OK ||
            kiv_client_register_method_ring(s[i].client, queue, "add") != KIV_OK)
            return fail(&s[i], "could not subscribe or register the method ring");
    }
    /* Both requests are out before either answer is fetched, so that both links carry traffic
     * at the same time. */
    for (int i = 0; i < n; i++) {
        if (kiv_client_send_message(s[i].client, queue, queue, s[i].request, s[i].request_len,
                                    NULL) != KIV_OK)
            return fail(&s[i], "the request was not sent");
    }
    /* The last side first: the order the answers are fetched in does not matter. */
    for (int i = n - 1; i >= 0; i--) {
        if (!receive_own(&s[i], "reply on method ring", queue, "add") ||
            !receive_own(&s[i], "publication", queue, NULL))
            return 0;
    }
    for (int i = 0; i < n; i++)
        if (!nothing_more(&s[i], queue)) return 0;

    for (int i = 0; i < n; i++)
        printf("%s: messages filed: %llu\n", s[i].name, messages_filed(s[i].client));
    /* The calls without a handle act on the default client, which nothing here has used. */
    printf("default client: %s\n", kiv_status_str());
    return 1;
}

int main(int argc, char **argv) {
    const char *queue = "two.calc";
    const char *urls[2] = {NULL, NULL};
    int nurls = 0, bad = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--queue") == 0 && i + 1 < argc)
            queue = argv[++i];
        else if (argv[i][0] != '-' && nurls < 2)
            urls[nurls++] = argv[i];
        else
            bad = 1;
    }
    if (bad || nurls != 2 || queue[0] == '\0' || strlen(queue) > 255) {
        fprintf(stderr, "usage: %s [--queue NAME] tcp://host:port tcp://host:port\n", argv[0]);
        return 2;
    }

    side_t sides[2] = {{"a", urls[0], NULL, "", 0}, {"b", urls[1], NULL, "", 0}};
    for (int i = 0; i < 2; i++) {
        int len = snprintf(sides[i].request, sizeof sides[i].request,
                           "{\"method\":\"add\",\"args\":[%d,%d],\"from\":\"%s\"}", i + 1, i + 2,
                           sides[i].name);
        sides[i].request_len = (size_t)len;
    }

    int ok = run(sides, 2, queue);
    /* Freeing a client stops its thread and closes its link, as kiv_disconnect does for the
     * default client; kiv_client_free(NULL) is a no-op, so a side never made is fine here. */
    for (int i = 0; i < 2; i++) kiv_client_free(sides[i].client);
    /* A freed client's counters stay in the process's sums, which kiv_get_stats gives. */
    if (ok) print_counters(stdout);
    return ok ? 0 : 1;
}
