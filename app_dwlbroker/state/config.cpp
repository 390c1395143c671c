// The configuration file "dwlbroker.conf", section "cloud", read at load and reload.
#include "state/config.h"

#include "common/bounded_text.h"
#include "common/child_process.h"
#include "common/child_status.h"
#include "common/unique_fd.h"
#include "state/cloud_client.h"
#include "state/config_file.h"

#include <mbedtls/platform_util.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/pbx.h"

char sz_MgrUser[64];
char sz_MgrSecret[64];
int32_t s32_MgrPort = 8088;

namespace {

constexpr char kConfigFile[] = "dwlbroker.conf";
constexpr char kDeriveUid[] = "0000000000";
constexpr char kRadioCommand[] = "asterisk -rx 'kt400x RFPI get'";
constexpr char kRadioIdentityStart[] = "00092";
constexpr int32_t kDefaultMgrPort = 8088;
constexpr char kDefaultMgrSecret[] = "pondwake";
// The relogin timer returns its period in milliseconds as an int, and a timer that returns 0
// is not run again: the period is held between one minute and what that int can carry.
constexpr int64_t kMinValtmMinutes = 1;
constexpr int64_t kMaxValtmMinutes = INT32_MAX / 1000 / 60;

// Copies a value into its field; a value that does not fit is cut, with a warning that names
// the key (never the value).
template <size_t N> void takeText(char (&field)[N], const char *key, const char *value) {
	if (!dwl::textCopy(field, value))
		ast_log(LOG_WARNING, "value of %s is longer than %zu characters: cut\n", key, N - 1);
}

// Decimal number as the loader reads it: text that is not a number gives 0, trailing
// characters are ignored; values beyond 32 bits are held at the limit.
int32_t toNumber(const char *text) {
	long long value = std::strtoll(text, nullptr, 10);
	if (value > INT32_MAX)
		return INT32_MAX;
	if (value < INT32_MIN)
		return INT32_MIN;
	return static_cast<int32_t>(value);
}

// Runs the radio command and returns its output (at most 119 characters) in out. False when
// the command cannot be started or does not end with status 0, with a warning that says why.
bool radioIdentityRead(char (&out)[120]) {
	std::memset(out, 0, sizeof(out));
	// The command's exit status decides; the host would reap it before it could be read.
	dwl::ChildStatusKept statusKept;
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0) {
		ast_log(LOG_WARNING, "cannot run %s: %s\n", kRadioCommand, std::strerror(errno));
		return false;
	}
	dwl::UniqueFd output(ends[0]);
	dwl::ShellOptions options;
	options.standardOutput = ends[1];
	pid_t pid = dwl::shellStart(statusKept, kRadioCommand, options);
	int started = errno;
	close(ends[1]);
	if (pid < 0) {
		ast_log(LOG_WARNING, "cannot run %s: %s\n", kRadioCommand, std::strerror(started));
		return false;
	}
	// The whole output is read (what does not fit is dropped), so that the command is not
	// stopped by a broken pipe.
	size_t got = 0;
	char discard[256];
	for (;;) {
		char *at = got < sizeof(out) - 1 ? out + got : discard;
		size_t room = got < sizeof(out) - 1 ? sizeof(out) - 1 - got : sizeof(discard);
		ssize_t n = read(output.get(), at, room);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		if (at != discard)
			got += static_cast<size_t>(n);
	}
	int status = 0;
	pid_t done;
	while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
	}
	if (done != pid) {
		ast_log(LOG_WARNING, "%s: its exit status is lost: %s\n", kRadioCommand, std::strerror(errno));
		return false;
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		if (WIFEXITED(status))
			ast_log(LOG_WARNING, "%s ended with status %d\n", kRadioCommand, WEXITSTATUS(status));
		else
			ast_log(LOG_WARNING, "%s did not end by itself\n", kRadioCommand);
		return false;
	}
	return true;
}

// Derives the gateway identifier from the radio identity and writes it back into the file.
// 0 done, -1 the load declines (with a warning that says why).
int udidDerive(ast_config *cfg) {
	char output[120];
	if (!radioIdentityRead(output)) {
		ast_log(LOG_WARNING, "uid %s asks for the radio identity, which could not be read: not loaded\n", kDeriveUid);
		return -1;
	}
	const char *start = std::strstr(output, kRadioIdentityStart);
	if (!start) {
		ast_log(LOG_WARNING, "uid %s asks for the radio identity, but %s printed no \"%s\": not loaded\n", kDeriveUid,
			kRadioCommand, kRadioIdentityStart);
		return -1;
	}
	// The identifier ends at the first line end of the output.
	size_t len = std::strcspn(start, "\r\n");
	if (len >= sizeof(gst_CloudClient.sz_Udid))
		ast_log(LOG_WARNING, "radio identity longer than %zu characters: cut\n",
			sizeof(gst_CloudClient.sz_Udid) - 1);
	dwl::textCopyBytes(gst_CloudClient.sz_Udid, start, len);
	ast_log(LOG_NOTICE, "kt400x uid: %s\n", gst_CloudClient.sz_Udid);
	ast_db_put("mgmt/dwello", "uid", gst_CloudClient.sz_Udid);

	ast_category *cloud = ast_category_get(cfg, "cloud");
	if (cloud) {
		ast_log(LOG_NOTICE, "Update UDID\n");
		ast_variable_update(cloud, "uid", gst_CloudClient.sz_Udid, nullptr, 0);
		ast_config_text_file_save(kConfigFile, cfg, "AppDwlbroker");
	}
	return 0;
}

