// The dialplan application "dwellobroker" driven through the host's dialplan exec: argument
// splitting, the function table, the state gate, one task of a kind at a time, the call type
// from a real door list build, the end of a call, many channels at once.
#include "commands_fixture.h"

#include "content/door_list.h"
#include "content/request_body.h"
#include "devdb/ifdb.h"
#include "tasks/task_prepare.h"

#include "support/device_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using commandstest::CommandsTest;

// Calls the dialplan application as a channel would and looks for the effect in the queue, the
// log, the stored state and the database, because the result is 0 even when a call is turned away.
// An argument string holds a function name, then a token or key, then a third argument. Functions
// that queue a token's task need the logged-in state and no waiting task of the same kind, so the
// tests set the state first and start from an empty queue. Once the commands are unregistered,
// nothing more may reach the queue.
class DialplanApp : public CommandsTest {};

// An empty doorTokens means that the call queues nothing, though it still returns 0.
struct SplitCase {
	const char *name;
	std::string args;
	std::vector<std::string> doorTokens; // the door-open tasks queued afterwards
	const char *logLine;                 // a line that must have been logged, or null
};

// The third argument must be there and not empty, and it takes any further commas. Quotes protect
// a comma inside the token. One leading blank is dropped, so "  TOK3" becomes " TOK3", while a
// lone blank passes as an argument and then leaves no token, which is logged. A function matches
// when the given name begins with its name: "opendoorplease" runs opendoor, "open" does not.
TEST_F(DialplanApp, ArgumentsAreSplitAndTheFunctionFound) {
	// 79 characters is the longest token accepted; one of 80 is refused and not cut, since a
	// shortened token would be a different one.
	const std::string t79(79, 'a');
	const std::string t80(80, 'b');
	const SplitCase cases[] = {
		{"token and a third argument", "opendoor,TOK1,x", {"TOK1"}, nullptr},
		{"third argument with commas", "opendoor,TOK1,x,y,z", {"TOK1"}, nullptr},
		{"no third argument", "opendoor,TOK1", {}, nullptr},
		{"empty third argument", "opendoor,TOK1,", {}, nullptr},
		{"empty token", "opendoor,,x", {}, nullptr},
		{"nothing at all", "", {}, nullptr},
		{"quoted token keeps its comma", "opendoor,\"TO,K\",x", {"TO,K"}, nullptr},
		{"quoted empty token", "opendoor,\"\",x", {}, nullptr},
		{"one leading blank is dropped", "opendoor, TOK2,x", {"TOK2"}, nullptr},
		{"only one of two blanks is dropped", "opendoor,  TOK3,x", {" TOK3"}, nullptr},
		{"a blank alone leaves no token", "opendoor, ,x", {}, "Error to get token"},
		{"a name that begins with opendoor", "opendoorplease,TOK4,x", {"TOK4"}, nullptr},
		{"a name that is only the start of opendoor", "open,TOK5,x", {}, nullptr},
		{"names compare with case", "OpenDoor,TOK6,x", {}, nullptr},
		{"a token of 79 characters", "opendoor," + t79 + ",x", {t79}, nullptr},
		{"a token of 80 characters", "opendoor," + t80 + ",x",
			{}, "token of 80 characters for confirmOpenDoor is longer than 79 characters"},
	};
	for (const SplitCase &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh queue for each case: a door-open task left from the case before would make the
		// next call skip its own.
		_dwlBrokerTaskQueueDestroy();
		_dwlBrokerTaskQueueCreate();
		state(E_CL_CLOUD_STATE_LOGIN);
		pbxhost::log_clear();
		EXPECT_EQ(exec(c.args), 0);
		EXPECT_EQ(queued(E_TASK_DOOR_OPEN), c.doorTokens);
		// The total count also shows a task of another type, which queued() would not return.
		EXPECT_EQ(_dwlBrokerTaskNumGet(), static_cast<int32_t>(c.doorTokens.size()));
		if (c.logLine) {
			EXPECT_TRUE(logged(c.logLine));
		}
	}
}

// The handler is the name found in the log when the state forbids the call, and skip is the start
// of the message when a task of the type already waits. Both are matched letter for letter.
struct TokenFunction {
	const char *name;
	uint32_t type;
	const char *handler;
	const char *skip;
};

const TokenFunction kTokenFunctions[] = {
	{"opendoor", E_TASK_DOOR_OPEN, "_dwlBrokerDoorRelease", "Skipping door open"},
	{"switchlight", E_TASK_LIGHT_SWITCH, "_dwlBrokerLightOn", "Skipping light switch"},
	{"setimageposition", E_TASK_IMAGE_POS_CONFIRM, "_dwlBrokerImagePosition", "Skipping image postion set"},
};

