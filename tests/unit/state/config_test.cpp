// The configuration file "dwlbroker.conf": keys, defaults, bad values, identifier derivation.
#include "support/host_test.h"

#include "state/cloud_client.h"
#include "state/config.h"

#include <cstdlib>
#include <string>

namespace {

// Loads configuration texts through _dwlBrokerLoadConfig and checks what each leaves behind: the
// record gst_CloudClient, the globals for phase, period and manager account, the store entries and
// the log. A test writes the file, perhaps after putting a stand-alone radio script in PATH, calls
// the loader and expects 0 for accepted or -1 for declined or disabled. Phase and period outlive a
// load, so SetUp resets them. This text ends inside section [cloud] with a line break, which lets
// tests append further keys to it.
const char kGood[] =
	"[cloud]\n"
	"enable = yes\n"
	"srv_url = https://127.0.0.1:9/quv\n"
	"user = installer\n"
	"pwd = hidden-word\n"
	"uid = 0009212345\n"
	"phase = 4\n"
	"valtm = 2\n";

// The radio command is a child of the module, which the PBX reaps unless told not to.
class ConfigTest : public dwltest::ReapingHostTest {
protected:
	void SetUp() override {
		ReapingHostTest::SetUp();
		_cloudclientLocksCreate();
		// Globals that survive loads start from their first-load values in every test.
		s32_Phase = 0;
		s32_ReLoginPeriod = 60;
		// Starting from 2 tells the outcomes apart: an accepted load stores 4, a disabled one
		// stores 0, and a declined one leaves 2.
		ast_db_put("mgmt", "dwlbrk_state", "2");
	}

	// Puts a radio command in front of PATH that prints output (a printf format) and ends
	// with status.
	void radioCommand(const std::string &output, int status = 0) const {
		// The script answers just the call with "-rx" and the whole command "kt400x RFPI get" as
		// one argument; other calls exit with 9. The output lands inside single quotes as a printf
		// format, so it must hold neither a single quote nor a stray percent sign.
		root.write("/stubbin/asterisk",
			"#!/bin/sh\n[ \"$1 $2\" = \"-rx kt400x RFPI get\" ] || exit 9\nprintf '" + output + "'\nexit " +
				std::to_string(status) + "\n",
			0755);
		// The stub directory comes first so that the script is found before an installed asterisk.
		// A later call in the same test replaces the script.
		std::string path = root.at("/stubbin") + ":" + std::getenv("PATH");
		setenv("PATH", path.c_str(), 1);
	}
};

TEST_F(ConfigTest, AcceptedConfigurationFillsTheRecordAndRegisters) {
	writeConfig(kGood);
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	EXPECT_STREQ(gst_CloudClient.sz_Url, "https://127.0.0.1:9/quv");
	EXPECT_STREQ(gst_CloudClient.sz_Udid, "0009212345");
	EXPECT_STREQ(gst_CloudClient.sz_User, "installer");
	EXPECT_STREQ(gst_CloudClient.sz_Pwd, "hidden-word");
	EXPECT_EQ(s32_Phase, 4);
	// The file gives minutes and the global holds seconds: valtm 2 becomes 2 * 60 = 120, which is
	// also the number logged.
	EXPECT_EQ(s32_ReLoginPeriod, 120);
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "4");
	EXPECT_EQ(dbGet("mgmt/dwello", "uid"), "0009212345");
	for (const char *line : {"enable: yes", "srv_url: https://127.0.0.1:9/quv", "user: installer",
		     "uid: 0009212345", "phase: 4", "valtm: 120"})
		EXPECT_TRUE(logged(line)) << line;
	// The password is taken into the record, but its text must stay out of the log.
	EXPECT_FALSE(logged("hidden-word"));
	// Manager account defaults: user "mgr", secret "pondwake", port 8088.
	EXPECT_STREQ(sz_MgrUser, "mgr");
	EXPECT_STREQ(sz_MgrSecret, "pondwake");
	EXPECT_EQ(s32_MgrPort, 8088);
}

TEST_F(ConfigTest, LoaderZeroFillsTheRecord) {
	// Leftovers from earlier use are planted in fields that the file does not set, so only the
	// loader's clearing can empty them.
	gst_CloudClient.i32_MissingImageCnt = 7;
	gst_CloudClient.u32_VideoPos = 3;
	gst_CloudClient.sz_ImageNonce[0] = '1';
	writeConfig(kGood);
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	EXPECT_EQ(gst_CloudClient.i32_MissingImageCnt, 0);
	EXPECT_EQ(gst_CloudClient.u32_VideoPos, 0u);
	EXPECT_STREQ(gst_CloudClient.sz_ImageNonce, "");
	EXPECT_EQ(gst_CloudClient.pst_CurTask, nullptr);
}

