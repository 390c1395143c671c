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
//
// A full disk is met as the PBX meets it: its store writes into a page cache that reaches the
// file at the next sync, so a write the file refuses is still taken and read back by the
// running host, reaches the file with the next write after the space returns, and is lost
// when the host dies first. Only a write the cache has no room for fails (ast_db_put -1).
#include "pbxhost/embed.h"
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <string>

namespace pbxhost {

namespace {

std::mutex db_mutex;
sqlite3 *db = nullptr;

// The queries of the store, each kept compiled in its slot while the connection is open.
enum Query { Q_PUT, Q_DEL, Q_BEGIN, Q_COMMIT, Q_ROLLBACK, Q_COUNT };
const char *const query_sql[Q_COUNT] = {
	"INSERT OR REPLACE INTO astdb (key, value) VALUES (?1, ?2)",
	"DELETE FROM astdb WHERE key = ?1",
	"BEGIN IMMEDIATE",
	"COMMIT",
	"ROLLBACK",
};
sqlite3_stmt *kept[Q_COUNT] = {};
// The table's rows, "/FAMILY/KEY" to value, while the connection is open: what the host reads
// (the file's rows and the unsynced ones).
std::map<std::string, std::string> rows;
// The writes the file has refused so far, in the PBX's terms the dirty pages of its cache:
// a value, or nullopt for a removal; and the bytes they take.
std::map<std::string, std::optional<std::string>> unsynced;
size_t unsynced_bytes = 0;
// The PBX's store keeps five pages of 4 KiB in its cache: this much of refused writes is held.
constexpr size_t kUnsyncedMax = 5 * 4096;

// Drops the compiled queries and closes the connection. Called with db_mutex held.
void close_db() {
	for (sqlite3_stmt *&stmt : kept) {
		sqlite3_finalize(stmt);
		stmt = nullptr;
	}
	sqlite3_close(db);
	db = nullptr;
	rows.clear();
	unsynced.clear();
	unsynced_bytes = 0;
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


// Runs one kept query to its end: true when it was carried out. Called with db_mutex held.
bool run(Query q, const std::string *key = nullptr, const std::string *value = nullptr) {
	Statement s;
	if (!prepare(s, q))
		return false;
	if (key)
		sqlite3_bind_text(s.stmt, 1, key->c_str(), -1, SQLITE_TRANSIENT);
	if (value)
		sqlite3_bind_text(s.stmt, 2, value->c_str(), -1, SQLITE_TRANSIENT);
	return sqlite3_step(s.stmt) == SQLITE_DONE;
}

// Why the file refused the last write.
std::string last_error;

size_t entry_bytes(const std::string &key, const std::optional<std::string> &value) {
	return key.size() + (value ? value->size() : 0);
}

// Writes every unsynced entry into the file in one transaction; true when the file has them
// all (or none were waiting). Called with db_mutex held.
bool flush_unsynced() {
	if (unsynced.empty())
		return true;
	bool ok = run(Q_BEGIN);
	for (auto it = unsynced.begin(); ok && it != unsynced.end(); ++it)
		ok = it->second ? run(Q_PUT, &it->first, &*it->second) : run(Q_DEL, &it->first);
	if (ok)
		ok = run(Q_COMMIT);
	if (!ok) {
		last_error = sqlite3_errmsg(db);
		if (!sqlite3_get_autocommit(db))
			run(Q_ROLLBACK);
		return false;
	}
	ast_log(LOG_NOTICE, "astdb: %zu entries held in memory are written to the store again\n", unsynced.size());
	unsynced.clear();
	unsynced_bytes = 0;
	return true;
}

// Writes one entry (a value, or nullopt to remove it) as the PBX's store does: into the file
// when it takes it, else into the cache of refused writes while that has room. 0 taken
// (the host reads it from now on), -1 refused, nothing changed. Called with db_mutex held.
int write_entry(const std::string &k, const std::optional<std::string> &value) {
	if (unsynced.empty()) {
		if (value ? run(Q_PUT, &k, &*value) : run(Q_DEL, &k)) {
			if (value)
				rows[k] = *value;
			else
				rows.erase(k);
			return 0;
		}
		last_error = sqlite3_errmsg(db);
	}
	// The file refused this write or holds back earlier ones: through the cache, written
	// together with those.
	auto held = unsynced.find(k);
	size_t bytes = unsynced_bytes - (held != unsynced.end() ? entry_bytes(k, held->second) : 0) + entry_bytes(k, value);
	std::optional<std::optional<std::string>> before;
	if (held != unsynced.end())
		before = held->second;
	unsynced[k] = value;
	size_t bytesBefore = unsynced_bytes;
	unsynced_bytes = bytes;
	bool first = bytesBefore == 0;
	if (!flush_unsynced() && bytes > kUnsyncedMax) {
		// No room left in the cache: the write is refused and the cache stays as it was.
		if (before)
			unsynced[k] = *before;
		else
			unsynced.erase(k);
		unsynced_bytes = bytesBefore;
		ast_log(LOG_WARNING, "astdb: cannot store %s: %s\n", k.c_str(), last_error.c_str());
		return -1;
	}
	if (first && !unsynced.empty())
		ast_log(LOG_WARNING, "astdb: the store's file refuses writes (%s): they are held in memory until it takes them\n",
			last_error.c_str());
	if (value)
		rows[k] = *value;
	else
		rows.erase(k);
	return 0;
}

} // namespace

int db_open(const std::string &file) {
	std::lock_guard<std::mutex> lock(db_mutex);
	close_db();
	return open_file(file) ? 0 : -1;
}

void db_close() {
	std::lock_guard<std::mutex> lock(db_mutex);
	// As the PBX syncs its store at its end: what the file refused so far, once more.
	if (db)
		flush_unsynced();
	close_db();
}

std::vector<std::pair<std::string, std::string>> db_show(const std::string &family) {
	std::vector<std::pair<std::string, std::string>> out;
	std::lock_guard<std::mutex> lock(db_mutex);
	if (!ensure_open())
		return out;
	// The rows are kept in the file's byte order (memcmp, as the table's key order); a family
	// is a prefix of its keys, whatever characters it holds.
	std::string prefix = family.empty() ? std::string() : "/" + family + "/";
	for (auto it = rows.lower_bound(prefix); it != rows.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
		out.emplace_back(it->first, it->second);
	return out;
}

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
	if (!family || !key || !value)
		return -1;
	std::lock_guard<std::mutex> lock(pbxhost::db_mutex);
	if (!pbxhost::ensure_open())
		return -1;
	return pbxhost::write_entry(pbxhost::db_key(family, key), std::string(value));
}

extern "C" int ast_db_del(const char *family, const char *key) {
	if (!family || !key)
		return -1;
	std::lock_guard<std::mutex> lock(pbxhost::db_mutex);
	if (!pbxhost::ensure_open())
		return -1;
	std::string k = pbxhost::db_key(family, key);
	if (pbxhost::rows.find(k) == pbxhost::rows.end())
		return -1;
	return pbxhost::write_entry(k, std::nullopt);
}
