// TANs: draw, store, read back, the proof check and the authorization header.
#include "protocol/protocol_fixture.h"

#include "content/request_body.h"
#include "auth/secret_file.h"
#include "auth/tan.h"

#include "support/small_fs.h"

#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using protocoltest::ProtocolTest;

namespace {

class TanTest : public ProtocolTest {};

TEST_F(TanTest, CreateSaveReadKeepsPendingAndFileApart) {
	const uint8_t *door = _cloudclientTanCreate(E_TAN_DOOR);
	ASSERT_NE(door, nullptr);
	std::string doorTan = raw(door);
	EXPECT_EQ(raw(gst_CloudClient.u8_DoorTan), doorTan);
	EXPECT_FALSE(root.exists("/etc/door.tan")) << "drawing a TAN must not store it";

	_cloudclientTanSave(E_TAN_DOOR);
	EXPECT_EQ(root.read("/etc/door.tan"), doorTan);
	EXPECT_EQ(fileMode("/etc/door.tan"), 0600);

	std::string text = _cloudclientTanRead(E_TAN_DOOR);
	EXPECT_EQ(text.size(), 44u);
	EXPECT_EQ(text.back(), '=');
	EXPECT_EQ(text, base64Of("/etc/door.tan"));

	const uint8_t *light = _cloudclientTanCreate(E_TAN_LIGHT);
	ASSERT_NE(light, nullptr);
	_cloudclientTanSave(E_TAN_LIGHT);
	EXPECT_NE(root.read("/etc/light.tan"), doorTan);
	EXPECT_EQ(root.read("/etc/door.tan"), doorTan) << "the light selector touched the door TAN";
	EXPECT_EQ(root.read("/etc/light.tan"), raw(gst_CloudClient.u8_LightTan));
}

TEST_F(TanTest, ReadOfMissingFileIsEmpty) {
	EXPECT_STREQ(_cloudclientTanRead(E_TAN_LIGHT), "");
}

TEST_F(TanTest, RightProofOnceThenReplayRefused) {
	std::string stored = protocoltest::bytes(0x90);
	root.write("/etc/door.tan", stored, 0600);
	ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
	std::string pending = raw(gst_CloudClient.u8_DoorTan);
	std::string proof = proofFor(stored);

	EXPECT_EQ(_cloudclientTanCheck(proof.c_str(), E_TAN_DOOR), 1);
	EXPECT_TRUE(pbxhost::log_wait("Identical TAN", 1000));
	EXPECT_EQ(root.read("/etc/door.tan"), pending) << "the pending TAN must become the stored one";

	pbxhost::log_clear();
	EXPECT_EQ(_cloudclientTanCheck(proof.c_str(), E_TAN_DOOR), 0) << "a replayed proof was accepted";
	EXPECT_TRUE(pbxhost::log_wait("different TAN", 1000));
}

// Every kind of bad proof is refused, and the pending TAN is stored all the same.
TEST_F(TanTest, BadProofsRefused) {
	std::string stored = protocoltest::bytes(0x33);
	struct Case {
		const char *what;
		std::string proof;
		bool nullProof;
		bool notBase64;
	} cases[] = {
		{"digest of another TAN", proofFor(protocoltest::bytes(0x34)), false, false},
		{"not Base64", "!!!!not*base64!!!!", false, true},
		{"Base64 of 48 bytes", base64Text(protocoltest::bytes(1, 48)), false, true},
		{"digest cut short", proofFor(stored).substr(0, 20), false, false},
		{"empty", "", false, false},
		{"none", "", true, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		root.write("/etc/door.tan", stored, 0600);
		ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
		std::string pending = raw(gst_CloudClient.u8_DoorTan);
		pbxhost::log_clear();
		EXPECT_EQ(_cloudclientTanCheck(c.nullProof ? nullptr : c.proof.c_str(), E_TAN_DOOR), 0);
		EXPECT_TRUE(logged("different TAN"));
		EXPECT_FALSE(logged("Identical TAN"));
		EXPECT_EQ(logged("TAN proof is not valid Base64"), c.notBase64);
		EXPECT_EQ(root.read("/etc/door.tan"), pending);
	}
}

TEST_F(TanTest, MissingApplicationSecretFailsTheCheck) {
	std::string stored = protocoltest::bytes(0x50);
	root.write("/etc/door.tan", stored, 0600);
	// A proof made as if the secret were 32 zero bytes.
	root.write("/tmp/proof.in", stored + std::string(32, '\0'));
	std::string proof = protocoltest::sh("openssl dgst -sha256 -binary < '" + root.at("/tmp/proof.in") +
					     "' | openssl base64 -A");
	unlink(root.at("/etc/applts.secret").c_str());
	ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
	EXPECT_EQ(_cloudclientTanCheck(proof.c_str(), E_TAN_DOOR), 0);
	EXPECT_EQ(root.read("/etc/door.tan"), raw(gst_CloudClient.u8_DoorTan));
}

// A TAN file that lost its TAN (removed, emptied, cut short) after a login refuses every
// proof, the digest of 32 zero bytes above all, and stores nothing, until the next login.
TEST_F(TanTest, TanFileThatLostItsTanRefusesEveryProofUntilTheNextLogin) {
	struct Case {
		const char *what;
		bool inForce; // a login stored a TAN since the module was loaded
		std::function<void(const std::string &)> spoil;
	} cases[] = {
		{"missing", true, [](const std::string &p) { unlink(p.c_str()); }},
		{"empty", true, [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }},
		{"16 bytes", true, [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 16), 0); }},
		{"missing since the module was loaded", false, [](const std::string &p) { unlink(p.c_str()); }},
	};
	std::string t0 = protocoltest::bytes(0x21);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		_cloudclientTanForget();
		root.write("/etc/door.tan", t0, 0600);
		if (c.inForce)
			_cloudclientTanStore(E_TAN_DOOR, reinterpret_cast<const uint8_t *>(t0.data()));
		c.spoil(root.at("/etc/door.tan"));
		std::string left = root.exists("/etc/door.tan") ? root.read("/etc/door.tan") : "<none>";
		for (const std::string &tan : {std::string(32, '\0'), t0, t0.substr(0, 16) + std::string(16, '\0')}) {
			ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
			pbxhost::log_clear();
			EXPECT_EQ(_cloudclientTanCheck(proofFor(tan).c_str(), E_TAN_DOOR), 0);
			EXPECT_TRUE(logged("the stored door TAN is missing or shorter than 32 bytes"));
			EXPECT_EQ(root.exists("/etc/door.tan") ? root.read("/etc/door.tan") : "<none>", left);
		}
		EXPECT_STREQ(_cloudclientTanRead(E_TAN_DOOR), "");

