// Socket options the tools set through the platform layer: the DSCP of outgoing datagrams.
#pragma once

#include "mm_osal.h"

// Marks what the socket sends with DSCP `dscp` (0..63): IP_TOS on an IPv4 socket, IPV6_TCLASS
// on an IPv6 one (and IP_TOS too, for the IPv4-mapped destinations it may reach), the DSCP in
// the upper six bits and ECN left at 0. 0 on success; -1 with errno set (EINVAL for a DSCP out
// of range).
MM_API int MM_Socket_SetDscp(int fd, int dscp);
// The DSCP the socket marks with now, in *dscp. 0 on success; -1 with errno set.
MM_API int MM_Socket_GetDscp(int fd, int* dscp);