TEST_F(DialplanApp, OneTaskOfAKindWaitsAtATime) {
	state(E_CL_CLOUD_STATE_LOGIN);
	for (const TokenFunction &f : kTokenFunctions) {
		SCOPED_TRACE(f.name);
		EXPECT_EQ(exec(std::string(f.name) + ",first,x"), 0);
		EXPECT_FALSE(logged(f.skip));
		EXPECT_EQ(exec(std::string(f.name) + ",second,x"), 0);
		EXPECT_TRUE(logged(f.skip));
		// The waiting task keeps its own token; the second call neither replaces it nor adds to
		// it.
		EXPECT_EQ(queued(f.type), std::vector<std::string>{"first"});
	}
	// One task for each of the three functions: a waiting task blocks only its own kind.
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 3);
}

TEST_F(DialplanApp, TokenFunctionsNeedTheLoggedInState) {
	state(E_CL_CLOUD_STATE_PEND_LOGIN);
	for (const TokenFunction &f : kTokenFunctions) {
		SCOPED_TRACE(f.name);
		EXPECT_EQ(exec(std::string(f.name) + ",tok,x"), 0);
		EXPECT_TRUE(logged(std::string(f.handler) + " - interface busy E_CL_CLOUD_STATE_PEND_LOGIN"));
	}
	// 42 is no known state: the call is refused just the same and the log says "unknown". The log
	// needs no clearing between the steps, as each expected line differs in handler or state.
	state(42);
	EXPECT_EQ(exec("opendoor,tok,x"), 0);
	EXPECT_TRUE(logged("_dwlBrokerDoorRelease - interface busy unknown"));
	state(E_CL_CLOUD_STATE_SERVICE_UNREACHABLE);
	EXPECT_EQ(exec("getnonce,x,x"), 0);
	EXPECT_TRUE(logged("_dwlBrokerImageNonceGet - interface busy E_CL_CLOUD_STATE_SERVICE_UNREACHABLE"));
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
}

TEST_F(DialplanApp, ReloginForcesALoginUnlessOneIsQueued) {
	state(E_CL_CLOUD_STATE_LOGIN);
	EXPECT_EQ(exec("relogin,x,x"), 0);
	EXPECT_EQ(storedState(), "4");
	EXPECT_EQ(queued(E_TASK_LOGIN).size(), 1u);

	// The first relogin moved the state to 4, so it is set back to 5. That it then stays 5 shows
	// that the second call left the state alone too, not only the queue.
	state(E_CL_CLOUD_STATE_LOGIN);
	EXPECT_EQ(exec("relogin,x,x"), 0);
	EXPECT_EQ(storedState(), "5") << "a queued login is left as it is";
	EXPECT_EQ(queued(E_TASK_LOGIN).size(), 1u);
}

TEST_F(DialplanApp, GetnonceInvalidatesTheNonceAndAsksForANewOne) {
	state(E_CL_CLOUD_STATE_LOGIN);
	ASSERT_TRUE(_imageNonceSet("1234567890123456789"));
	EXPECT_EQ(exec("getnonce,x,x"), 0);
	// The old nonce is void as soon as the call returns, while the task that asks for a new one is
	// still in the queue.
	EXPECT_TRUE(_imageNonceIsNone());
	EXPECT_EQ(queued(E_TASK_NONCE_GET).size(), 1u);
}

TEST_F(DialplanApp, EndcallLeavesNoValidNonce) {
	for (const char *before : {"1234567890123456789", "", "12"}) {
		SCOPED_TRACE(before);
		// The result is not checked, because the outcome must be the same whatever becomes of ""
		// and "12": after endcall the nonce is all zeros.
		_imageNonceSet(before);
		EXPECT_EQ(exec("endcall,x,x"), 0);
		char nonce[kImageNonceSize];
		_imageNonceCopy(nonce);
		EXPECT_STREQ(nonce, "0000000000000000000");
	}
	// One line for each of the three calls; endcall itself queues nothing.
	EXPECT_EQ(logCount("<==2 disable video"), 3);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
}

