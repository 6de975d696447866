// Socket options: the receive buffer and the kernel's count of the datagrams a socket dropped
// (the receiver), and the DSCP of outgoing datagrams (the tools).
#pragma once

#include <cstdint>

#include "mm_osal.h"

// Asks for a receive buffer of `bytes`; when the system's cap (net.core.rmem_max) keeps it
// below that, asks again in the privileged form (SO_RCVBUFFORCE, CAP_NET_ADMIN). 0 when the
// size could be read back, into *granted and *reported (either may be null).
MM_API int MM_Socket_SetReceiveBuffer(int fd, int bytes, int* granted, int* reported);
// The receive buffer now. *granted is the size the kernel took, in the terms of a request, so
// the two compare; *reported is what SO_RCVBUF reads: Linux books, and reports, twice the size
// it took, for its own bookkeeping.
MM_API int MM_Socket_GetReceiveBuffer(int fd, int* granted, int* reported);
// Has the kernel attach to each datagram its count of the datagrams dropped on the socket so
// far (SO_RXQ_OVFL: a wrapping 32-bit count; a datagram carries none while it is 0).
MM_API int MM_Socket_EnableDropCount(int fd);
// The kernel's count of the datagrams dropped on the socket so far, read at once (SO_MEMINFO):
// also those after the last datagram taken, which no datagram has carried yet. Non-zero where
// the kernel cannot say (before Linux 4.6).
MM_API int MM_Socket_ReadDropCount(int fd, uint32_t* drops);

// Marks what the socket sends with DSCP `dscp` (0..63): IP_TOS on an IPv4 socket, IPV6_TCLASS
// on an IPv6 one (and IP_TOS too, for the IPv4-mapped destinations it may reach), the DSCP in
// the upper six bits and ECN left at 0. 0 on success; -1 with errno set (EINVAL for a DSCP out
// of range).
MM_API int MM_Socket_SetDscp(int fd, int dscp);
// The DSCP the socket marks with now, in *dscp. 0 on success; -1 with errno set.
MM_API int MM_Socket_GetDscp(int fd, int* dscp);
