// SIP provisioning against real sip.conf files in each test's root, with the in-process host.
#include "protocol/sip_provisioning.h"

#include "state/cloud_client.h"

#include "support/gateway_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/pbx.h"

namespace {

constexpr char kSipConf[] = "/opt/asterisk/etc/asterisk/sip.conf";

// A sip.conf as the gateway ships it, with a peer section of an earlier provisioning.
constexpr char kShipped[] = "; SIP channel of the gateway\n"
			    "[general]\n"
			    "context=default\n"
			    "bindport=5060\n"
			    "#include sip_local.conf\n"
			    "\n"
			    "[sip_quv_in]\n"
			    "type=peer\n"
			    "callerid=\"Cloud\" <100>\n"
			    "language=de ; the app speaks German\n"
			    "username=old\n"
			    "\n"
			    "[dect]\n"
			    "type=friend\n"
			    "secret=local\n";

std::string answer(const std::string &name, const std::string &password, const std::string &host, const std::string &port) {
	return "{\"statuscode\":0,\"sipName\":\"" + name + "\",\"sipPassword\":\"" + password + "\",\"sipHost\":\"" + host +
	       "\",\"sipPort\":\"" + port + "\"}";
}

std::vector<std::string> lines(const std::string &text) {
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		out.push_back(line);
	return out;
}

// The lines of one section (without its header), up to the next section.
std::vector<std::string> section(const std::string &text, const std::string &name) {
	std::vector<std::string> out;
	bool inside = false;
	for (const auto &line : lines(text)) {
		if (!line.empty() && line[0] == '[') {
			inside = line == "[" + name + "]";
			continue;
		}
		if (inside && !line.empty())
			out.push_back(line);
	}
	return out;
}

const std::vector<std::string> kPeer = {
	"type=peer", "context=quv_in", "host=sip.quv.test", "fromdomain=sip.quv.test", "username=gw-0123456789",
	"fromuser=gw-0123456789", "secret=Pa55-w0rd", "insecure=invite", "directmedia=nonat", "qualifyfreq=60",
	"qualify=12000", "defaultexpiry=36000", "nat=yes", "port=5061", "transport=tcp", "disallow=all", "allow=alaw",
	"rtptimeout=60", "rtpholdtimeout=300", "rtpkeepalive=1",
};

// The register line of that account: the peer's transport and port named, so the host's SIP
// driver registers where the cloud said (without them: UDP to port 5060).
const std::string kRegister = "register=>tcp://gw-0123456789:Pa55-w0rd@sip.quv.test:5061/0123456789";

class SipProvisioning : public dwltest::GatewayTest {
protected:
	void SetUp() override {
		GatewayTest::SetUp();
		// The host's console client, as far as these tests need it: it notes each command line
		// it is given (the running host's console is tried over the wire by the scenarios).
		root.write("/opt/asterisk/sbin/asterisk", "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$2\" >> \"$(dirname \"$0\")/../../../tmp/console.calls\"\n", 0755);
	}
	// The console command lines run so far, in order.
	std::vector<std::string> consoleCalls() const { return lines(root.read("/tmp/console.calls")); }

