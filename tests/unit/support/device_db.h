// The gateway's device database ROOT/data/mgnt.db as a test fills it: a real SQLite file,
// written through a connection of its own (as the gateway's management writes it), beside the
// module's own connection, which is closed when the test ends.
#pragma once

#include "support/temp_root.h"

#include "devdb/ifdb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace dwltest {

// The device table as the gateway's management creates it.
inline constexpr char kDeviceSchema[] =
	"CREATE TABLE tbl_dwellodev2 (ID INTEGER PRIMARY KEY, ext TEXT, kind INTEGER, name TEXT, "
	"video INTEGER, audio INTEGER, scope INTEGER, app INTEGER, aaid INTEGER);";

class DeviceDb {
public:
	explicit DeviceDb(const TempRoot &root) : file_(root.at("/data/mgnt.db")) {}
	DeviceDb(const DeviceDb &) = delete;
	DeviceDb &operator=(const DeviceDb &) = delete;
	~DeviceDb() { ifdb_DbClose(); }

	// Runs SQL statements on the file.
	void sql(const std::string &statements) const {
		sqlite3 *db = nullptr;
		ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
		char *error = nullptr;
		int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
		std::string message = error ? error : "";
		sqlite3_free(error);
		sqlite3_close(db);
		ASSERT_EQ(rc, SQLITE_OK) << message;
	}
	// One device row; the name's bytes go in as they stand (also when they are no valid UTF-8).
	void door(int id, const std::string &ext, const std::string &name, int video, int app = 1, int kind = 4) const {
		sqlite3 *db = nullptr;
		ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
		sqlite3_stmt *st = nullptr;
		ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO tbl_dwellodev2 VALUES (?,?,?,?,?,1,0,?,0)", -1, &st, nullptr), SQLITE_OK);
		sqlite3_bind_int(st, 1, id);
		sqlite3_bind_text(st, 2, ext.c_str(), -1, SQLITE_TRANSIENT);
		sqlite3_bind_int(st, 3, kind);
		sqlite3_bind_blob(st, 4, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
		sqlite3_bind_int(st, 5, video);
		sqlite3_bind_int(st, 6, app);
		EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
		sqlite3_finalize(st);
		sqlite3_close(db);
	}

private:
	std::string file_;
};

} // namespace dwltest
