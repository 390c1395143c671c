/*
 * The PBX's persistent key-value store (family, key, value). Calls may come from any
 * thread; each call is atomic on its own.
 */
#ifndef ASTERISK_ASTDB_H
#define ASTERISK_ASTDB_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#if defined(__cplusplus) || defined(c_plusplus)
extern "C" {
#endif

/* Clears out and copies the value into it (at most outlen - 1 characters and a zero).
 * 0 found, -1 not. */
int ast_db_get(const char *family, const char *key, char *out, int outlen);
/* Stores the value, replacing an earlier one. 0 done, -1 refused. */
int ast_db_put(const char *family, const char *key, const char *value);
/* Removes the entry. 0 removed, -1 not there. */
int ast_db_del(const char *family, const char *key);

#if defined(__cplusplus) || defined(c_plusplus)
}
#endif

#endif
