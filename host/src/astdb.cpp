// The host's persistent key-value store: one SQLite file, ROOT/var/lib/asterisk/astdb.sqlite3,
// with one table of "/FAMILY/KEY" keys and their values. One connection, guarded by a mutex,
// serves every thread; every statement binds its texts as parameters.
//
// Each query is compiled once per connection and kept. Reads are served from a copy of the
// table in memory, loaded when the store is opened and kept in step by every write of this
// host (the module's, the console's): as in the PBX, whose store is a database file of its
// own process read through its own page cache, a read makes no system call, and other
// components may read the store on every request. Like the PBX's, the store belongs to the
// host that runs in the root: other programs reach it through the console.
#include "pbxhost/embed.h"
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <cstring>
#include <map>
#include <mutex>
#include <sqlite3.h>
#include <string>

namespace pbxhost {

namespace {

std::mutex db_mutex;
sqlite3 *db = nullptr;

// The queries of the store, each kept compiled in its slot while the connection is open.
enum Query { Q_PUT, Q_DEL, Q_SHOW_ALL, Q_SHOW_FAMILY, Q_COUNT };
const char *const query_sql[Q_COUNT] = {
	"INSERT OR REPLACE INTO astdb (key, value) VALUES (?1, ?2)",
	"DELETE FROM astdb WHERE key = ?1",
	"SELECT key, value FROM astdb ORDER BY key",
	// A prefix compare, not LIKE: a family may hold '%' or '_'.
	"SELECT key, value FROM astdb WHERE substr(key, 1, ?1) = ?2 ORDER BY key",
};
sqlite3_stmt *kept[Q_COUNT] = {};
// The table's rows, "/FAMILY/KEY" to value, while the connection is open.
std::map<std::string, std::string> rows;

// Drops the compiled queries and closes the connection. Called with db_mutex held.
void close_db() {
	for (sqlite3_stmt *&stmt : kept) {
		sqlite3_finalize(stmt);
		stmt = nullptr;
	}
	sqlite3_close(db);
	db = nullptr;
	rows.clear();
}

// A kept query in use: reset, with its parameters cleared, when it goes out of scope, so that
// it holds no read lock and no bound text between two calls.
struct Statement {
	sqlite3_stmt *stmt = nullptr;
	~Statement() {
		if (stmt) {
			sqlite3_reset(stmt);
			sqlite3_clear_bindings(stmt);
		}
	}
};

bool prepare(Statement &s, Query q) {
	if (!kept[q] && sqlite3_prepare_v3(db, query_sql[q], -1, SQLITE_PREPARE_PERSISTENT, &kept[q], nullptr) != SQLITE_OK) {
		ast_log(LOG_ERROR, "astdb: cannot prepare statement: %s\n", sqlite3_errmsg(db));
		kept[q] = nullptr;
		return false;
	}
	s.stmt = kept[q];
	return true;
}

// Opens the store of the root in force when no one has opened it yet (a unit test that
// calls the store without starting the host first). Called with db_mutex held.
bool open_file(const std::string &file) {
	sqlite3 *handle = nullptr;
	if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
		ast_log(LOG_ERROR, "astdb: cannot open %s: %s\n", file.c_str(), handle ? sqlite3_errmsg(handle) : "out of memory");
		sqlite3_close(handle);
		return false;
	}
	sqlite3_busy_timeout(handle, 5000);
	char *err = nullptr;
	if (sqlite3_exec(handle, "CREATE TABLE IF NOT EXISTS astdb (key TEXT PRIMARY KEY, value TEXT NOT NULL)", nullptr, nullptr, &err) != SQLITE_OK) {
		ast_log(LOG_ERROR, "astdb: cannot create table in %s: %s\n", file.c_str(), err ? err : "?");
		sqlite3_free(err);
		sqlite3_close(handle);
		return false;
	}
	// Every row into memory: the reads are served from there.
	sqlite3_stmt *all = nullptr;
	if (sqlite3_prepare_v2(handle, "SELECT key, value FROM astdb", -1, &all, nullptr) != SQLITE_OK) {
		ast_log(LOG_ERROR, "astdb: cannot read %s: %s\n", file.c_str(), sqlite3_errmsg(handle));
		sqlite3_close(handle);
		return false;
	}
	rows.clear();
	int rc;
	while ((rc = sqlite3_step(all)) == SQLITE_ROW) {
		const unsigned char *k = sqlite3_column_text(all, 0);
		const unsigned char *v = sqlite3_column_text(all, 1);
		rows[k ? reinterpret_cast<const char *>(k) : ""] = v ? reinterpret_cast<const char *>(v) : "";
	}
	sqlite3_finalize(all);
	if (rc != SQLITE_DONE) {
		ast_log(LOG_ERROR, "astdb: cannot read %s: %s\n", file.c_str(), sqlite3_errmsg(handle));
		rows.clear();
		sqlite3_close(handle);
		return false;
	}
	db = handle;
	// Every query compiled now, while the host starts: none is compiled later among the
	// allocations of a running host.
	for (int q = 0; q < Q_COUNT; ++q) {
		if (sqlite3_prepare_v3(db, query_sql[q], -1, SQLITE_PREPARE_PERSISTENT, &kept[q], nullptr) != SQLITE_OK) {
			ast_log(LOG_ERROR, "astdb: cannot prepare statement: %s\n", sqlite3_errmsg(db));
			close_db();
			return false;
		}
	}
	return true;
}

bool ensure_open() {
	if (db)
		return true;
	std::string dir = rooted("/var/lib/asterisk");
	mkdirs(dir);
	return open_file(dir + "/astdb.sqlite3");
}

std::string db_key(const char *family, const char *key) {
	return std::string("/") + (family ? family : "") + "/" + (key ? key : "");
}

} // namespace

