/* The platform glue lwIP's headers expect (arch/cc.h): Linux with glibc, whose headers provide the
 * integer types, errno and the byte-order functions. */
#ifndef TARN_LWIP_ARCH_CC_H
#define TARN_LWIP_ARCH_CC_H

#include <sys/types.h>

#define LWIP_ERRNO_STDINCLUDE 1
/* The system's htons and friends keep their own definitions; on a little-endian machine lwIP's byte-order
 * helpers become single instructions instead of calls. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))
#endif
#define LWIP_TIMEVAL_PRIVATE 0

/* A failed internal check means lwIP's state is no longer sound: say where, and end the process. */
void tarn_lwip_assert(const char* message, int line, const char* file);
#define LWIP_PLATFORM_ASSERT(message) tarn_lwip_assert((message), __LINE__, __FILE__)

#endif /* TARN_LWIP_ARCH_CC_H */
