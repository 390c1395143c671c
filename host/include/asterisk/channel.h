/*
 * A call leg of the PBX, as a dialplan application sees it.
 */
#ifndef ASTERISK_CHANNEL_H
#define ASTERISK_CHANNEL_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#if defined(__cplusplus) || defined(c_plusplus)
extern "C" {
#endif

#include "asterisk/lock.h"
#include "asterisk/utils.h"

#define AST_MAX_CONTEXT 80
#define AST_MAX_EXTENSION 80

struct ast_channel {
	const char *name;                  /* "Technology/peer-serial", for log lines */
	const char *language;
	char context[AST_MAX_CONTEXT];     /* where the dialplan runs */
	char exten[AST_MAX_EXTENSION];
	int priority;
	void *tech_pvt;                    /* the channel driver's own */
};

#if defined(__cplusplus) || defined(c_plusplus)
}
#endif

#endif
