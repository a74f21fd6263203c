#include "block_pool.h"

#include <stdlib.h>

/* Every block starts with a header of 16 bytes (the C library's alignment) whose first byte names its
 * class: 0 for a block from the C library that the pool does not keep. Class k holds blocks of 64 << k
 * bytes, header included, except the largest, which holds TARN_POOL_LARGEST bytes behind the header. */
enum { kHeader = 16, kSmallest = 64 };

struct tarn_pool_block {
    struct tarn_pool_block* next;
};

static size_t block_bytes(int k) {
    return k == TARN_POOL_CLASSES - 1 ? (size_t)TARN_POOL_LARGEST + kHeader : (size_t)kSmallest << k;
}

/* The smallest class whose blocks take `total` bytes, header included; -1 for none. */
static int size_class(size_t total) {
    for (int k = 0; k < TARN_POOL_CLASSES; ++k) {
        if (total <= block_bytes(k)) return k;
    }
    return -1;
}

void* tarn_pool_alloc(struct tarn_block_pool* pool, size_t size) {
    const size_t total = size + kHeader;
    if (total < size) return NULL;
    const int k = size_class(total);
    unsigned char* block;
    if (k >= 0 && pool->free_lists[k] != NULL) {
        block = (unsigned char*)pool->free_lists[k];
        pool->free_lists[k] = pool->free_lists[k]->next;
        --pool->free_counts[k];
    } else {
        block = (unsigned char*)malloc(k >= 0 ? block_bytes(k) : total);
        if (block == NULL) return NULL;
        ++pool->fresh;
    }
    block[0] = (unsigned char)(k + 1);
    return block + kHeader;
}

void tarn_pool_free(struct tarn_block_pool* pool, void* p) {
    if (p == NULL) return;
    unsigned char* block = (unsigned char*)p - kHeader;
    const int k = block[0] - 1;
    if (k >= 0 && (pool->free_counts[k] + 1) * block_bytes(k) <= pool->keep_bytes) {
        struct tarn_pool_block* f = (struct tarn_pool_block*)(void*)block;
        f->next = pool->free_lists[k];
        pool->free_lists[k] = f;
        ++pool->free_counts[k];
        return;
    }
    free(block);
}

size_t tarn_pool_kept_bytes(const struct tarn_block_pool* pool) {
    size_t bytes = 0;
    for (int k = 0; k < TARN_POOL_CLASSES; ++k) bytes += pool->free_counts[k] * block_bytes(k);
    return bytes;
}

void tarn_pool_drain(struct tarn_block_pool* pool) {
    for (int k = 0; k < TARN_POOL_CLASSES; ++k) {
        while (pool->free_lists[k] != NULL) {
            struct tarn_pool_block* f = pool->free_lists[k];
            pool->free_lists[k] = f->next;
            free(f);
        }
        pool->free_counts[k] = 0;
    }
}
