/*
 * The host's logger.
 *
 * Every line carries the source file, line and function of the call. Levels are error,
 * warning, notice and debug; debug lines appear only when the host's general debug level or
 * the module's own debug level ("core set debug N [MODULE]") reaches the line's level.
 * ast_log may be called from any thread.
 */
#ifndef ASTERISK_LOGGER_H
#define ASTERISK_LOGGER_H

#ifdef __cplusplus
extern "C" {
#endif

#define _A_ __FILE__, __LINE__, __func__

#define __LOG_DEBUG 0
#define __LOG_NOTICE 2
#define __LOG_WARNING 3
#define __LOG_ERROR 4

#define LOG_DEBUG __LOG_DEBUG, _A_
#define LOG_NOTICE __LOG_NOTICE, _A_
#define LOG_WARNING __LOG_WARNING, _A_
#define LOG_ERROR __LOG_ERROR, _A_
#define AST_LOG_DEBUG LOG_DEBUG
#define AST_LOG_NOTICE LOG_NOTICE
#define AST_LOG_WARNING LOG_WARNING
#define AST_LOG_ERROR LOG_ERROR

/* Writes one log line: "[YYYY-MM-DD HH:MM:SS] LEVEL[TID] FILE:LINE FUNCTION: MESSAGE". */
void ast_log(int level, const char *file, int line, const char *function, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));

/* The debug level in force for a module: the higher of the general level and the module's. */
int ast_debug_get_by_module(const char *module);

#define DEBUG_ATLEAST(level) (ast_debug_get_by_module(AST_MODULE) >= (level))

/* Debug line of the given level (1 to 3) for the module AST_MODULE. */
#define ast_debug(level, ...)                                  \
	do {                                                   \
		if (DEBUG_ATLEAST(level))                      \
			ast_log(AST_LOG_DEBUG, __VA_ARGS__);   \
	} while (0)

#ifdef __cplusplus
}
#endif

#endif
