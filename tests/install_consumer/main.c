/* Links against the installed library and asks it for the link's status: a fresh client is
 * "idle". Plain C, so it also shows that the installed headers compile as C. */
#include <kiv_client.h>
#include <kivbroker/protocol.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char *status = kiv_status_str();
    kiv_frame_t frame;
    memset(&frame, 0, sizeof frame);
    if (status == NULL || strcmp(status, "idle") != 0) {
        fprintf(stderr, "consumer: status is '%s', expected 'idle'\n", status ? status : "(null)");
        return 1;
    }
    if (kiv_frame_encode(&frame, NULL, 0) != KIV_FRAME_MIN) {
        fprintf(stderr, "consumer: an empty frame does not encode to %u bytes\n", KIV_FRAME_MIN);
        return 1;
    }
    if (kiv_is_connected() != 0 || kiv_set_max_reconnect_duration(-1) != KIV_INVALID_ARGUMENT) {
        fprintf(stderr, "consumer: unexpected answers from a fresh client\n");
        return 1;
    }
    return 0;
}
