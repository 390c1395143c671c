// The service reset: the configuration switched off, the cloud SIP peer removed, the unload
// asked for without waiting for it.
#include "support/host_test.h"

#include "state/cloud_client.h"
#include "state/config.h"
#include "module/service_reset.h"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

class ServiceResetTest : public dwltest::HostTest {
protected:
	void SetUp() override {
		HostTest::SetUp();
		_cloudclientLocksCreate();
		s32_Phase = 0;
		// The console client notes every command line; the unload waits until the test lets
		// it go: the reset must return while it still runs.
		ASSERT_EQ(mkfifo(root.at("/tmp/hold.fifo").c_str(), 0600), 0);
		unlink(root.at("/opt/asterisk/sbin/asterisk").c_str());
		root.write("/opt/asterisk/sbin/asterisk",
			"#!/bin/sh\necho \"$@\" >> '" + root.at("/tmp/console.log") + "'\n"
			"case \"$2\" in 'module unload'*) ;; *) exit 0 ;; esac\n"
			"echo \"$@\" > '" + root.at("/tmp/unload.args") + "'\ncat '" + root.at("/tmp/hold.fifo") + "' > /dev/null\n",
			0755);
	}

	// Lets the console client end, after it has written its arguments.
	std::string releaseConsole() {
		for (int i = 0; i < 1000 && !root.exists("/tmp/unload.args"); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		int fd = open(root.at("/tmp/hold.fifo").c_str(), O_WRONLY);
		if (fd >= 0)
			close(fd);
		return root.read("/tmp/unload.args");
	}

	void writeSip(const std::string &text) const { root.write("/opt/asterisk/etc/asterisk/sip.conf", text); }
	std::string readSip() const { return root.read("/opt/asterisk/etc/asterisk/sip.conf"); }
};

TEST_F(ServiceResetTest, SwitchesTheServiceOffRemovesThePeerAndAsksForTheUnload) {
	writeConfig("[cloud]\nenable = yes\nsrv_url = https://127.0.0.1:9/\nuid = 0009212345\nphase = 4\n");
	// The register lines as the provisioning writes them (and an older one); tcpenable and
	// defaultexpiry are the gateway's own SIP settings too and stay.
	writeSip("[general]\nbindport = 5060\nregister => tcp://0009212345:secret@quv.example:5061/0009212345\n"
		 "tcpenable = yes\nregister => second@quv.example\ndefaultexpiry = 120\n"
		 "[sip_quv_in]\ntype = peer\nhost = quv.example\n[door1]\ntype = friend\n");
	EXPECT_EQ(_dwlBrokerAppServiceReset(), 0);
	for (const char *line : {"Rewrite - CONFIG", "Update enable/phase variable", "remove SIP entries"})
		EXPECT_TRUE(logged(line)) << line;
	EXPECT_EQ(releaseConsole(), "-rx module unload app_dwlbroker.so\n");
	// The SIP driver reads the file again before the unload is asked for: it stops registering.
	EXPECT_EQ(root.read("/tmp/console.log"), "-rx sip reload\n-rx dwello sipdev off\n-rx module unload app_dwlbroker.so\n");

	std::string cfg = readConfig();
	EXPECT_NE(cfg.find("enable = no"), std::string::npos) << cfg;
	EXPECT_NE(cfg.find("phase = 0"), std::string::npos) << cfg;
	EXPECT_NE(cfg.find("AppDwlbroker"), std::string::npos) << cfg;
	std::string sip = readSip();
	EXPECT_EQ(sip.find("register"), std::string::npos) << sip;
	EXPECT_EQ(sip.find("sip_quv_in"), std::string::npos) << sip;
	for (const char *kept : {"bindport = 5060", "tcpenable = yes", "defaultexpiry = 120"})
		EXPECT_NE(sip.find(kept), std::string::npos) << kept << "\n" << sip;
	EXPECT_NE(sip.find("[door1]"), std::string::npos) << sip;

	// The next load declines: state 0.
	EXPECT_EQ(_dwlBrokerLoadConfig(), -1);
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "0");
}

TEST_F(ServiceResetTest, EntriesThatAreMissingAreNotAdded) {
	writeConfig("[cloud]\nenable = yes\nsrv_url = https://127.0.0.1:9/\n");
	EXPECT_EQ(_dwlBrokerAppServiceReset(), 0);
	releaseConsole();
	std::string cfg = readConfig();
	EXPECT_NE(cfg.find("enable = no"), std::string::npos) << cfg;
	EXPECT_EQ(cfg.find("phase"), std::string::npos) << cfg;
	// No sip.conf: that step is skipped.
	EXPECT_FALSE(root.exists("/opt/asterisk/etc/asterisk/sip.conf"));
}

// The loader takes the last of several entries: a reset changes every one of them, so the
// next load declines whichever entry it reads.
TEST_F(ServiceResetTest, EveryPhaseAndEnableEntryIsChanged) {
	writeConfig("[cloud]\nenable = yes\nphase = 4\nsrv_url = https://127.0.0.1:9/\nuid = 0009212345\n"
		    "phase = 5\nenable = Yes\nphase = 0\nphase = 5\n");
	EXPECT_EQ(_dwlBrokerAppServiceReset(), 0);
	releaseConsole();
	std::string cfg = readConfig();
	EXPECT_EQ(cfg.find("phase = 4"), std::string::npos) << cfg;
	EXPECT_EQ(cfg.find("phase = 5"), std::string::npos) << cfg;
	EXPECT_EQ(cfg.find("enable = yes"), std::string::npos) << cfg;
	EXPECT_EQ(cfg.find("enable = Yes"), std::string::npos) << cfg;
	size_t phases = 0;
	for (size_t at = cfg.find("phase = 0"); at != std::string::npos; at = cfg.find("phase = 0", at + 1))
		phases++;
	EXPECT_EQ(phases, 4u) << cfg;
	// Even with the "enable" entries taken out, the phase keeps the service off.
	for (size_t at; (at = cfg.find("enable = no\n")) != std::string::npos;)
		cfg.erase(at, 12);
	writeConfig(cfg);
	s32_Phase = 0;
	EXPECT_EQ(_dwlBrokerLoadConfig(), -1);
	EXPECT_EQ(s32_Phase, 0);
}

TEST_F(ServiceResetTest, UnreadableConfigurationIsReported) {
	EXPECT_EQ(_dwlBrokerAppServiceReset(), -1);
	EXPECT_TRUE(logged("_dwlBrokerAppServiceReset: Unable to load config dwlbroker.conf"));
	writeConfig("phase = 4\n");
	EXPECT_EQ(_dwlBrokerAppServiceReset(), -1);
	EXPECT_TRUE(logged("_dwlBrokerAppServiceReset: Config file dwlbroker.conf is in an invalid format. Aborting."));
	EXPECT_FALSE(root.exists("/tmp/unload.args"));
}

} // namespace
