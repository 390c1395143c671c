/*
 * Compiler helpers of the PBX headers. Must be read through asterisk.h.
 */
#ifndef ASTERISK_COMPILER_H
#define ASTERISK_COMPILER_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#define force_inline inline __attribute__((always_inline))
#define attribute_pure __attribute__((pure))
/* Stricter than pure: the result may depend on argument values alone, so a function reading memory
   through a pointer must not carry it. */
#define attribute_const __attribute__((const))
#define attribute_unused __attribute__((unused))
#define attribute_malloc __attribute__((malloc))
#define attribute_noreturn __attribute__((noreturn))
#define attribute_warn_unused_result __attribute__((warn_unused_result))
/* Positions count from 1: a is the format text, b the first argument checked against it, as 5 and
   6 for ast_log. */
#define __attribute_format(a, b) __attribute__((format(printf, a, b)))

#endif