	void save(const std::string &text) { _cloudclientSipConfigSave(text.c_str(), static_cast<uint32_t>(text.size())); }
	void saveGood() { save(answer("gw-0123456789", "Pa55-w0rd", "sip.quv.test", "5061")); }
	std::string conf() const { return root.read(kSipConf); }
	static std::string attached() { return dbGet("app", "dev_attached"); }
	// Nothing but sip.conf itself is left in its folder.
	void expectNoLeftovers() const {
		for (const auto &entry : std::filesystem::directory_iterator(root.at("/opt/asterisk/etc/asterisk"))) {
			std::string name = entry.path().filename().string();
			EXPECT_TRUE(name == "sip.conf" || name.find(".conf") == name.size() - 5) << "left over: " << name;
		}
	}
};

TEST_F(SipProvisioning, FirstAnswerWritesTheAccountKeyByKey) {
	root.write(kSipConf, kShipped);
	// Every name made in the configuration folder while the account is written, as the kernel
	// records it: no file holding the password may be made there with the default mode.
	int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	ASSERT_GE(watch, 0);
	ASSERT_GE(inotify_add_watch(watch, root.at("/opt/asterisk/etc/asterisk").c_str(), IN_CREATE), 0);
	saveGood();
	alignas(inotify_event) char events[8192];
	ssize_t got = read(watch, events, sizeof events);
	close(watch);
	ASSERT_GT(got, 0);
	for (ssize_t at = 0; at < got;) {
		const auto *event = reinterpret_cast<const inotify_event *>(events + at);
		EXPECT_TRUE(event->mask & IN_ISDIR) << "file made in the open folder: " << (event->len ? event->name : "?");
		at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
	}
	std::string text = conf();

	// The peer section: the foreign keys where they were, the account's keys in their order.
	std::vector<std::string> peer = section(text, "sip_quv_in");
	std::vector<std::string> foreign = {"callerid=\"Cloud\" <100>", "language=de ; the app speaks German"};
	for (const auto &line : foreign)
		EXPECT_NE(std::find(peer.begin(), peer.end(), line), peer.end()) << line;
	std::vector<std::string> own;
	for (const auto &line : peer)
		if (std::find(foreign.begin(), foreign.end(), line) == foreign.end())
			own.push_back(line);
	std::vector<std::string> expected = kPeer;
	// type and username were there before and keep their places.
	EXPECT_EQ(own.size(), expected.size());
	for (const auto &line : expected)
		EXPECT_NE(std::find(own.begin(), own.end(), line), own.end()) << line;
	EXPECT_EQ(own[0], "type=peer");
	EXPECT_EQ(own[1], "username=gw-0123456789");
	std::vector<std::string> added(own.begin() + 2, own.end());
	std::vector<std::string> addedExpected;
	for (const auto &line : expected)
		if (line != "type=peer" && line != "username=gw-0123456789")
			addedExpected.push_back(line);
	EXPECT_EQ(added, addedExpected) << "added keys follow the order of writing";

	std::vector<std::string> general = section(text, "general");
	std::vector<std::string> generalExpected = {"context=default", "bindport=5060", "#include sip_local.conf", kRegister,
		"tcpenable=yes"};
	EXPECT_EQ(general, generalExpected);
	EXPECT_EQ(section(text, "dect"), (std::vector<std::string>{"type=friend", "secret=local"}));
	EXPECT_EQ(lines(text)[0], "; SIP channel of the gateway");

	struct stat st;
	ASSERT_EQ(stat(root.at(kSipConf).c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the SIP password";
	expectNoLeftovers();

	EXPECT_TRUE(pbxhost::log_wait("Sip configuration is reloading", 0));
	EXPECT_EQ(attached(), "SIP/sip_quv_in/0123456789");
	EXPECT_TRUE(pbxhost::log_wait("set app/dev_attached to: SIP/sip_quv_in/0123456789", 0));
	EXPECT_EQ(consoleCalls(), (std::vector<std::string>{"-rx dwello sipdev on", "-rx sip reload", "-rx dwello update sipdev"}));
	for (const auto &line : pbxhost::log_lines())
		EXPECT_EQ(line.find("Pa55-w0rd"), std::string::npos) << "secret in the log: " << line;
}

TEST_F(SipProvisioning, IdenticalAnswerDoesNotReload) {
	saveGood();
	std::string first = conf();
	EXPECT_EQ(section(first, "sip_quv_in"), kPeer);

	ast_db_put("app", "dev_attached", "");
	saveGood();
	EXPECT_TRUE(pbxhost::log_wait("Identical Sip Configuration. Don't reload", 0));
	EXPECT_EQ(conf(), first);
	EXPECT_EQ(attached(), "SIP/sip_quv_in/0123456789") << "still attached";
	// Both answers switch the device on; only the first reloads.
	EXPECT_EQ(consoleCalls(), (std::vector<std::string>{"-rx dwello sipdev on", "-rx sip reload", "-rx dwello update sipdev",
					 "-rx dwello sipdev on"}));
	EXPECT_EQ(logCount("Sip configuration is reloading"), 1);
}

TEST_F(SipProvisioning, AnyChangedValueRewrites) {
	const char *stored[] = {"username=gw-0123456789x", "secret=other", "host=sip2.quv.test", "port=5060", "username="};
	for (const char *line : stored) {
		std::string key(line, std::strchr(line, '=') - line);
		std::string peer;
		for (const auto &l : kPeer)
			peer += (l.rfind(key + "=", 0) == 0 ? std::string(line) : l) + "\n";
		root.write(kSipConf, "[sip_quv_in]\n" + peer);
		pbxhost::log_clear();
		saveGood();
		EXPECT_TRUE(pbxhost::log_wait("Sip configuration is reloading", 0)) << line;
		EXPECT_EQ(section(conf(), "sip_quv_in"), kPeer) << line;
	}
}

TEST_F(SipProvisioning, MissingFileIsCreated) {
	ASSERT_FALSE(root.exists(kSipConf));
	saveGood();
	std::string text = conf();
	EXPECT_EQ(section(text, "sip_quv_in"), kPeer);
	EXPECT_EQ(section(text, "general"), (std::vector<std::string>{kRegister, "tcpenable=yes"}));
	EXPECT_TRUE(pbxhost::log_wait("Sip configuration is reloading", 0));
}

// [general] as the integrator left it: the SIP driver takes the peer's TCP only with tcpenable
// on, so an entry is added where there is none; an entry of the integrator's stays, and so
// does defaultexpiry (the gateway's own handsets register with it). A file that an earlier
// module wrote for the same account (the register line without transport and port, or no
// tcpenable) is written again.
TEST_F(SipProvisioning, GeneralSectionGetsTcpAndKeepsTheIntegratorsEntries) {
	const std::string peer = [] {
		std::string text = "[sip_quv_in]\n";
		for (const auto &l : kPeer)
			text += l + "\n";
		return text;
	}();
	struct Case {
		const char *what;
		std::string general;                  // [general] before
		std::vector<std::string> expected;    // [general] after
		bool reloads = true;
		const char *warning = nullptr;
	} cases[] = {
		{"no tcpenable", "defaultexpiry=120\n", {"defaultexpiry=120", kRegister, "tcpenable=yes"}},
		{"tcpenable on", "tcpenable=yes\ndefaultexpiry=3600\n", {"tcpenable=yes", "defaultexpiry=3600", kRegister}},
		{"tcpenable off, the integrator's", "tcpenable=no\n", {"tcpenable=no", kRegister}, true,
			"sip.conf [general] tcpenable=no: the SIP driver drops the cloud peer's transport tcp"},
		{"the register line of an earlier module", "register=>gw-0123456789:Pa55-w0rd@sip.quv.test/0123456789\ntcpenable=yes\n",
			{kRegister, "tcpenable=yes"}},
		{"the account's register line, no tcpenable", kRegister + "\n", {kRegister, "tcpenable=yes"}},
		{"all there already", kRegister + "\ntcpenable=yes\n", {kRegister, "tcpenable=yes"}, false},
	};
	for (const auto &c : cases) {
		pbxhost::log_clear();
		root.write(kSipConf, "[general]\n" + c.general + "\n" + peer);
		saveGood();
		std::string text = conf();
		EXPECT_EQ(section(text, "general"), c.expected) << c.what;
		EXPECT_EQ(section(text, "sip_quv_in"), kPeer) << c.what;
		EXPECT_EQ(logCount("Sip configuration is reloading"), c.reloads ? 1 : 0) << c.what;
		if (c.warning)
			EXPECT_TRUE(pbxhost::log_wait(c.warning, 0)) << c.what;
		else
			EXPECT_EQ(logCount("tcpenable="), 0) << c.what;
	}
}

// Answers sip.conf cannot hold as they stand, or values not given as texts: refused, the
// file as it was, and the device attached all the same (the old account stays in force).
TEST_F(SipProvisioning, RefusedAnswersLeaveTheFileAsItWas) {
	struct Case {
		const char *what;
		std::string answer;
		const char *warning;
		const char *udid = "0123456789";
	} cases[] = {
		{"line break and a section in the user name", answer("gw\n[evil]\ntype=friend", "pw", "h", "5060"),
			"provisioning value sipName refused (line break or control character)"},
		{"carriage return in the host", answer("gw", "pw", "h\r", "5060"), "sipHost refused (line break"},
		{"tab in the port", answer("gw", "pw", "h", "50\t60"), "sipPort refused (line break"},
		{"comment character in the password", answer("gw", "pw;x", "h", "5060"), "sipPassword refused (quote or comment character)"},
		{"hash in the host", answer("gw", "pw", "h#x", "5060"), "sipHost refused (quote or comment character)"},
		{"trailing blank", answer("gw ", "pw", "h", "5060"), "sipName refused (leading or trailing blank)"},
		{"overlong password", answer("gw", std::string(80, 'p'), "h", "5060"), "sipPassword refused (longer than 79 characters)"},
		{"overlong host", answer("gw", "pw", std::string(300, 'h'), "5060"), "sipHost refused (longer than 79 characters)"},
		{"register line over 255 characters", answer(std::string(79, 'n'), std::string(79, 'p'), std::string(79, 'h'), "5060"),
			"register line longer than 255 characters", "0123456789abcdefghi"},
		{"no port", "{\"statuscode\":0,\"sipName\":\"gw\",\"sipPassword\":\"pw\",\"sipHost\":\"h\"}", "without sipPort"},
		{"no answer at all", "", "without sipName"},
		// The reader takes the comma after an empty text, and an unquoted word with what
		// follows it up to the next quote.
		{"empty password", answer("gw", "", "h", "5060"), "provisioning value sipPassword is not a text"},
		{"empty password, blanks around", "{\"statuscode\":0,\"sipName\":\"gw\",\"sipPassword\" : \"\" ,\"sipHost\":\"h\",\"sipPort\":\"5060\"}",
			"provisioning value sipPassword is not a text"},
		{"unquoted user name", "{\"statuscode\":0,\"sipName\":gw,\"sipPassword\":\"pw\",\"sipHost\":\"h\",\"sipPort\":\"5060\"}",
			"provisioning value sipName is not a text"},
		{"host as null", "{\"statuscode\":0,\"sipName\":\"gw\",\"sipPassword\":\"pw\",\"sipHost\":null,\"sipPort\":\"5060\"}",
			"provisioning value sipHost is not a text"},
		{"no colon before the password", "{\"statuscode\":0,\"sipName\":\"gw\",\"sipPassword\" \"pw\",\"sipHost\":\"h\",\"sipPort\":\"5060\"}",
			"provisioning value sipPassword is not a text"},
		{"password key inside another key", "{\"statuscode\":0,\"sipName\":\"gw\",\"sipPasswordOld\":\"pw\",\"sipHost\":\"h\",\"sipPort\":\"5060\"}",
			"provisioning value sipPassword is not a text"},
		{"bare port out of range", "{\"statuscode\":0,\"sipName\":\"gw\",\"sipPassword\":\"pw\",\"sipHost\":\"h\",\"sipPort\":70000}",
			"without sipPort"},
		{"bare port one past the last", "{\"statuscode\":0,\"sipName\":\"gw\",\"sipPassword\":\"pw\",\"sipHost\":\"h\",\"sipPort\":65536}",
			"without sipPort"},
		{"bare port 0", "{\"statuscode\":0,\"sipName\":\"gw\",\"sipPassword\":\"pw\",\"sipHost\":\"h\",\"sipPort\":0}",
			"without sipPort"},
		{"bare port with a word", "{\"statuscode\":0,\"sipName\":\"gw\",\"sipPassword\":\"pw\",\"sipHost\":\"h\",\"sipPort\":50x0,\"a\":\"b\"}",
			"provisioning value sipPort is not a text"},
		// A port given as a text is a number all the same.
		{"quoted port with letters", answer("gw", "pw", "h", "5060abc"), "sipPort refused (not a port number from 1 to 65535)"},
		{"quoted port 0", answer("gw", "pw", "h", "0"), "sipPort refused (not a port number"},
		{"quoted port 65536", answer("gw", "pw", "h", "65536"), "sipPort refused (not a port number"},
		{"quoted negative port", answer("gw", "pw", "h", "-5060"), "sipPort refused (not a port number"},
		{"quoted port with a sign", answer("gw", "pw", "h", "+5060"), "sipPort refused (not a port number"},
		{"quoted host name as port", answer("gw", "pw", "h", "sip"), "sipPort refused (not a port number"},
	};
	root.write(kSipConf, kShipped, 0640);
	for (const auto &c : cases) {
		pbxhost::log_clear();
		ast_db_put("app", "dev_attached", "");
		unlink(root.at("/tmp/console.calls").c_str());
		std::strcpy(gst_CloudClient.sz_Udid, c.udid);
		save(c.answer);
		EXPECT_TRUE(pbxhost::log_wait(c.warning, 0)) << c.what;
		EXPECT_EQ(conf(), kShipped) << c.what;
		EXPECT_EQ(logCount("Sip configuration is reloading"), 0) << c.what;
		EXPECT_EQ(attached(), std::string("SIP/sip_quv_in/") + c.udid) << c.what;
		EXPECT_EQ(consoleCalls(), std::vector<std::string>{"-rx dwello sipdev on"}) << c.what;
		for (const auto &line : pbxhost::log_lines())
			EXPECT_EQ(line.find("pw;x"), std::string::npos) << "secret in the log: " << line;
	}
	struct stat st;
	ASSERT_EQ(stat(root.at(kSipConf).c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	expectNoLeftovers();
}

// A folder or a named pipe in place of sip.conf: left as it was, and the worker is never held
// by the pipe.
TEST_F(SipProvisioning, UnreadableFileIsLeftAsItWas) {
	for (bool pipe : {false, true}) {
		SCOPED_TRACE(pipe ? "pipe" : "folder");
		pbxhost::log_clear();
		std::filesystem::remove_all(root.at(kSipConf));
		ast_db_del("app", "dev_attached");
		if (pipe)
			ASSERT_EQ(mkfifo(root.at(kSipConf).c_str(), 0644), 0);
		else
			std::filesystem::create_directories(root.at(kSipConf));
		std::atomic<bool> done{false};
		std::thread worker([&] {
			saveGood();
			done = true;
		});
		for (int i = 0; i < 300 && !done; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_TRUE(done) << "held by the pipe";
		while (!done) {
			// Give the blocked read its end of file, so that the test ends.
			int w = open(root.at(kSipConf).c_str(), O_WRONLY | O_NONBLOCK);
			if (w >= 0)
				close(w);
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		worker.join();
		EXPECT_TRUE(pbxhost::log_wait("is not a regular file; left as it was", 0));
		struct stat st;
		ASSERT_EQ(lstat(root.at(kSipConf).c_str(), &st), 0);
		EXPECT_TRUE(pipe ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
		EXPECT_EQ(logCount("Sip configuration is reloading"), 0);
		// Not written, and so not reloaded; the device is attached all the same.
		EXPECT_EQ(attached(), "SIP/sip_quv_in/0123456789");
	}
}

// The port may come as a bare number or as a text holding one (only its number is written);
// every other key only as a quoted text.
TEST_F(SipProvisioning, PortMayBeABareNumber) {
	const std::string head = "{\"statuscode\":0,\"sipName\":\"gw-0123456789\",\"sipPassword\":\"Pa55-w0rd\",\"sipHost\":\"sip.quv.test\",";
	for (const std::string &port : {std::string("\"sipPort\":5061}"), std::string("\"sipPort\": 5061 ,\"x\":\"y\"}"),
		     std::string("\"sipPort\":5061,\"x\":\"y\"}"), std::string("\"sipPort\":\"5061\"}"),
		     std::string("\"sipPort\":\"05061\"}")}) {
		SCOPED_TRACE(port);
		unlink(root.at(kSipConf).c_str());
		save(head + port);
		EXPECT_EQ(section(conf(), "sip_quv_in"), kPeer);
	}
	// The ends of the range are ports too.
	for (const char *port : {"1", "65535"}) {
		SCOPED_TRACE(port);
		unlink(root.at(kSipConf).c_str());
		save(head + "\"sipPort\":" + port + "}");
		std::vector<std::string> peer = section(conf(), "sip_quv_in");
		EXPECT_NE(std::find(peer.begin(), peer.end(), std::string("port=") + port), peer.end());
	}
}

TEST_F(SipProvisioning, DetachClearsTheDevice) {
	ast_db_put("app", "dev_attached", "SIP/sip_quv_in/0123456789");
	int status = _cloudclientAttachSipDev("0123456789", 0);
	EXPECT_TRUE(pbxhost::log_wait("Cleaning app/dev_attached", 0));
	EXPECT_EQ(attached(), "");
	EXPECT_EQ(consoleCalls(), std::vector<std::string>{"-rx dwello sipdev off"});
	EXPECT_EQ(status, 0);
}

} // namespace
