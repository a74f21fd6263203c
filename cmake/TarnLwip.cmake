# lwIP, the TUN inbound's TCP/IP stack, compiled here with the project's own options
# (tarn/src/proxy/tun/lwip: lwipopts.h, arch/cc.h and the system glue) from Debian's lwip source
# package, which scripts/install-deps unpacks.
# scripts/install-deps unpacks it in the same place (TARN_LWIP_SOURCE_DIR in the environment for both).
set(lwip_default "/usr/local/src/tarn/lwip")
if(DEFINED ENV{TARN_LWIP_SOURCE_DIR})
  set(lwip_default "$ENV{TARN_LWIP_SOURCE_DIR}")
endif()
set(TARN_LWIP_SOURCE_DIR "${lwip_default}" CACHE PATH "Debian's lwip source package, unpacked")
set(lwip_src ${TARN_LWIP_SOURCE_DIR}/src)
if(NOT EXISTS ${lwip_src}/include/lwip/init.h)
  message(FATAL_ERROR "no lwIP source in ${TARN_LWIP_SOURCE_DIR}: run scripts/install-deps")
endif()
file(STRINGS ${lwip_src}/include/lwip/init.h lwip_version REGEX "#define LWIP_VERSION_(MAJOR|MINOR|REVISION)[ \t]")
string(REGEX REPLACE "[^0-9]*([0-9]+)U?[^0-9]*([0-9]+)U?[^0-9]*([0-9]+)U?.*" "\\1.\\2.\\3" lwip_version "${lwip_version}")
if(NOT lwip_version VERSION_EQUAL 2.1.3)
  message(FATAL_ERROR "lwIP ${lwip_version} in ${TARN_LWIP_SOURCE_DIR}; the build needs 2.1.3 (scripts/install-deps)")
endif()

# The core, IPv4 and IPv6 (lwIP's src/Filelists.cmake, whose other parts are not used); the files of
# the features lwipopts.h turns off compile to nothing.
set(lwip_core init.c def.c dns.c inet_chksum.c ip.c mem.c memp.c netif.c pbuf.c raw.c stats.c sys.c tcp.c tcp_in.c
    tcp_out.c timeouts.c udp.c)
set(lwip_core4 autoip.c dhcp.c etharp.c icmp.c igmp.c ip4_frag.c ip4.c ip4_addr.c)
set(lwip_core6 dhcp6.c ethip6.c icmp6.c inet6.c ip6.c ip6_addr.c ip6_frag.c mld6.c nd6.c)
list(TRANSFORM lwip_core PREPEND ${lwip_src}/core/)
list(TRANSFORM lwip_core4 PREPEND ${lwip_src}/core/ipv4/)
list(TRANSFORM lwip_core6 PREPEND ${lwip_src}/core/ipv6/)

add_library(tarn_lwip STATIC ${lwip_core} ${lwip_core4} ${lwip_core6} ${TARN_SRC_ROOT}/proxy/tun/lwip/port.c
            ${TARN_SRC_ROOT}/proxy/tun/lwip/block_pool.c)
# Users link it PRIVATE: its include directory holds generic names (netif/, compat/) that must not reach
# the rest of the project.
target_include_directories(tarn_lwip SYSTEM PUBLIC ${TARN_SRC_ROOT}/proxy/tun/lwip ${lwip_src}/include)
