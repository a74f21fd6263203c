/* lwIP's build options for the TUN inbound's packet stack.
 *
 * lwIP runs without an operating-system layer: lwip_init() once per process, every call under the
 * stack's own lock, the timers driven by the stack's 250 ms task. Only TCP goes through lwIP (UDP is
 * parsed and built by the stack itself), on one network interface without a link layer whose MTU is
 * 1500. The local kernel is the only peer, over a link with no loss of its own and a round trip of
 * microseconds, so the window and the send buffer are sized for throughput on such a link, and memory
 * comes from the C library (an idle connection holds its control block only). */
#ifndef TARN_LWIPOPTS_H
#define TARN_LWIPOPTS_H

/* No threads, semaphores or mailboxes of lwIP's own: the raw API under one lock. */
#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_TIMERS 1

/* Memory: the heap and every pool come from lwip/port.c's allocator over the C library, so no pool has a
 * fixed count, a connection holds memory only for what it holds, and freed blocks, from control blocks
 * to the device's large segments, are reused (block_pool.h). */
#include <stddef.h>
void* tarn_lwip_malloc(size_t size);
void tarn_lwip_free(void* p);
void* tarn_lwip_calloc(size_t count, size_t size);
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define mem_clib_malloc tarn_lwip_malloc
#define mem_clib_free tarn_lwip_free
#define mem_clib_calloc tarn_lwip_calloc
#define MEM_ALIGNMENT 8

/* Protocols. The interface carries bare IP packets: no ARP, no Ethernet. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_TCP 1
#define LWIP_UDP 0
#define LWIP_RAW 0
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_IGMP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_QUEUEING 0
#define IP_FORWARD 0
#define LWIP_IPV6_FORWARD 0
/* Fragments never reach lwIP (the stack drops them) and TCP never sends any. */
#define IP_REASSEMBLY 0
#define IP_FRAG 0
#define LWIP_IPV6_REASS 0
#define LWIP_IPV6_FRAG 0

/* TCP. */
#define TCP_MSS 1460
/* 1 MiB of window in each direction (scaled by 32 on the wire). The receive window bounds what a
 * connection queues before the relay reads it; the send buffer what the relay may write ahead. */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
/* Only lwIP's socket layer reads the low-water mark; its sanity check wants it below 64 KiB. */
#define TCP_SNDLOWAT (2 * TCP_MSS + 1)
/* The listener's backlog counts handshakes not yet accepted. */
#define TCP_LISTEN_BACKLOG 1
#define LWIP_TCP_KEEPALIVE 0
/* Every segment leaves in one buffer, so the stack copies it out in one piece. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1
/* Checksums: eight bytes per step (lwip/port.c); a device that completes TCP checksums itself (the
 * virtio header) has lwIP skip computing them, and packets the device vouches for skip the check. */
unsigned short tarn_lwip_chksum(const void* data, int len);
#define LWIP_CHKSUM tarn_lwip_chksum
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
#define LWIP_CHECKSUM_ON_COPY 0

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0

#endif /* TARN_LWIPOPTS_H */