TEST_F(ConfigTest, ManagerAccountAndPortAreTaken) {
	writeConfig(std::string(kGood) + "mgr_user = admin\nmgr_secret = pondwake\nmgr_port = 18088\n");
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	EXPECT_STREQ(sz_MgrUser, "admin");
	EXPECT_STREQ(sz_MgrSecret, "pondwake");
	EXPECT_EQ(s32_MgrPort, 18088);
	EXPECT_FALSE(logged("pondwake"));

	// Ports from 1 to 65535; anything else is no port and the default is taken.
	const struct {
		const char *value;
		int32_t port;
	} ports[] = {{"none", 8088}, {"65535", 65535}, {"65536", 8088}, {"1", 1}, {"0", 8088}};
	for (const auto &p : ports) {
		SCOPED_TRACE(p.value);
		// Without this, a warning from an earlier case could satisfy the check of a later one.
		pbxhost::log_clear();
		writeConfig(std::string(kGood) + "mgr_port = " + p.value + "\n");
		ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
		EXPECT_EQ(s32_MgrPort, p.port);
		// The warning is expected exactly when the default was taken. Comparing with 8088 works
		// because no case gives 8088 as its own valid port.
		EXPECT_EQ(logged(std::string("mgr_port ") + p.value + " is not a port"), p.port == 8088);
	}
	// A key removed from the file gives its default back at the next load.
	EXPECT_STREQ(sz_MgrUser, "mgr");
	EXPECT_STREQ(sz_MgrSecret, "pondwake");
}

struct DisableCase {
	const char *name;
	const char *config;
	// True when srv_url and uid stand before the enable line, so that they are read and logged
	// before the load ends.
	bool urlRead;
};

// Keys take effect in file order and "enable = no" ends the load on the spot. Lines before it are
// logged, and the phase line after it is not reached. Unlike a decline, this stores state 0.
TEST_F(ConfigTest, EnableNoInAnyCaseDisablesWhereItStands) {
	const DisableCase cases[] = {
		{"capitals", "[cloud]\nENABLE = NO\nsrv_url = https://a/\nuid = 0009211111\nphase = 4\n", false},
		{"after url and uid", "[cloud]\nsrv_url = https://a/\nuid = 0009211111\nEnable = nO\nphase = 4\n", true},
	};
	for (const DisableCase &c : cases) {
		SCOPED_TRACE(c.name);
		pbxhost::log_clear();
		ast_db_put("mgmt", "dwlbrk_state", "5");
		writeConfig(c.config);
		EXPECT_EQ(_dwlBrokerLoadConfig(), -1);
		EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "0");
		EXPECT_EQ(logged("srv_url: https://a/"), c.urlRead);
		EXPECT_EQ(logged("uid: 0009211111"), c.urlRead);
		EXPECT_FALSE(logged("phase:"));
	}
}

struct DeclineCase {
	const char *name;
	const char *config; // nullptr: no file
	// With nullptr no log text is checked for the case.
	const char *message;
};

TEST_F(ConfigTest, DeclinesLeaveTheStateAsItWas) {
	const DeclineCase cases[] = {
		{"no file", nullptr, "_dwlBrokerLoadConfig: Unable to load config dwlbroker.conf"},
		{"invalid", "enable = yes\n[cloud\n", "_dwlBrokerLoadConfig: Config file dwlbroker.conf is in an invalid format.  Aborting."},
		{"phase 3", "[cloud]\nsrv_url = https://a/\nuid = 0009211111\nphase = 3\n", nullptr},
		{"phase not a number", "[cloud]\nsrv_url = https://a/\nuid = 0009211111\nphase = four\n", nullptr},
		{"no section cloud", "[other]\nphase = 4\n", nullptr},
	};
	for (const DeclineCase &c : cases) {
		SCOPED_TRACE(c.name);
		pbxhost::log_clear();
		// The phase survives a load, so a value from one case must not reach the next.
		s32_Phase = 0;
		// The first case needs the file to be absent, and later cases must not see the text of the
		// one before.
		std::remove(root.at("/opt/asterisk/etc/asterisk/dwlbroker.conf").c_str());
		if (c.config)
			writeConfig(c.config);
		EXPECT_EQ(_dwlBrokerLoadConfig(), -1);
		EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "2");
		if (c.message) {
			EXPECT_TRUE(logged(c.message));
		}
	}
}

