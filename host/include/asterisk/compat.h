/*
 * Portability layer: what the PBX supplies where the C library lacks it. Must be read
 * through asterisk.h.
 */
#ifndef ASTERISK_COMPAT_H
#define ASTERISK_COMPAT_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

/* The PBX copies bounded text with ast_copy_string; the BSD calls are not to be used. */
#define strlcpy use_ast_copy_string_instead_of_strlcpy
#define strlcat use_ast_str_append_instead_of_strlcat

#endif
