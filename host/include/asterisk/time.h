/*
 * Time values of the PBX: struct timeval arithmetic in milliseconds.
 */
#ifndef ASTERISK_TIME_H
#define ASTERISK_TIME_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#include <stdint.h>
#include <sys/time.h>

/* The time now. */
static inline struct timeval ast_tvnow(void)
{
	struct timeval t;
	gettimeofday(&t, NULL);
	return t;
}

/* end - start in milliseconds, rounded towards minus infinity. */
static inline int64_t ast_tvdiff_ms(struct timeval end, struct timeval start)
{
	typeof(end.tv_sec) secs = end.tv_sec - start.tv_sec;
	typeof(end.tv_usec) usecs = end.tv_usec - start.tv_usec;
	return (int64_t)secs * 1000 + ((usecs + 1000000) / 1000) - 1000;
}

#endif
