/* The table node's library, seen from the executable: plain C, since the
 * library runs on the system's shared C++ runtime (libtorrent's) while the
 * executable carries its own. Nothing C++ crosses: no exception, no standard
 * type, no allocation freed on the other side. Every call may come from any
 * thread; the callbacks run on the library's threads or the caller's, as
 * each says. */
#ifndef VYN_DHT_TABLE_API_H
#define VYN_DHT_TABLE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VYN_DHT_TABLE_API_VERSION 5u

/* Where a put goes (put's `where`): straight to the bootstrap nodes named by
 * address, through the table's own lookup, or both. */
#define VYN_DHT_PUT_SEEDS 1
#define VYN_DHT_PUT_TABLE 2

/* One mutable item the table answered a lookup with. `value` is the item's
 * bencoded value; `has_item` is 0 when this answer carries none. */
struct vyn_dht_item {
    const unsigned char* key; /* 32 bytes */
    int64_t seq;
    const char* value;
    size_t value_len;
    const unsigned char* sig; /* 64 bytes */
    const char* salt;
    size_t salt_len;
    int has_item;
    int authoritative;
};

/* Runs on the caller's thread, within wait. */
typedef void (*vyn_dht_item_sink)(void* ctx, const struct vyn_dht_item* item);

/* Runs on a library thread, or within wait, once the nodes of a put are
 * found: given the sequence number stored now in *seq and the item stored
 * now as the nodes answered it (`stored`, with has_item 0 when none came;
 * unchecked when a bootstrap node sent it), writes the string to store into
 * value (at most cap bytes), its signature into sig, and the sequence it
 * signed into *seq; returns the string's length, or -1 to put nothing new. */
typedef long (*vyn_dht_signer)(void* ctx, int64_t* seq, const struct vyn_dht_item* stored, char* value, size_t cap,
                               unsigned char sig[64]);

struct vyn_dht_table_api {
    unsigned version;
    /* A table node joined through `bootstrap` ("host:port,..."), listening on
     * `listen` (libtorrent's listen_interfaces); null with the reason in err. */
    void* (*start)(const char* bootstrap, const char* listen, char* err, size_t err_cap);
    void (*get)(void* table, const unsigned char key[32], const char* salt, size_t salt_len);
    /* `release` is called once with ctx when the library is done with it.
     * `stored`, when not null, is called with ctx within wait each time a
     * bootstrap node named by address takes the put (or already holds all
     * it would add). Returns how many of those bootstrap nodes the put was
     * sent to, not counting one that answered without a write token: a put none of them
     * took within a few seconds of that was lost on its way. */
    int (*put)(void* table, const unsigned char key[32], const char* salt, size_t salt_len, vyn_dht_signer sign,
               void* ctx, void (*release)(void* ctx), void (*stored)(void* ctx), int where);
    /* Waits up to timeout_ms for the table's answers and hands each mutable
     * item to sink. */
    void (*wait)(void* table, int timeout_ms, vyn_dht_item_sink sink, void* ctx);
    /* Opens the node's sockets afresh on the addresses the machine holds now. */
    void (*reopen)(void* table);
    /* 1 when every bootstrap node named by address answered our latest ask
     * for its write token with one: a put straight to them is stored there. */
    int (*seeds_store)(void* table);
    /* Asks each bootstrap node named by address whether it answers us. */
    void (*ping_seeds)(void* table);
    /* How long every bootstrap node named by address has left our direct
     * requests unanswered, in whole seconds (the least of them); -1 when any
     * answered its latest, or was never asked. */
    long (*seeds_silent_secs)(void* table);
};

const struct vyn_dht_table_api* vyn_dht_table_api_get(void);

#ifdef __cplusplus
}
#endif

#endif
