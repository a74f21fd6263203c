/* What lwIP needs from the system when it runs without an operating-system layer: a millisecond clock
 * for its timers, the end of the process on a failed internal check, and its memory; and the Internet
 * checksum, which lwIP and the stack's own packet code share. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "lwip/arch.h"
#include "lwip/sys.h"

u32_t sys_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u32_t)((u64_t)ts.tv_sec * 1000u + (u64_t)ts.tv_nsec / 1000000u);
}

void tarn_lwip_assert(const char* message, int line, const char* file) {
    fprintf(stderr, "lwIP: assertion \"%s\" failed at line %d in %s\n", message, line, file);
    fflush(stderr);
    abort();
}

/* The ones' complement sum of RFC 1071 over 32-bit words read in the machine's byte order (the sum is
 * the same in either order, up to a swap of its two bytes), eight bytes per step; the result is folded
 * to 16 bits and stays in the machine's order, as lwIP's own checksum functions return it. */
unsigned short tarn_lwip_chksum(const void* data, int len) {
    const unsigned char* p = (const unsigned char*)data;
    u64_t sum = 0;
    size_t n = len > 0 ? (size_t)len : 0;
    for (; n >= 8; n -= 8, p += 8) {
        u32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + 4, 4);
        sum += (u64_t)a + b;
    }
    if (n >= 4) {
        u32_t a;
        memcpy(&a, p, 4);
        sum += a;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        u16_t a;
        memcpy(&a, p, 2);
        sum += a;
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        /* The last byte is the first of a word whose second byte is zero. */
        u16_t a = 0;
        memcpy(&a, p, 1);
        sum += a;
    }
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    return (unsigned short)sum;
}

/* lwIP's memory (mem_clib_malloc, mem_clib_free, mem_clib_calloc in lwipopts.h). Every call into lwIP
 * holds the stack's lock, so these never run at the same time. Blocks of up to 2 KiB (control blocks,
 * segment records, the buffers of full-sized segments and of acknowledgments) are kept in a free list
 * per size for reuse, at most kKeepBytes of each size, so steady traffic takes nothing from the C
 * library; larger blocks come from it directly. Builds with AddressSanitizer keep no blocks, so that
 * it sees every use after a free. */
enum { kClasses = 6, kSmallest = 64, kHeader = 16, kKeepBytes = 1 << 20 };

struct free_block {
    struct free_block* next;
};
static struct free_block* free_lists[kClasses];
static size_t free_counts[kClasses];

#if defined(__SANITIZE_ADDRESS__)
#define TARN_LWIP_KEEP_BLOCKS 0
#else
#define TARN_LWIP_KEEP_BLOCKS 1
#endif

static int size_class(size_t total) {
    size_t size = kSmallest;
    for (int k = 0; k < kClasses; ++k, size <<= 1) {
        if (total <= size) return k;
    }
    return -1;
}

void* tarn_lwip_malloc(size_t size) {
    const size_t total = size + kHeader;
    if (total < size) return NULL;
    const int k = TARN_LWIP_KEEP_BLOCKS ? size_class(total) : -1;
    unsigned char* block;
    if (k >= 0 && free_lists[k] != NULL) {
        block = (unsigned char*)free_lists[k];
        free_lists[k] = free_lists[k]->next;
        --free_counts[k];
    } else {
        block = (unsigned char*)malloc(k >= 0 ? (size_t)kSmallest << k : total);
        if (block == NULL) return NULL;
    }
    block[0] = (unsigned char)(k + 1); /* 0: from the C library, without a size of ours */
    return block + kHeader;
}

void tarn_lwip_free(void* p) {
    if (p == NULL) return;
    unsigned char* block = (unsigned char*)p - kHeader;
    const int k = block[0] - 1;
    if (k >= 0 && free_counts[k] < (size_t)kKeepBytes / ((size_t)kSmallest << k)) {
        struct free_block* f = (struct free_block*)(void*)block;
        f->next = free_lists[k];
        free_lists[k] = f;
        ++free_counts[k];
        return;
    }
    free(block);
}

void* tarn_lwip_calloc(size_t count, size_t size) {
    if (size != 0 && count > (size_t)-1 / size) return NULL;
    void* p = tarn_lwip_malloc(count * size);
    if (p != NULL) memset(p, 0, count * size);
    return p;
}