		// A login stores fresh TANs: the next proof is good again.
		std::string fresh = protocoltest::bytes(0x61);
		st_Task login{};
		login.e_Task = E_TASK_LOGIN;
		std::memcpy(login.u8_Tan, fresh.data(), 32);
		std::memcpy(login.u8_Tan + 32, protocoltest::bytes(0x62).data(), 32);
		_cloudclientLoginTansStore(&login);
		EXPECT_EQ(std::string(_cloudclientTanRead(E_TAN_DOOR)), base64Text(fresh));
		ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
		EXPECT_EQ(_cloudclientTanCheck(proofFor(fresh).c_str(), E_TAN_DOOR), 1);
	}
}

// A TAN file that cannot be written (readable, but immutable or read-only) still retires
// every TAN used: no proof opens twice, the failure is logged, and the course goes on with
// the TANs kept in force. But no proof opens while the TAN that would retire it is not on
// storage: a power cut would bring the used TAN back. Once the file can be written again, the
// first check stores the TAN in force and takes its proof.
TEST_F(TanTest, UnwritableTanFileRetiresTheUsedTanAndTakesNoProofUntilItIsStored) {
	std::string t0 = protocoltest::bytes(0x05);
	_cloudclientTanStore(E_TAN_DOOR, reinterpret_cast<const uint8_t *>(t0.data()));
	std::string inForce;
	{
		protocoltest::Unwritable lock(root.at("/etc/door.tan"));
		if (!lock.made())
			GTEST_SKIP() << "this file system cannot make a file unwritable for this user";

		ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
		inForce = raw(gst_CloudClient.u8_DoorTan);
		pbxhost::log_clear();
		EXPECT_EQ(_cloudclientTanCheck(proofFor(t0).c_str(), E_TAN_DOOR), 0) << "released before its TAN was stored";
		EXPECT_TRUE(logged("the door TAN could not be stored in its file: no proof is taken until it is"));
		EXPECT_TRUE(logged("the proof is right, but the door TAN that retires it is not stored: refused"));
		EXPECT_EQ(root.read("/etc/door.tan"), t0) << "the test did not keep the file unwritable";

		for (int replay = 0; replay < 3; ++replay) {
			ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
			std::string pending = raw(gst_CloudClient.u8_DoorTan);
			pbxhost::log_clear();
			// Neither the used proof nor the one of the TAN in force, which is not stored.
			EXPECT_EQ(_cloudclientTanCheck(proofFor(replay % 2 ? t0 : inForce).c_str(), E_TAN_DOOR), 0);
			EXPECT_TRUE(logged("the door TAN in force is not stored in its file: proof refused until it is"));
			// The refused check retired the TAN in force too: the one of that request follows.
			inForce = pending;
		}
	}
	ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
	std::string next = raw(gst_CloudClient.u8_DoorTan);
	pbxhost::log_clear();
	EXPECT_EQ(_cloudclientTanCheck(proofFor(t0).c_str(), E_TAN_DOOR), 0) << "a used proof opened";
	EXPECT_TRUE(logged("the door TAN is stored in its file again: proofs are taken again"));
	EXPECT_EQ(root.read("/etc/door.tan"), next);
	inForce = next;
	ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
	next = raw(gst_CloudClient.u8_DoorTan);
	EXPECT_EQ(_cloudclientTanCheck(proofFor(inForce).c_str(), E_TAN_DOOR), 1) << "the TAN in force was not used";
	EXPECT_EQ(root.read("/etc/door.tan"), next);
}

