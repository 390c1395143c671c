/*
 * Network helpers of the PBX: the socket headers its calls need.
 */
#ifndef ASTERISK_NETWORK_H
#define ASTERISK_NETWORK_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#endif
