/*
 * Text helpers of the PBX.
 */
#ifndef ASTERISK_STRINGS_H
#define ASTERISK_STRINGS_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#include <ctype.h>

#include "asterisk/utils.h"

/* True for a null or empty text. */
static force_inline int ast_strlen_zero(const char *s)
{
	return !s || *s == '\0';
}

/* Copies src into dst of size bytes, cut to fit and always terminated (size 0: nothing). */
static force_inline void ast_copy_string(char *dst, const char *src, size_t size)
{
	if (!size)
		return;
	while (*src && size > 1) {
		*dst++ = *src++;
		size--;
	}
	*dst = '\0';
}

/* The text after its leading blanks. */
static force_inline char *ast_skip_blanks(const char *str)
{
	while (*str && ((unsigned char)*str) < 33)
		str++;
	return (char *)str;
}

#endif
