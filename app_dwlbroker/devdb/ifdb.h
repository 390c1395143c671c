// Read access to the gateway's device database "/data/mgnt.db" (SQLite 3).
//
// One connection from module load to unload, used by the thread that prepares the door list.
// The handle is a plain process-wide value: load opens it before any thread that queries is
// started, and unload closes it after those threads have stopped.
#pragma once

#include <cstddef>
#include <cstdint>

struct sqlite3;

typedef int (*ifdb_RowCallback)(void *arg, int columns, char **values, char **names);

// Result of a query that writes tagged records into a caller's buffer.
struct ifdb_Container {
	char *buf;         // caller's output buffer
	uint32_t size;     // its size in bytes
	uint32_t pos;      // write position in buf
	int32_t cnt;       // rows appended
	int32_t s32_Dropped; // rows that did not fit and were left out (with every row after them)
};

// Opens "/data/mgnt.db" (read-write, created when missing) unless a connection is held; keeps
// whatever handle SQLite gives back, also one in an error state. The handle.
sqlite3 *ifdb_DbOpen();
// Closes the held connection, if any; a later ifdb_DbOpen opens the file again.
void ifdb_DbClose();
// Runs sql on the held connection. 1 done, 0 failed ("Error: %s\n" on standard output); 0
// without touching SQLite when no connection is held.
int ifdb_SqlExec(const char *sql, ifdb_RowCallback callback, void *arg);
// Door stations into the tagged record buffer; rows counts the rows in it (also on failure).
// A row that does not fit into size bytes is not written, nor is any row after it.
int ifdb_DoorListGet(char *buffer, size_t size, int *rows);
// Writes tag, text and a zero byte at buf + pos. The position behind that zero byte
// (pos + strlen(text) + 2). The caller makes sure it fits.
uint32_t ifdb_ContainerFieldAdd(uint32_t pos, char *buf, const char *text, char tag);
// UTF-8 to ISO 8859-15; dest and src may be the same buffer, dest has room for srcLen + 1
// bytes. Bytes written before the terminating zero.
int ifdb_Utf8ToLatin9(char *dest, const char *src, size_t srcLen);
// ISO 8859-15 byte of a code point, 256 when it has none.
int ifdb_UnicodeToLatin9(uint32_t codePoint);
