/* What the packet stack asks of lwIP's memory (lwip/port.c). */
#ifndef TARN_LWIP_PORT_H
#define TARN_LWIP_PORT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bytes of the freed blocks that lwIP's memory keeps for reuse. */
size_t tarn_lwip_kept_bytes(void);
/* Gives every kept block back to the C library (the blocks lwIP still uses stay where they are). Called
 * under the stack's lock when the last stack stops: a process that no longer carries packets keeps none
 * of what its traffic left. */
void tarn_lwip_release_kept(void);

#ifdef __cplusplus
}
#endif

#endif /* TARN_LWIP_PORT_H */