// The door digit lists as a real door list build leaves them: "**305" with video and
// "**306", "**307" without.
TEST_F(DialplanApp, CheckcalltypeReadsTheDoorListsOfTheDoorListBuild) {
	dwltest::DeviceDb db(root);
	db.sql(dwltest::kDeviceSchema);
	db.door(1, "**305", "Haustür", 1);
	db.door(2, "**306", "Garage", 0);
	db.door(3, "**307", "Keller", 0);
	ifdb_DbOpen();
	state(E_CL_CLOUD_STATE_LOGIN);
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_DOOR_LIST_PUSH, nullptr, 0), 1);
	char video[15];
	char audio[15];
	_dwlBrokerDoorDigitsGet(video, audio);
	ASSERT_STREQ(video, "5");
	ASSERT_STREQ(audio, "67");

	// The key is looked up as a whole in each digit list: "67" is found in the audio list "67" and
	// gives 3, "5" is found in the video list and gives 2, and "56" is in neither, which gives 0.
	// The blank in " 6" is dropped before the search.
	const struct {
		const char *key;
		const char *calltype;
	} cases[] = {{"6", "3"}, {"7", "3"}, {"67", "3"}, {"5", "2"}, {"4", "0"}, {"56", "0"}, {" 6", "3"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		// Overwritten before each call, or a call that writes nothing could pass on the value of
		// the case before, as "7" would after "6".
		ast_db_put("dwellodev", "calltype", "unset");
		EXPECT_EQ(exec(std::string("checkcalltype,") + c.key + ",x"), 0);
		EXPECT_EQ(dbGet("dwellodev", "calltype"), c.calltype);
	}
	// Without a door list every door is of no type.
	_dwlBrokerDoorDigitsClear();
	// The same key gave 3 while the lists were filled.
	EXPECT_EQ(exec("checkcalltype,6,x"), 0);
	EXPECT_EQ(dbGet("dwellodev", "calltype"), "0");
}

TEST_F(DialplanApp, UnknownFunctionsDoNothing) {
	state(E_CL_CLOUD_STATE_LOGIN);
	pbxhost::log_clear();
	// "end" is only the start of endcall and "RELOGIN" has the wrong case, so neither matches. The
	// last entry is a known name, but without a token it does nothing and logs nothing either.
	for (const char *args : {"frobnicate,x,x", "RELOGIN,x,x", "end,x,x", ",x,x", "\"\",x,x", "opendoor"})
		EXPECT_EQ(exec(args), 0) << args;
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
	EXPECT_EQ(storedState(), "5");
	EXPECT_TRUE(pbxhost::log_lines().empty());
}

// Channels calling opendoor at the same moment: each returns 0, the queue holds at least one
// and at most one per channel (the look for a waiting task and the push are two steps).
TEST_F(DialplanApp, ManyChannelsOpenTheDoorAtOnce) {
	state(E_CL_CLOUD_STATE_LOGIN);
	constexpr int kChannels = 16;
	std::atomic<int> nonZero{0};
	std::vector<std::thread> channels;
	for (int i = 0; i < kChannels; i++)
		channels.emplace_back([&nonZero, i] {
			// The threads only count failures in an atomic, and the checks run after all of them
			// are joined.
			if (exec("opendoor,token" + std::to_string(i) + ",x") != 0)
				nonZero++;
		});
	for (std::thread &t : channels)
		t.join();
	EXPECT_EQ(nonZero.load(), 0);
	size_t doors = queued(E_TASK_DOOR_OPEN).size();
	// How many of the 16 calls find no waiting task depends on timing, so only the bounds are
	// fixed.
	EXPECT_GE(doors, 1u);
	EXPECT_LE(doors, static_cast<size_t>(kChannels));
	EXPECT_EQ(_dwlBrokerTaskNumGet(), static_cast<int32_t>(doors));
}

TEST_F(DialplanApp, NoCallRunsOnceTheCommandsAreRemoved) {
	state(E_CL_CLOUD_STATE_LOGIN);
	_dwlBrokerCommandsUnregister();
	EXPECT_EQ(exec("opendoor,tok,x"), -1) << "the application is gone";
	// Called directly, past the host, like a call that was already on its way when the application
	// was removed. The state is logged in, so only the removal can stop it.
	EXPECT_EQ(_dwlBrokerAppExec(nullptr, "opendoor,tok,x"), 0);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0) << "a call that comes late is turned away";
	// Registering again opens the way for calls, and the same arguments now queue a task.
	ASSERT_EQ(_dwlBrokerCommandsRegister(), 0);
	EXPECT_EQ(exec("opendoor,tok,x"), 0);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 1);
}

} // namespace

namespace {

TEST_F(DialplanApp, PicturesAreDeletedAndListedThroughTheImageHandlers) {
	state(E_CL_CLOUD_STATE_PEND_LOGIN);
	EXPECT_EQ(exec("deleteimage,tok,x"), 0);
	EXPECT_TRUE(logged("_dwlBrokerImageDelete - interface busy E_CL_CLOUD_STATE_PEND_LOGIN"));
	state(E_CL_CLOUD_STATE_LOGIN);
	// The blank before the token is dropped here as it is for opendoor.
	EXPECT_EQ(exec("deleteimage, tok,x"), 0);
	EXPECT_EQ(queued(E_TASK_IMAGE_DELETE), std::vector<std::string>{"tok"});
	// A picture is put into the storage directory first, so that there is something to list when
	// the push is requested.
	root.write("/data/pic_storage/1428412345-Front.jpg", "jpeg");
	EXPECT_EQ(exec("updateimagelist,x,x"), 0);
	EXPECT_EQ(queued(E_TASK_IMAGE_LIST_PUSH).size(), 1u);
}

} // namespace
