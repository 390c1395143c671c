/*
 * The host's persistent key-value store (family, key, value), kept in an SQLite file.
 * Calls may come from any thread; each call is atomic on its own.
 */
#ifndef ASTERISK_ASTDB_H
#define ASTERISK_ASTDB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the value into out (at most outlen - 1 characters and a zero). 0 found, -1 not. */
int ast_db_get(const char *family, const char *key, char *out, int outlen);
/* Stores the value, replacing an earlier one. 0 done, -1 refused. */
int ast_db_put(const char *family, const char *key, const char *value);
/* Removes the entry. 0 removed, -1 not there. */
int ast_db_del(const char *family, const char *key);

#ifdef __cplusplus
}
#endif

#endif