// Parsing stops at the first character that is no digit: "4th" passes as phase 4, and "5min" gives
// 5 * 60 = 300 seconds.
TEST_F(ConfigTest, NumbersTakeTheirLeadingDigits) {
	writeConfig("[cloud]\nsrv_url = https://a/\nuid = 0009211111\nphase = 4th\nvaltm = 5min\n");
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	EXPECT_EQ(s32_Phase, 4);
	EXPECT_EQ(s32_ReLoginPeriod, 300);
	EXPECT_TRUE(logged("valtm: 300"));
}

struct PeriodCase {
	const char *valtm;
	int32_t seconds;
	const char *warning; // nullptr: none
};

// The relogin timer runs again after the period it returns, and a timer that returns 0 is
// not run again: every value leaves a period of at least a minute that fits the timer.
TEST_F(ConfigTest, RelogPeriodIsHeldInsideTheTimer) {
	// The upper bound is the last whole minute whose milliseconds fit a signed 32-bit number:
	// 35791 * 60000 = 2147460000, while 35792 * 60000 = 2147520000 exceeds 2147483647. Values
	// below 1 and text without a number become 1 minute, and larger ones become 35791.
	const PeriodCase cases[] = {
		{"1", 60, nullptr},
		{"0", 60, "valtm 0 outside 1..35791 minutes: 1 taken"},
		{"-3", 60, "valtm -3 outside 1..35791 minutes: 1 taken"},
		{"none", 60, "valtm none outside 1..35791 minutes: 1 taken"},
		{"35791", 35791 * 60, nullptr},
		{"99999999999", 35791 * 60, "valtm 99999999999 outside 1..35791 minutes: 35791 taken"},
	};
	for (const PeriodCase &c : cases) {
		SCOPED_TRACE(c.valtm);
		pbxhost::log_clear();
		writeConfig(std::string("[cloud]\nsrv_url = https://a/\nuid = 0009211111\nphase = 4\nvaltm = ") + c.valtm + "\n");
		ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
		EXPECT_EQ(s32_ReLoginPeriod, c.seconds);
		EXPECT_TRUE(logged("valtm: " + std::to_string(c.seconds)));
		if (c.warning)
			EXPECT_TRUE(logged(c.warning));
		else
			EXPECT_FALSE(logged("outside"));
	}
}

TEST_F(ConfigTest, RemovedKeysKeepTheEarlierPhaseAndPeriod) {
	writeConfig(kGood);
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	// The second file has no phase, valtm or user. Phase 4 and 120 seconds stay because they live
	// outside the record, whereas the user becomes empty with the cleared record.
	writeConfig("[cloud]\nsrv_url = https://b/\nuid = 0009222222\n");
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	EXPECT_EQ(s32_Phase, 4);
	EXPECT_EQ(s32_ReLoginPeriod, 120);
	EXPECT_STREQ(gst_CloudClient.sz_Url, "https://b/");
	EXPECT_STREQ(gst_CloudClient.sz_User, "");
}

TEST_F(ConfigTest, OverlongValuesAreCutInsideTheirFields) {
	// Each value is longer than its field, which keeps one byte for the terminating zero: 511
	// characters of the URL, 19 of uid and user, 31 of the password and 63 of the manager secret
	// remain.
	std::string url = "https://127.0.0.1/" + std::string(600, 'u');
	std::string uid = "0009" + std::string(30, '7');
	std::string pwd(40, 'p');
	writeConfig("[cloud]\nsrv_url = " + url + "\nuid = " + uid + "\npwd = " + pwd + "\nuser = " +
		std::string(25, 'n') + "\nmgr_secret = " + std::string(70, 's') + "\nphase = 4\n");
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	EXPECT_EQ(std::string(gst_CloudClient.sz_Url), url.substr(0, 511));
	EXPECT_EQ(std::string(gst_CloudClient.sz_Udid), uid.substr(0, 19));
	EXPECT_EQ(std::string(gst_CloudClient.sz_Pwd), pwd.substr(0, 31));
	EXPECT_EQ(std::string(gst_CloudClient.sz_User), std::string(19, 'n'));
	EXPECT_EQ(std::string(sz_MgrSecret), std::string(63, 's'));
	// The store gets the cut identifier, the same text as the record, and not the full one from
	// the file.
	EXPECT_EQ(dbGet("mgmt/dwello", "uid"), uid.substr(0, 19));
	for (const char *key : {"srv_url", "uid", "pwd", "user", "mgr_secret"})
		EXPECT_TRUE(logged(std::string("value of ") + key + " is longer than")) << key;
	EXPECT_FALSE(logged(pwd));
}

