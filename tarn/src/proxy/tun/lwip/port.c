/* What lwIP needs from the system when it runs without an operating-system layer: a millisecond clock
 * for its timers, and the end of the process on a failed internal check. */
#include <stdio.h>
#include <stdlib.h>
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
