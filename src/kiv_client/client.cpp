// SPDX-License-Identifier: MIT
// Clients: making, holding and freeing them, the default client and its one-time
// initialisation.
#include "client.h"

#include <new>

// The default client: in static storage, so that making it cannot fail, and all zero at load
// (constant-initialised: nothing runs when the library is loaded). With the process record, the
// library's only mutable global besides its one-time initialisation and the allocation hook.
static kiv_client g_default{};
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static void init_once() {
    client_init(&g_default);
    fork_handler_register();
}

void once() { pthread_once(&g_once, init_once); }

kiv_client *default_client() {
    once();
    return &g_default;
}

// Every part but the lifetime and the hooks.
static void parts_init(kiv_client *c) {
    link_init(&c->link);
    writer_init(&c->writer);
    topics_init(&c->topics);
    store_init(&c->store, reinterpret_cast<uintptr_t>(c));
    readiness_init(&c->readiness);
    counters_zero(c->counters);
}

void client_init(kiv_client *c) {
    parts_init(c);
    lifetime_t &l = c->life;
    l.refs = 1; // the handle's
    l.closing = false;
    l.gone = false;
    for (call_count_t &k : l.calls) k.n = 0;
    l.list_prev = l.list_next = nullptr;
    c->hooks.send_limit = nullptr;
    c->hooks.before_connect_wait = nullptr;
    c->hooks.fetch_pause = nullptr;
    c->hooks.fetch_entered = nullptr;
    c->hooks.fetch_handover = nullptr;
    c->hooks.before_resub = nullptr;
}

void client_init_in_child(kiv_client *c) {
    parts_init(c);
    // The fetches of the parent's other threads did not come along.
    for (call_count_t &k : c->life.calls) k.n = 0;
}

// Lets the memory go once nobody holds it any more: the free has begun, no lasting hold is left
// and no fetch is inside. Every thread that gives up a hold looks, after its own decrement; all
// these operations are sequentially consistent, so the one whose decrement comes last in their
// single order sees every count at zero, and `gone` lets exactly one of those who see it act.
static void client_let_go(kiv_client *c) {
    lifetime_t &l = c->life;
    if (!l.closing.load() || l.refs.load() != 0) return;
    for (const call_count_t &k : l.calls)
        if (k.n.load() != 0) return;
    if (l.gone.exchange(true)) return;
    // Its counts stay in the process's sums: taken out of the list and added into the freed
    // counters in one hold of the list's lock, after the last fetch counted its message.
    process_remove_client(c);
    link_destroy(&c->link);
    send_buffer_destroy(&c->writer.buffer);
    topics_destroy(&c->topics);
    store_destroy(&c->store);
    readiness_destroy(&c->readiness);
    c->~kiv_client();
    kiv_unmap(c, sizeof(kiv_client));
}

// The default client is never freed, so its holds count nothing: skipping them spares every
// fetch on it two writes.
void client_hold(kiv_client *c) {
    if (c != &g_default) c->life.refs.fetch_add(1);
}

void client_release(kiv_client *c) {
    if (c == &g_default) return;
    if (c->life.refs.fetch_sub(1) == 1) client_let_go(c);
}

unsigned client_enter(kiv_client *c) {
    if (c == &g_default) return 0;
    unsigned shard = thread_shard();
    c->life.calls[shard].n.fetch_add(1);
    return shard;
}

void client_leave(kiv_client *c, unsigned shard) {
    if (c == &g_default) return;
    c->life.calls[shard].n.fetch_sub(1);
    if (c->life.closing.load()) client_let_go(c);
}

bool client_ok(const kiv_client *c, bool say) {
    if (c != nullptr) return true;
    if (say) KIV_LOG("No client given (null handle).\n");
    return false;
}

extern "C" {

KIV_API kiv_client_t *kiv_client_new(void) {
    call_begin();
    once();
    static_assert(alignof(kiv_client) <= 4096, "a page is aligned enough");
    void *mem = kiv_map_zeroed(sizeof(kiv_client));
    if (mem == nullptr) {
        KIV_LOG("Cannot make a client (no memory).\n");
        return nullptr;
    }
    kiv_client *c = new (mem) kiv_client{};
    client_init(c);
    process_add_client(c);
    return c;
}

KIV_API void kiv_client_free(kiv_client_t *c) {
    call_begin();
    if (c == nullptr) return;
    if (c == default_client()) {
        KIV_LOG("The default client cannot be freed.\n");
        return;
    }
    writer_flush_buffer(c); // what is buffered reaches the broker before the link ends
    // From here on a fetch that leaves looks whether it was the last holder.
    c->life.closing.store(true);
    pthread_mutex_lock(&c->link.control_lock);
    // The thread joined, the link closed, every ring and mark gone (waking every fetch); with no
    // consumer running, a block given back from now on is freed at once.
    disconnect_locked(c);
    pthread_mutex_unlock(&c->link.control_lock);
    ready_clear(c); // nobody takes the removed rings' tokens any more
    reclaim_released_msgs(c);
    event_close(c);
    sb_close_wake_fd(&c->writer.buffer); // no thread runs, and no publish may come
    // A client's receive buffer and its rings' slots are blocks the allocator keeps for reuse
    // (its record has pages of its own): a host that makes and frees many clients gets that
    // memory back from time to time. Counted as a buffer and a few rings, whatever it had.
    constexpr uint64_t CLIENT_HEAP_BYTES = KIV_RX_INITIAL + 8 * KIV_RING_SLOTS * sizeof(void *);
    kiv_client *d = default_client();
    note_freed_bytes(d, CLIENT_HEAP_BYTES);
    client_release(c); // the handle's; a fetch still under way, or a block out, may hold on
    trim_if_much_freed(d);
}

KIV_API kiv_client_t *kiv_default_client(void) {
    call_begin();
    return default_client();
}

#define KIV_STR2(x) #x
#define KIV_STR(x) KIV_STR2(x)
KIV_API const char *kiv_version(void) {
    call_begin();
    return KIV_STR(KIV_VERSION_MAJOR) "." KIV_STR(KIV_VERSION_MINOR) "." KIV_STR(KIV_VERSION_PATCH);
}

} // extern "C"