TEST_F(ConfigTest, TenZerosDeriveTheIdentifierFromTheRadio) {
	// The identifier starts at "00092" and ends at the line break, so the "RFPI: " before it and
	// the second line are dropped.
	radioCommand("RFPI: 000921A2B3C4\\nmore\\n");
	writeConfig("[cloud]\n; the gateway\nsrv_url = https://a/\nuid = 0000000000\nphase = 4\n");
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	EXPECT_STREQ(gst_CloudClient.sz_Udid, "000921A2B3C4");
	EXPECT_EQ(dbGet("mgmt/dwello", "uid"), "000921A2B3C4");
	EXPECT_TRUE(logged("kt400x uid: 000921A2B3C4"));
	EXPECT_TRUE(logged("Update UDID"));
	// The load writes the derived identifier back in place of the ten zeros. "AppDwlbroker" is not
	// in the text the test wrote, so finding it shows that the file was saved again.
	std::string saved = readConfig();
	EXPECT_NE(saved.find("000921A2B3C4"), std::string::npos) << saved;
	EXPECT_EQ(saved.find("0000000000"), std::string::npos) << saved;
	EXPECT_NE(saved.find("AppDwlbroker"), std::string::npos) << saved;
	// The next load reads the identifier directly.
	pbxhost::log_clear();
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	EXPECT_FALSE(logged("kt400x uid"));
	EXPECT_STREQ(gst_CloudClient.sz_Udid, "000921A2B3C4");
}

TEST_F(ConfigTest, RadioIdentityIsCutToTheField) {
	// The output is 45 characters with no line break. The field takes 19 of them: "00092" and 14
	// of the nines.
	radioCommand("00092" + std::string(40, '9'));
	writeConfig("[cloud]\nsrv_url = https://a/\nuid = 0000000000\nphase = 4\n");
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	EXPECT_EQ(std::string(gst_CloudClient.sz_Udid), "00092" + std::string(14, '9'));
}

struct RadioFailCase {
	const char *name;
	std::string output;
	int status;
	const char *why; // the warning that tells the installer why the load declines
};

TEST_F(ConfigTest, RadioFailuresDeclineWithAMessageWithoutChangingTheState) {
	// Two ways to fail: a command that succeeds without printing "00092", and one that prints a
	// usable identifier but ends with status 1. The exit status overrules the output.
	const RadioFailCase cases[] = {
		{"no 00092", "RFPI: 12345\n", 0, "uid 0000000000 asks for the radio identity, but asterisk -rx 'kt400x RFPI get' printed no \"00092\": not loaded"},
		{"exit status 1", "00092ABC\n", 1, "uid 0000000000 asks for the radio identity, which could not be read: not loaded"},
	};
	for (const RadioFailCase &c : cases) {
		SCOPED_TRACE(c.name);
		pbxhost::log_clear();
		radioCommand(c.output, c.status);
		writeConfig("[cloud]\nsrv_url = https://a/\nuid = 0000000000\nphase = 4\n");
		EXPECT_EQ(_dwlBrokerLoadConfig(), -1);
		EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "2");
		// The zeros stay in the file, so a later load asks the radio again.
		EXPECT_NE(readConfig().find("0000000000"), std::string::npos);
		EXPECT_TRUE(logged(c.why));
	}
	// Checked after the loop because the log is cleared at the start of each case and now holds
	// the last one, which ended with status 1.
	EXPECT_TRUE(logged("asterisk -rx 'kt400x RFPI get' ended with status 1"));
}

TEST_F(ConfigTest, ElevenZerosAreAnOrdinaryIdentifier) {
	// The script offers an identifier, so asking the radio by mistake would show in the record.
	// Exactly ten zeros trigger the derivation; eleven are taken literally.
	radioCommand("00092FROMRADIO\n");
	writeConfig("[cloud]\nsrv_url = https://a/\nuid = 00000000000\nphase = 4\n");
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	EXPECT_STREQ(gst_CloudClient.sz_Udid, "00000000000");
	EXPECT_FALSE(logged("kt400x uid"));
}

} // namespace