// A full flash (a file system of its own, filled up): no proof opens while the TAN that
// retires it cannot be stored, the file keeps its whole old TAN, and the first opening after
// the space is back is taken (its TAN is stored before its proof is checked).
TEST_F(TanTest, FullFlashTakesNoProofAndTheFirstOpeningAfterTheSpaceIsBackDoes) {
	std::string t0 = protocoltest::bytes(0x15);
	root.write("/etc/door.tan", t0, 0600);
	dwltest::SmallFileSystem flash(root.at("/etc"));
	if (!flash.mounted())
		GTEST_SKIP() << flash.why();
	_cloudclientTanStore(E_TAN_DOOR, reinterpret_cast<const uint8_t *>(t0.data()));
	flash.fill();

	ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
	std::string inForce = raw(gst_CloudClient.u8_DoorTan);
	pbxhost::log_clear();
	EXPECT_EQ(_cloudclientTanCheck(proofFor(t0).c_str(), E_TAN_DOOR), 0) << "released before its TAN was stored";
	EXPECT_TRUE(logged("No space left on device"));
	EXPECT_EQ(root.read("/etc/door.tan"), t0) << "the full flash cut the TAN file";
	ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
	std::string pending = raw(gst_CloudClient.u8_DoorTan);
	EXPECT_EQ(_cloudclientTanCheck(proofFor(inForce).c_str(), E_TAN_DOOR), 0);
	inForce = pending;
	EXPECT_EQ(root.read("/etc/door.tan"), t0);

	flash.free();
	ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
	std::string next = raw(gst_CloudClient.u8_DoorTan);
	EXPECT_EQ(_cloudclientTanCheck(proofFor(inForce).c_str(), E_TAN_DOOR), 1) << "the door stayed shut after the space was back";
	EXPECT_EQ(root.read("/etc/door.tan"), next);
	struct stat st;
	ASSERT_EQ(stat(root.at("/etc/.filler").c_str(), &st), -1) << "the filler is still there";
}

