/* Helpers for dialplan applications. */
#ifndef ASTERISK_APP_H
#define ASTERISK_APP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Splits buf in place at delim into at most arraylen arguments stored in array; with
 * remove_chars, double quotes are removed and a backslash keeps the next character.
 * Delimiters inside quotes do not split. The last argument takes the rest of the text.
 * Returns the number of arguments. */
unsigned int __ast_app_separate_args(char *buf, char delim, int remove_chars, char **array, int arraylen);

#define ast_app_separate_args(a, b, c, d) __ast_app_separate_args(a, b, 1, c, d)

#ifdef __cplusplus
}
#endif

#endif
