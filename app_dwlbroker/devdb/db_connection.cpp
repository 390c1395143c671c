// The process-wide connection to the device database and the statement runner.
#include "devdb/ifdb.h"

#include "common/root_path.h"

#include <sqlite3.h>

#include <cstdio>
#include <memory>

namespace {

struct ConnectionCloser {
	void operator()(sqlite3 *db) const { sqlite3_close(db); }
};

// Opened at module load, closed at unload; see the header for the threads that use it.
std::unique_ptr<sqlite3, ConnectionCloser> g_Connection;

// The database is maintained by other processes of the gateway; a short wait lets a query
// pass a writer's lock instead of failing at once.
constexpr int kBusyTimeoutMs = 500;

struct MessageFree {
	void operator()(char *text) const { sqlite3_free(text); }
};

} // namespace

sqlite3 *ifdb_DbOpen() {
	if (!g_Connection) {
		sqlite3 *db = nullptr;
		std::string path = dwl::rootPath("/data/mgnt.db");
		// A missing file is created empty; on an error SQLite still hands back a handle, in an
		// error state, on which every statement fails. It is kept all the same.
		sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
		g_Connection.reset(db);
		if (db)
			sqlite3_busy_timeout(db, kBusyTimeoutMs);
	}
	return g_Connection.get();
}

void ifdb_DbClose() {
	g_Connection.reset();
}

int ifdb_SqlExec(const char *sql, ifdb_RowCallback callback, void *arg) {
	if (!g_Connection || !sql)
		return 0;
	char *raw = nullptr;
	int rc = sqlite3_exec(g_Connection.get(), sql, callback, arg, &raw);
	std::unique_ptr<char, MessageFree> message(raw);
	if (rc != SQLITE_OK) {
		if (message) {
			std::printf("Error: %s\n", message.get());
			std::fflush(stdout);
		}
		return 0;
	}
	return 1;
}
