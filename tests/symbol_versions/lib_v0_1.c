/* SPDX-License-Identifier: MIT */
/* A stand-in for a 0.1 library: the calls of release 0.1 under the soname of the real one, each
 * doing nothing, exported under the KIV_0.1 node alone (lib_v0_1.map). Programs built against
 * it record the 0.1 interface; a program built against the real library that is started with
 * this one shows what the loader makes of a library that lacks a newer node. */
#include "kiv_client.h"

kiv_status_t kiv_connect(const char *url) {
    (void)url;
    return KIV_LIB_ERROR;
}
void kiv_disconnect(void) {}
kiv_status_t kiv_start_consumer(void) { return KIV_OK; }
kiv_status_t kiv_stop_consumer(void) { return KIV_OK; }
int kiv_is_connected(void) { return 0; }
int kiv_is_host_connected(void) { return 0; }
const char *kiv_status_str(void) { return "idle"; }
kiv_status_t kiv_set_max_reconnect_duration(int seconds) {
    return seconds < 0 ? KIV_INVALID_ARGUMENT : KIV_OK;
}
kiv_status_t kiv_send_message(const char *topic, const char *reply_to, const void *payload,
                              size_t payload_len, const char *content_type) {
    (void)topic, (void)reply_to, (void)payload, (void)payload_len, (void)content_type;
    return KIV_LIB_ERROR;
}
kiv_status_t kiv_subscribe(const char *queue_name) {
    (void)queue_name;
    return KIV_OK;
}
kiv_status_t kiv_unsubscribe(const char *queue_name) {
    (void)queue_name;
    return KIV_OK;
}
kiv_status_t kiv_register_method_ring(const char *queue_name, const char *method_name) {
    (void)queue_name, (void)method_name;
    return KIV_OK;
}
kiv_status_t kiv_unregister_method_ring(const char *queue_name, const char *method_name) {
    (void)queue_name, (void)method_name;
    return KIV_OK;
}
kiv_jl_value_t *kiv_fetch_string(const char *queue_name, const char *correlation_id, int tmo_us,
                                 int *status) {
    (void)queue_name, (void)correlation_id, (void)tmo_us;
    if (status != NULL) *status = KIV_LIB_ERROR;
    return NULL;
}
kiv_jl_array_t *kiv_fetch_vector(const char *queue_name, const char *correlation_id, int tmo_us) {
    (void)queue_name, (void)correlation_id, (void)tmo_us;
    return NULL;
}
