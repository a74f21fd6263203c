/* Memory blocks by size class, kept for reuse once given back (lwIP's memory: lwip/port.c).
 *
 * lwIP asks for blocks of every size from a few dozen bytes (control blocks, segment records) to a
 * whole large segment of the device (64 KiB of IP packet and its pbuf record), and gives most of them
 * back within a round of the pumps. Taking each from the C library and returning it costs more than
 * the packet: a freed large block lies at the top of the heap, the C library gives those pages back to
 * the system, and the next one is faulted in again. The pool keeps freed blocks per size class instead
 * (powers of two from 64 bytes, the largest a whole segment), up to a bound of bytes per class, so
 * steady traffic takes nothing from the C library and what the pool holds stays bounded; blocks beyond
 * the bound, and requests larger than the largest class, go to the C library and back.
 *
 * A pool is not thread-safe: its user serialises the calls (lwIP's memory is only used under the
 * stack's lock). */
#ifndef TARN_LWIP_BLOCK_POOL_H
#define TARN_LWIP_BLOCK_POOL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TARN_POOL_CLASSES = 11,
    /* What a block of the largest class holds: a 64 KiB IP packet in one pbuf (lwIP's lengths count in
     * 16 bits) with its record in front. */
    TARN_POOL_LARGEST = 65535 + 64,
};

struct tarn_pool_block;

/* An empty pool is zero but for its bound. */
struct tarn_block_pool {
    size_t keep_bytes; /* bytes kept per class at most; 0 keeps nothing */
    struct tarn_pool_block* free_lists[TARN_POOL_CLASSES];
    size_t free_counts[TARN_POOL_CLASSES];
    size_t fresh; /* blocks taken from the C library so far */
};

/* A block of at least `size` bytes (aligned for any type), a kept one where the class has one; NULL
 * when the C library has no memory. */
void* tarn_pool_alloc(struct tarn_block_pool* pool, size_t size);
/* Gives a block of this pool back (NULL: nothing). */
void tarn_pool_free(struct tarn_block_pool* pool, void* p);
/* The bytes of the blocks kept for reuse. */
size_t tarn_pool_kept_bytes(const struct tarn_block_pool* pool);
/* Returns every kept block to the C library. */
void tarn_pool_drain(struct tarn_block_pool* pool);

#ifdef __cplusplus
}
#endif

#endif /* TARN_LWIP_BLOCK_POOL_H */
