/* What lwIP needs from the system when it runs without an operating-system layer: a millisecond clock
 * for its timers, the end of the process on a failed internal check, and its memory; and the Internet
 * checksum, which lwIP and the stack's own packet code share. */
#include "port.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "block_pool.h"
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

/* lwIP's memory (mem_clib_malloc, mem_clib_free, mem_clib_calloc in lwipopts.h), from a block pool
 * (block_pool.h): every call into lwIP holds the stack's lock, so these never run at the same time.
 * Steady traffic reuses what the last packets freed, small blocks (control blocks, segment records,
 * full-sized segments, acknowledgments) and the large segments of the device alike, up to 1 MiB of each
 * size class, for as long as a stack runs: the last one to stop gives them back (tarn_lwip_release_kept).
 * Builds with AddressSanitizer keep no blocks, so that it sees every use after a free. */
#if defined(__SANITIZE_ADDRESS__)
#define TARN_LWIP_KEEP_BYTES 0
#else
#define TARN_LWIP_KEEP_BYTES (1 << 20)
#endif

static struct tarn_block_pool lwip_blocks = {.keep_bytes = TARN_LWIP_KEEP_BYTES};

void* tarn_lwip_malloc(size_t size) {
    return tarn_pool_alloc(&lwip_blocks, size);
}

void tarn_lwip_free(void* p) {
    tarn_pool_free(&lwip_blocks, p);
}

void* tarn_lwip_calloc(size_t count, size_t size) {
    if (size != 0 && count > (size_t)-1 / size) return NULL;
    void* p = tarn_lwip_malloc(count * size);
    if (p != NULL) memset(p, 0, count * size);
    return p;
}

size_t tarn_lwip_kept_bytes(void) {
    return tarn_pool_kept_bytes(&lwip_blocks);
}

void tarn_lwip_release_kept(void) {
    tarn_pool_drain(&lwip_blocks);
}