void managerDefaults() {
	dwl::textClear(sz_MgrUser);
	dwl::textCopy(sz_MgrUser, "mgr");
	// The manager account's secret is a setting; without the key the gateway's own account
	// ("mgr", "pondwake") is asked, as it always was.
	mbedtls_platform_zeroize(sz_MgrSecret, sizeof(sz_MgrSecret));
	dwl::textCopy(sz_MgrSecret, kDefaultMgrSecret);
	s32_MgrPort = kDefaultMgrPort;
}

} // namespace

int _dwlBrokerLoadConfig() {
	std::memset(&gst_CloudClient, 0, sizeof(gst_CloudClient));
	managerDefaults();

	ConfigPtr cfg = _dwlBrokerConfigLoad(kConfigFile, "  ");
	if (!cfg)
		return -1;

	for (ast_variable *v = ast_variable_browse(cfg.get(), "cloud"); v;) {
		// The next entry is taken first: writing the derived identifier back may replace
		// this one.
		ast_variable *next = v->next;
		const char *key = v->name;
		const char *value = v->value ? v->value : "";
		if (!strcasecmp(key, "enable")) {
			ast_log(LOG_NOTICE, "enable: %s\n", value);
			if (!strcasecmp(value, "no")) {
				_cloudclientRequestStateSet(E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED);
				return -1;
			}
		} else if (!strcasecmp(key, "srv_url")) {
			ast_log(LOG_NOTICE, "srv_url: %s\n", value);
			takeText(gst_CloudClient.sz_Url, "srv_url", value);
		} else if (!strcasecmp(key, "user")) {
			ast_log(LOG_NOTICE, "user: %s\n", value);
			takeText(gst_CloudClient.sz_User, "user", value);
		} else if (!strcasecmp(key, "pwd")) {
			takeText(gst_CloudClient.sz_Pwd, "pwd", value);
		} else if (!strcasecmp(key, "uid")) {
			ast_log(LOG_NOTICE, "uid: %s\n", value);
			if (std::strcmp(value, kDeriveUid) != 0) {
				takeText(gst_CloudClient.sz_Udid, "uid", value);
				ast_db_put("mgmt/dwello", "uid", gst_CloudClient.sz_Udid);
			} else if (udidDerive(cfg.get()) < 0) {
				return -1;
			}
		} else if (!strcasecmp(key, "phase")) {
			s32_Phase = toNumber(value);
			ast_log(LOG_NOTICE, "phase: %d\n", s32_Phase);
		} else if (!strcasecmp(key, "valtm")) {
			int64_t minutes = toNumber(value);
			if (minutes < kMinValtmMinutes || minutes > kMaxValtmMinutes) {
				int64_t held = minutes < kMinValtmMinutes ? kMinValtmMinutes : kMaxValtmMinutes;
				ast_log(LOG_WARNING, "valtm %s outside %lld..%lld minutes: %lld taken\n", value,
					static_cast<long long>(kMinValtmMinutes),
					static_cast<long long>(kMaxValtmMinutes), static_cast<long long>(held));
				minutes = held;
			}
			s32_ReLoginPeriod = static_cast<int32_t>(minutes * 60);
			ast_log(LOG_NOTICE, "valtm: %d\n", s32_ReLoginPeriod);
		} else if (!strcasecmp(key, "mgr_user")) {
			takeText(sz_MgrUser, "mgr_user", value);
		} else if (!strcasecmp(key, "mgr_secret")) {
			takeText(sz_MgrSecret, "mgr_secret", value);
		} else if (!strcasecmp(key, "mgr_port")) {
			int32_t port = toNumber(value);
			if (port < 1 || port > 65535) {
				ast_log(LOG_WARNING, "mgr_port %s is not a port: %d taken\n", value, kDefaultMgrPort);
				port = kDefaultMgrPort;
			}
			s32_MgrPort = port;
		}
		v = next;
	}

	if (s32_Phase < 4)
		return -1;
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_REGISTERED);
	return 0;
}