// The TAN replaces the file whole, 0600, whatever was at the path, and no working copy stays
// beside it.
TEST_F(TanTest, StoreReplacesTheFileWhole) {
	struct Case {
		const char *what;
		std::function<void()> plant;
	} cases[] = {
		{"a longer file of another mode", [this] { root.write("/etc/door.tan", std::string(40, 'x'), 0644); }},
		{"a link to another file",
			[this] {
				root.write("/etc/victim", "victim", 0644);
				ASSERT_EQ(symlink(root.at("/etc/victim").c_str(), root.at("/etc/door.tan").c_str()), 0);
			}},
		{"nothing", [] {}},
	};
	std::string tan = protocoltest::bytes(0x77);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(root.at("/etc/door.tan").c_str());
		c.plant();
		_cloudclientTanStore(E_TAN_DOOR, reinterpret_cast<const uint8_t *>(tan.data()));
		struct stat st;
		ASSERT_EQ(lstat(root.at("/etc/door.tan").c_str(), &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(root.read("/etc/door.tan"), tan);
		EXPECT_EQ(fileMode("/etc/door.tan"), 0600);
	}
	EXPECT_EQ(root.read("/etc/victim"), "victim");
	std::vector<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(root.at("/etc")))
		names.push_back(e.path().filename().string());
	for (const std::string &name : names)
		EXPECT_EQ(name.find(".door.tan."), std::string::npos) << name;
}

// The check stores the TAN carried by the task being answered, not a newer pending one.
TEST_F(TanTest, CheckStoresTheTanOfTheAnsweredTask) {
	std::string t0 = protocoltest::bytes(0x01);
	root.write("/etc/door.tan", t0, 0600);
	root.write("/etc/light.tan", protocoltest::bytes(0x03), 0600);
	st_Task inFlight{};
	inFlight.e_Task = E_TASK_DOOR_OPEN;
	std::string t1 = protocoltest::bytes(0x02);
	std::memcpy(inFlight.u8_Tan, t1.data(), 32);
	// A newer door-open has drawn its own pending TAN meanwhile.
	ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);

	gst_CloudClient.pst_CurTask = &inFlight;
	EXPECT_EQ(_cloudclientTanCheck(proofFor(t0).c_str(), E_TAN_DOOR), 1);
	EXPECT_EQ(root.read("/etc/door.tan"), t1);

	// A light answer while a door task is current uses the pending light TAN.
	ASSERT_NE(_cloudclientTanCreate(E_TAN_LIGHT), nullptr);
	EXPECT_EQ(_cloudclientTanCheck("", E_TAN_LIGHT), 0);
	EXPECT_EQ(root.read("/etc/light.tan"), raw(gst_CloudClient.u8_LightTan));
	EXPECT_EQ(root.read("/etc/door.tan"), t1);
}

// With no descriptor left, /dev/urandom cannot be opened: no TAN is issued.
TEST_F(TanTest, NoRandomSourceNoTan) {
	ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
	std::string before = raw(gst_CloudClient.u8_DoorTan);

	const uint8_t *tan = nullptr;
	ASSERT_NO_FATAL_FAILURE(protocoltest::withoutDescriptors([&] { tan = _cloudclientTanCreate(E_TAN_DOOR); }));

	EXPECT_EQ(tan, nullptr);
	EXPECT_EQ(raw(gst_CloudClient.u8_DoorTan), before);
	EXPECT_TRUE(pbxhost::log_wait("cannot draw a door TAN", 1000));
}