int db_open(const std::string &file) {
	std::lock_guard<std::mutex> lock(db_mutex);
	close_db();
	return open_file(file) ? 0 : -1;
}

void db_close() {
	std::lock_guard<std::mutex> lock(db_mutex);
	close_db();
}

std::vector<std::pair<std::string, std::string>> db_show(const std::string &family) {
	std::vector<std::pair<std::string, std::string>> out;
	std::lock_guard<std::mutex> lock(db_mutex);
	if (!ensure_open())
		return out;
	Statement s;
	if (family.empty()) {
		if (!prepare(s, Q_SHOW_ALL))
			return out;
	} else {
		if (!prepare(s, Q_SHOW_FAMILY))
			return out;
		std::string prefix = "/" + family + "/";
		sqlite3_bind_int(s.stmt, 1, static_cast<int>(prefix.size()));
		sqlite3_bind_text(s.stmt, 2, prefix.c_str(), -1, SQLITE_TRANSIENT);
	}
	while (sqlite3_step(s.stmt) == SQLITE_ROW) {
		const unsigned char *k = sqlite3_column_text(s.stmt, 0);
		const unsigned char *v = sqlite3_column_text(s.stmt, 1);
		out.emplace_back(k ? reinterpret_cast<const char *>(k) : "", v ? reinterpret_cast<const char *>(v) : "");
	}
	return out;
}

} // namespace pbxhost

namespace pbxhost {
namespace {

// Runs fn(statement, key) on the query q with the entry's key "/FAMILY/KEY" bound as ?1, under the
// store's lock; -1 when there is no entry name or the store cannot be used.
template <typename Fn> int with_entry(const char *family, const char *key, Query q, Fn fn) {
	if (!family || !key)
		return -1;
	std::lock_guard<std::mutex> lock(db_mutex);
	if (!ensure_open())
		return -1;
	Statement s;
	if (!prepare(s, q))
		return -1;
	std::string k = db_key(family, key);
	sqlite3_bind_text(s.stmt, 1, k.c_str(), -1, SQLITE_TRANSIENT);
	return fn(s, k);
}

} // namespace
} // namespace pbxhost

extern "C" int ast_db_get(const char *family, const char *key, char *out, int outlen) {
	// As in the PBX, the whole buffer is cleared first.
	if (out && outlen > 0)
		memset(out, 0, static_cast<size_t>(outlen));
	if (!family || !key)
		return -1;
	std::lock_guard<std::mutex> lock(pbxhost::db_mutex);
	if (!pbxhost::ensure_open())
		return -1;
	auto it = pbxhost::rows.find(pbxhost::db_key(family, key));
	if (it == pbxhost::rows.end())
		return -1;
	if (out && outlen > 0) {
		size_t n = strnlen(it->second.c_str(), it->second.size());
		if (n > static_cast<size_t>(outlen - 1))
			n = static_cast<size_t>(outlen - 1);
		memcpy(out, it->second.data(), n);
		out[n] = '\0';
	}
	return 0;
}

extern "C" int ast_db_put(const char *family, const char *key, const char *value) {
	if (!value)
		return -1;
	return pbxhost::with_entry(family, key, pbxhost::Q_PUT,
		[&](pbxhost::Statement &s, const std::string &k) {
			sqlite3_bind_text(s.stmt, 2, value, -1, SQLITE_TRANSIENT);
			if (sqlite3_step(s.stmt) != SQLITE_DONE) {
				ast_log(LOG_WARNING, "astdb: cannot store %s: %s\n", k.c_str(), sqlite3_errmsg(pbxhost::db));
				return -1;
			}
			pbxhost::rows[k] = value;
			return 0;
		});
}

extern "C" int ast_db_del(const char *family, const char *key) {
	return pbxhost::with_entry(family, key, pbxhost::Q_DEL, [](pbxhost::Statement &s, const std::string &k) {
		if (sqlite3_step(s.stmt) != SQLITE_DONE)
			return -1;
		pbxhost::rows.erase(k);
		return sqlite3_changes(pbxhost::db) > 0 ? 0 : -1;
	});
}
