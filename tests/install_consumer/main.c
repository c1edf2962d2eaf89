/* SPDX-License-Identifier: MIT */
/* Built against the installed library, the way a downstream program is. Without arguments it
 * checks a fresh client and the version; with a broker URL (an installed kivbroker serving the
 * echo queue "calc") it also makes one request and fetches the reply. Plain C, so it also shows
 * that the installed headers compile as C. */
#include <kiv_client.h>
#include <stdio.h>
#include <string.h>

#define STR2(x) #x
#define STR(x) STR2(x)

static int fail(const char *what) {
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int main(int argc, char **argv) {
    const char *status = kiv_status_str();
    if (status == NULL || strcmp(status, "idle") != 0) return fail("a fresh client is not idle");
    if (kiv_is_connected() != 0 || kiv_set_max_reconnect_duration(-1) != KIV_INVALID_ARGUMENT)
        return fail("unexpected answers from a fresh client");

    /* One version: the header's, the library's, and the one the package (CMake or pkg-config)
     * announced, passed in as KIV_EXPECTED_VERSION. */
    const char *header =
        STR(KIV_VERSION_MAJOR) "." STR(KIV_VERSION_MINOR) "." STR(KIV_VERSION_PATCH);
    if (strcmp(kiv_version(), header) != 0) return fail("kiv_version() differs from the header");
    if (strcmp(header, KIV_EXPECTED_VERSION) != 0)
        return fail("the header's version differs from the package's");

    if (argc < 2) return 0;
    if (kiv_connect(argv[1]) != KIV_OK) return fail("cannot connect to the installed kivbroker");
    static const char request[] = "{\"method\":\"add\",\"args\":[1,2]}";
    void *data = NULL;
    size_t len = 0;
    int ok = kiv_register_method_ring("calc", "add") == KIV_OK &&
             kiv_send_message("calc", "calc", request, sizeof request - 1, NULL) == KIV_OK &&
             kiv_fetch_bytes("calc", "add", 10 * 1000 * 1000, &data, &len) == KIV_OK &&
             len == sizeof request - 1 && memcmp(data, request, len) == 0;
    kiv_bytes_free(data);
    kiv_disconnect();
    return ok ? 0 : fail("no echo of the request");
}
