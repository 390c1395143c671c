// Read access to the gateway's device database "/data/mgnt.db" (SQLite 3).
//
// One connection from module load to unload, used by the thread that prepares the door list.
#pragma once

#include <cstddef>
#include <cstdint>

struct sqlite3;

typedef int (*ifdb_RowCallback)(void *arg, int columns, char **values, char **names);

sqlite3 *ifdb_DbOpen();
void ifdb_DbClose();
// 1 done, 0 failed ("Error: %s\n" on standard output).
int ifdb_SqlExec(const char *sql, ifdb_RowCallback callback, void *arg);
// Door stations into the tagged record buffer; rows counts the rows in it.
int ifdb_DoorListGet(char *buffer, size_t size, int *rows);
// UTF-8 to ISO 8859-15; dest and src may be the same buffer. Bytes written.
int ifdb_Utf8ToLatin9(char *dest, const char *src, size_t srcLen);
// ISO 8859-15 byte of a code point, 256 when it has none.
int ifdb_UnicodeToLatin9(uint32_t codePoint);
