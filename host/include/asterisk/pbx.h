/*
 * The dialplan. An application is registered through module.h; it is called on the
 * channel's own thread with its whole argument text, and its result 0 lets the dialplan go on.
 */
#ifndef ASTERISK_PBX_H
#define ASTERISK_PBX_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#include "asterisk/channel.h"

#if defined(__cplusplus) || defined(c_plusplus)
extern "C" {
#endif

/* Results of a dialplan application besides 0. */
#define AST_PBX_KEEPALIVE 10

#if defined(__cplusplus) || defined(c_plusplus)
}
#endif

#endif