TEST_F(TanTest, FileBase64Get) {
	char out[80] = "untouched";
	EXPECT_EQ(_cloudclientFileBase64Get("/etc/none.secret", out, sizeof out), -1);
	EXPECT_STREQ(out, "untouched");

	root.write("/etc/short.secret", "abc", 0600);
	ASSERT_EQ(_cloudclientFileBase64Get("/etc/short.secret", out, sizeof out), 0);
	EXPECT_EQ(std::string(out), base64Text(std::string("abc") + std::string(29, '\0')))
		<< "a short file must read as zero-filled 32 bytes";

	root.write("/etc/long.secret", protocoltest::bytes(5, 60), 0600);
	ASSERT_EQ(_cloudclientFileBase64Get("/etc/long.secret", out, sizeof out), 0);
	EXPECT_EQ(std::string(out), base64Text(protocoltest::bytes(5, 32)));

	char small[44];
	EXPECT_EQ(_cloudclientFileBase64Get("/etc/long.secret", small, sizeof small), -1);
}

TEST_F(TanTest, AuthorizationFromLongTermSecretOnlyWhileLoginPending) {
	struct Case {
		const char *state;
		const char *file;
	} cases[] = {
		{"6", "/etc/lts.secret"}, {"5", "/etc/sts.secret"}, {"4", "/etc/sts.secret"},
		{"0", "/etc/sts.secret"}, {"", "/etc/sts.secret"},  {nullptr, "/etc/sts.secret"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.state ? c.state : "(absent)");
		setState(c.state);
		struct curl_slist *headers = _cloudclientHeadersGet();
		ASSERT_NE(headers, nullptr);
		ASSERT_NE(headers->next, nullptr);
		EXPECT_STREQ(headers->data, "Content-Type: application/json");
		EXPECT_EQ(std::string(headers->next->data), "authorization: " + base64Of(c.file));
		EXPECT_EQ(headers->next->next, nullptr);
		_cloudclientHeadersFree(headers);
	}
}

TEST_F(TanTest, AuthorizationEmptyWithoutSecretFile) {
	setState("5");
	unlink(root.at("/etc/sts.secret").c_str());
	struct curl_slist *headers = _cloudclientHeadersGet();
	ASSERT_NE(headers, nullptr);
	ASSERT_NE(headers->next, nullptr);
	// libcurl's form of an empty header: "authorization: " would not be sent at all.
	EXPECT_STREQ(headers->next->data, "authorization;");
	_cloudclientHeadersFree(headers);
}

} // namespace

// A full flash at a login: the new short-term secret cannot be stored, yet the cloud signs with
// it from then on. Requests are signed with it from memory (not with the old file's, which the
// cloud would refuse and so bring a login with every request), the file keeps its whole old
// secret, and the first request once the space is back stores it.
TEST_F(TanTest, ShortTermSecretThatCannotBeStoredSignsFromMemoryUntilItIs) {
	std::string old = protocoltest::bytes(0x70);
	std::string fresh = protocoltest::bytes(0x33);
	dwltest::SmallFileSystem flash(root.at("/etc"));
	if (!flash.mounted())
		GTEST_SKIP() << flash.why();
	setState("5");
	flash.fill();
	uint8_t secret[kSecretSize];
	std::memcpy(secret, fresh.data(), sizeof secret);
	_cloudclientStsStore(secret);
	EXPECT_TRUE(logged("the short-term secret is kept in memory until"));
	EXPECT_EQ(root.read("/etc/sts.secret"), old);
	auto authorization = [] {
		struct curl_slist *headers = _cloudclientHeadersGet();
		std::string line = headers && headers->next ? headers->next->data : "";
		_cloudclientHeadersFree(headers);
		return line;
	};
	EXPECT_EQ(authorization(), "authorization: " + base64Text(fresh));
	EXPECT_EQ(root.read("/etc/sts.secret"), old);

	flash.free();
	EXPECT_EQ(authorization(), "authorization: " + base64Text(fresh));
	EXPECT_EQ(root.read("/etc/sts.secret"), fresh);
	EXPECT_TRUE(logged("/etc/sts.secret is stored again"));
	// Nothing of it stays in memory past the unload.
	_cloudclientStsForget();
	EXPECT_EQ(authorization(), "authorization: " + base64Text(fresh));
}
