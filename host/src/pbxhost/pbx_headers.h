/*
 * The PBX headers as the host's own sources read them: inside one C linkage block, so that
 * the calls the host defines are the C symbols a module links against, and with the POSIX
 * names the headers take from modules given back, as the host implements the PBX's locks,
 * threads and time calls on top of them.
 *
 * Not part of the PBX interface: the module never includes this header.
 */
#ifndef PBXHOST_PBX_HEADERS_H
#define PBXHOST_PBX_HEADERS_H

#include <pthread.h>
#include <strings.h>
#include <time.h>

extern "C" {
#include <asterisk.h>
#include <asterisk/app.h>
#include <asterisk/astdb.h>
#include <asterisk/channel.h>
#include <asterisk/cli.h>
#include <asterisk/config.h>
#include <asterisk/lock.h>
#include <asterisk/logger.h>
#include <asterisk/module.h>
#include <asterisk/options.h>
#include <asterisk/pbx.h>
#include <asterisk/sched.h>
#include <asterisk/utils.h>
}

#undef pthread_mutex_t
#undef pthread_cond_t
#undef pthread_mutex_init
#undef pthread_mutex_destroy
#undef pthread_mutex_lock
#undef pthread_mutex_trylock
#undef pthread_mutex_timedlock
#undef pthread_mutex_unlock
#undef pthread_cond_init
#undef pthread_cond_destroy
#undef pthread_cond_signal
#undef pthread_cond_broadcast
#undef pthread_cond_wait
#undef pthread_cond_timedwait
#undef gethostbyname
#undef localtime_r
#undef bzero
#undef bcopy
#undef strlcpy
#undef strlcat

#endif
