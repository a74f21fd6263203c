#!/usr/bin/env python3
"""packet_watch.py IFACE PREFIX: prints one line for every IPv4 packet seen on IFACE (either way) whose
source or destination lies in PREFIX (for example 198.18.0.0/15), flushing each line. Prints "watching"
once the capture socket is open. Runs until killed. Needs root (a packet socket); used by end-to-end
tests inside a namespace they made, so only that namespace's traffic is seen."""
import ipaddress
import socket
import sys

ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800


def main():
    iface, prefix = sys.argv[1], ipaddress.ip_network(sys.argv[2])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((iface, 0))
    print("watching", flush=True)
    while True:
        frame, addr = s.recvfrom(65535)
        if addr[1] != ETH_P_IP or len(frame) < 14 + 20:
            continue
        ip = frame[14:]
        src, dst = ipaddress.ip_address(ip[12:16]), ipaddress.ip_address(ip[16:20])
        if src in prefix or dst in prefix:
            print(f"{src} -> {dst} proto {ip[9]}", flush=True)


if __name__ == "__main__":
    main()
