/*
 * The PBX's logger.
 *
 * Every line carries the source file, line and function of the call. Levels are error,
 * warning, notice and debug. ast_log drops debug lines while both the general debug and
 * verbose levels are 0; ast_debug(N, ...) logs when the general debug level is N or more, or
 * when module debugging is on and the level of this module (AST_MODULE) is N or more.
 * ast_debug needs utils.h (ast_test_flag), which this header does not read.
 * ast_log may be called from any thread.
 *
 * The level names replace syslog's: a <syslog.h> read after this header puts syslog's back.
 */
#ifndef ASTERISK_LOGGER_H
#define ASTERISK_LOGGER_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#include "asterisk/options.h"

#if defined(__cplusplus) || defined(c_plusplus)
extern "C" {
#endif

#define _A_ __FILE__, __LINE__, __PRETTY_FUNCTION__

#define __LOG_DEBUG 0
#define __LOG_NOTICE 2
#define __LOG_WARNING 3
#define __LOG_ERROR 4

#ifdef LOG_DEBUG
#undef LOG_DEBUG
#endif
#define LOG_DEBUG __LOG_DEBUG, _A_
#ifdef LOG_NOTICE
#undef LOG_NOTICE
#endif
#define LOG_NOTICE __LOG_NOTICE, _A_
#ifdef LOG_WARNING
#undef LOG_WARNING
#endif
#define LOG_WARNING __LOG_WARNING, _A_
#ifdef LOG_ERROR
#undef LOG_ERROR
#endif
#define LOG_ERROR __LOG_ERROR, _A_

#define AST_LOG_DEBUG LOG_DEBUG
#define AST_LOG_NOTICE LOG_NOTICE
#define AST_LOG_WARNING LOG_WARNING
#define AST_LOG_ERROR LOG_ERROR

/* Writes one log line: "[YYYY-MM-DD HH:MM:SS] LEVEL[TID] FILE:LINE FUNCTION: MESSAGE". */
void ast_log(int level, const char *file, int line, const char *function, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));

/* The debug level set for one module ("core set debug N MODULE"), 0 when none is. */
unsigned int ast_debug_get_by_module(const char *module);

/* A debug line of the given level (1 to 3) of the module AST_MODULE. (The stand-in reads
 * option_debug atomically: its console changes it while module threads log.) */
#define ast_debug(level, ...)                                                                    \
	do {                                                                                     \
		if (__atomic_load_n(&option_debug, __ATOMIC_RELAXED) >= (level) ||                \
		    (ast_test_flag(&ast_options, AST_OPT_FLAG_DEBUG_MODULE) &&                   \
		     ast_debug_get_by_module(AST_MODULE) >= (unsigned int)(level)))              \
			ast_log(AST_LOG_DEBUG, __VA_ARGS__);                                     \
	} while (0)

#if defined(__cplusplus) || defined(c_plusplus)
}
#endif

#endif
