/* A call leg of the host. Modules see it only as a handle passed to applications. */
#ifndef ASTERISK_CHANNEL_H
#define ASTERISK_CHANNEL_H

#ifdef __cplusplus
extern "C" {
#endif

struct ast_channel;

/* The channel's name, for log lines. */
const char *ast_channel_name(const struct ast_channel *chan);

#ifdef __cplusplus
}
#endif

#endif
