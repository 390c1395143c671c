// The provisioning answer as the cloud's SIP peer: section [sip_quv_in] and the register line
// of [general] in the host's sip.conf, written key by key with minIni.
//
// What the file can hold. Every value goes into a "key=value" line, which the host's SIP
// parser and minIni must both read back as it was sent. A received value (and the register
// text built from them) is refused, and the file left as it was, when it
//   - is longer than 79 characters (it would have to be cut),
//   - holds a control character (0x00-0x1F, 0x7F: above all a line break, which would start a
//     new line, possibly a "[section]" of its own),
//   - holds a double quote, ';' or '#' (minIni would write the value in quotes and take a
//     comment off it, which the host reads differently), or
//   - begins or ends with a blank (minIni drops leading blanks when it reads, and writes a
//     trailing blank in quotes).
// An answer that lacks one of the four keys is refused too: writing its empty value would
// throw away the working account. So is a value that is not a quoted text (the field reader
// would take an unquoted word with what follows it, and the comma after an empty text ""),
// except a port written as a bare number from 1 to 65535, which is taken as its digits. A port
// is a number in either form: a text holding anything but such a number is refused too.
// A refused answer, and one that cannot be written, still attaches the SIP device: the
// account held so far stays in force.
//
// The register line names the transport and the port of the peer
// ("tcp://name:password@host:port/udid"): without them the host's SIP driver registers over UDP
// to port 5060 of the host, whatever port the cloud gave. The driver takes the peer's TCP only
// when [general] has tcpenable switched on (it is off by default): a [general] without a
// tcpenable entry gets "tcpenable=yes"; an entry of the integrator's stays as it is. The
// [general] defaultexpiry is never written: it is the gateway's own handsets' too.
//
// The entries are written into a copy of the file, whose content then replaces it in one step
// and is on storage before the host is told to reload it, so neither the host nor a crash or
// power cut ever finds half an account or an empty file, and a failure leaves the file as it
// was. The file holds the
// SIP password in the clear (the host needs it so), so it is kept readable by its owner only.
// The copy lives in a working folder of its own that only the owner can enter: minIni rewrites
// the file it is given through a temporary file beside it, made with the process's default
// mode, which must not lie open to others while it holds the password. The file that takes
// sip.conf's place is made 0600 from the start. A crash leaves the folder behind: it is
// removed at the next load or provisioning.
#include "protocol/sip_provisioning.h"

#include "common/bounded_text.h"
#include "common/durable_file.h"
#include "common/root_path.h"
#include "state/cloud_client.h"
#include "state/json_reader.h"

#include <mbedtls/platform_util.h>
#include <minIni.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

namespace {

constexpr char kSipConf[] = "/opt/asterisk/etc/asterisk/sip.conf";
constexpr char kSection[] = "sip_quv_in";
constexpr char kNoName[] = "no name";
// The peer's transport: its "transport" entry and the scheme of its register line.
constexpr char kTransport[] = "tcp";
// Received values hold at most 79 characters; one byte more shows a longer one.
constexpr size_t kValueMax = 79;
constexpr size_t kStoredBuf = 128;

// The four received values; wiped when done (the password is a secret).
struct SipAccount {
	char name[kValueMax + 2] = {};
	char password[kValueMax + 2] = {};
	char host[kValueMax + 2] = {};
	char port[kValueMax + 2] = {};
	~SipAccount() {
		mbedtls_platform_zeroize(name, sizeof name);
		mbedtls_platform_zeroize(password, sizeof password);
		mbedtls_platform_zeroize(host, sizeof host);
		mbedtls_platform_zeroize(port, sizeof port);
	}
};

// Why sip.conf cannot hold the value as it stands; null when it can.
const char *refusal(const char *value) {
	size_t len = std::strlen(value);
	if (len > kValueMax)
		return "longer than 79 characters";
	for (const auto *p = reinterpret_cast<const unsigned char *>(value); *p; p++) {
		if (*p < 0x20 || *p == 0x7F)
			return "line break or control character";
		if (*p == '"' || *p == ';' || *p == '#')
			return "quote or comment character";
	}
	if (len > 0 && (value[0] == ' ' || value[len - 1] == ' '))
		return "leading or trailing blank";
	return nullptr;
}

// The port number written from at on: 1 to 65535 in at most 6 digits (leading zeros allowed);
// *stop is the first byte after the digits. 0 when there is no such number.
long portNumber(const char *at, const char *end, const char **stop) {
	long port = 0;
	const char *p = at;
	while (p < end && *p >= '0' && *p <= '9' && p - at < 6)
		port = port * 10 + (*p++ - '0');
	*stop = p;
	return p == at || port < 1 || port > 65535 ? 0 : port;
}

// A port written as a bare decimal number (the reader would take the digits together with
// whatever follows them up to the next quote): 1 to 65535, ended by a comma, a closing brace,
// white space or the end of the answer. Its digits into dest; false for anything else.
bool barePort(const char *at, const char *end, char (&dest)[kValueMax + 2]) {
	const char *p = nullptr;
	long port = portNumber(at, end, &p);
	bool ended = p == end || *p == ',' || *p == '}' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n';
	if (!port || !ended)
		return false;
	dwl::textClear(dest);
	DWL_TEXT_FORMAT(dest, "%ld", port);
	return true;
}

// A port received as a text holds the same number and nothing else ("5060abc" is no port):
// dest becomes its digits. False, dest left, for anything else.
bool quotedPort(char (&dest)[kValueMax + 2]) {
	const char *end = dest + strnlen(dest, sizeof dest);
	const char *p = nullptr;
	long port = portNumber(dest, end, &p);
	if (!port || p != end)
		return false;
	dwl::textClear(dest);
	DWL_TEXT_FORMAT(dest, "%ld", port);
	return true;
}

// One received value. Each key carries a text and is taken only from a quoted text; the port
// may also be a bare decimal number. A value in any other form (an unquoted word, the
// comma that the reader takes after an empty text "", separators without a colon) is refused
// like an absent one.
bool readValue(const char *answer, uint32_t len, const char *key, char (&dest)[kValueMax + 2], bool numeric = false) {
	const char *end = answer ? answer + len : nullptr;
	if (!answer || !_cloudclientJsonString(answer, end, key, dest)) {
		bool quoted = false;
		const char *at = answer ? _cloudclientJsonValueStart(answer, end, key, &quoted) : nullptr;
		if (numeric && at && !quoted && barePort(at, end, dest))
			return true;
		ast_log(LOG_WARNING, "provisioning answer without %s: sip.conf left as it was\n", key);
		return false;
	}
	bool quoted = false;
	const char *at = _cloudclientJsonValueStart(answer, end, key, &quoted);
	if (!quoted && !(numeric && at && barePort(at, end, dest))) {
		dwl::textClear(dest);
		ast_log(LOG_WARNING, "provisioning value %s is not a text: refused like an absent one, sip.conf left as it was\n",
			key);
		return false;
	}
	if (const char *why = refusal(dest)) {
		ast_log(LOG_WARNING, "provisioning value %s refused (%s): sip.conf left as it was\n", key, why);
		return false;
	}
	if (numeric && quoted && !quotedPort(dest)) {
		dwl::textClear(dest);
		ast_log(LOG_WARNING, "provisioning value %s refused (not a port number from 1 to 65535): sip.conf left as it was\n",
			key);
		return false;
	}
	return true;
}

// The stored value of key counts as the received one only when present, not empty and equal.
bool storedEquals(const std::string &file, const char *key, const char *received) {
	char stored[kStoredBuf] = {};
	ini_gets(kSection, key, kNoName, stored, sizeof stored, file.c_str());
	bool same = std::strcmp(stored, kNoName) != 0 && stored[0] != '\0' && std::strcmp(stored, received) == 0;
	mbedtls_platform_zeroize(stored, sizeof stored);
	return same;
}

struct Fd {
	int fd = -1;
	~Fd() {
		if (fd >= 0)
			close(fd);
	}
};

// A private working folder (0700) beside sip.conf for the copy and minIni's temporary files;
// removed with whatever is left in it.
class WorkFolder {
public:
	explicit WorkFolder(const std::string &file) {
		std::string dir = file.substr(0, file.rfind('/') + 1);
		std::string tmpl = dir + ".sip.conf.XXXXXX";
		if (mkdtemp(tmpl.data()))
			path_ = tmpl;
		else
			ast_log(LOG_WARNING, "cannot make a working folder beside %s: %s; sip.conf left as it was\n", file.c_str(),
				std::strerror(errno));
	}
	WorkFolder(const WorkFolder &) = delete;
	WorkFolder &operator=(const WorkFolder &) = delete;
	~WorkFolder() {
		if (path_.empty())
			return;
		if (DIR *d = opendir(path_.c_str())) {
			while (struct dirent *e = readdir(d))
				if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
					unlinkat(dirfd(d), e->d_name, 0);
			closedir(d);
		}
		rmdir(path_.c_str());
	}
	bool ok() const { return !path_.empty(); }
	std::string copy() const { return path_ + "/sip.conf"; }
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

// Copies sip.conf into a fresh working copy (owner-only); a missing sip.conf gives an empty
// copy. False, with a warning, when sip.conf exists but cannot be read.
bool makeWorkingCopy(const std::string &file, const std::string &copy) {
	Fd in;
	in.fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (in.fd < 0 && errno != ENOENT) {
		ast_log(LOG_WARNING, "cannot read %s: %s; left as it was\n", file.c_str(), std::strerror(errno));
		return false;
	}
	if (in.fd >= 0) {
		struct stat st;
		if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
			ast_log(LOG_WARNING, "%s is not a regular file; left as it was\n", file.c_str());
			return false;
		}
	}
	Fd out;
	out.fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (out.fd < 0) {
		ast_log(LOG_WARNING, "cannot write %s: %s; sip.conf left as it was\n", copy.c_str(), std::strerror(errno));
		return false;
	}
	char block[4096];
	while (in.fd >= 0) {
		ssize_t n = read(in.fd, block, sizeof block);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			ast_log(LOG_WARNING, "cannot read %s: %s; left as it was\n", file.c_str(), std::strerror(errno));
			return false;
		}
		if (n == 0)
			break;
		for (ssize_t done = 0; done < n;) {
			ssize_t w = write(out.fd, block + done, static_cast<size_t>(n - done));
			if (w < 0 && errno == EINTR)
				continue;
			if (w <= 0) {
				ast_log(LOG_WARNING, "cannot write %s: %s; sip.conf left as it was\n", copy.c_str(), std::strerror(errno));
				return false;
			}
			done += w;
		}
	}
	return true;
}

// A value the host's SIP driver reads as "off" (every other value, an empty one too, is on).
bool switchedOff(const char *value) {
	for (const char *off : {"no", "false", "n", "f", "0", "off"})
		if (strcasecmp(value, off) == 0)
			return true;
	return false;
}

// [general] holds a tcpenable entry (of any value). One that switches TCP off is the
// integrator's to keep, but the peer is then reached over UDP only: said with a warning.
bool hasTcpEnable(const char *file, bool warn = false) {
	char stored[kStoredBuf] = {};
	ini_gets("general", "tcpenable", kNoName, stored, sizeof stored, file);
	if (std::strcmp(stored, kNoName) == 0)
		return false;
	if (warn && switchedOff(stored))
		ast_log(LOG_WARNING, "sip.conf [general] tcpenable=%s: the SIP driver drops the cloud peer's transport %s\n",
			stored, kTransport);
	return true;
}

// The register line of [general] is the one of this account.
bool storedRegisterEquals(const std::string &file, const char *registerText) {
	char stored[kStoredBuf * 2 + 8] = {};
	ini_gets("general", "register", kNoName, stored, sizeof stored, file.c_str());
	bool same = std::strcmp(stored, registerText) == 0;
	mbedtls_platform_zeroize(stored, sizeof stored);
	return same;
}

// The entries of the account, in their order, into the working copy.
bool writeAccount(const char *copy, const char *registerText, const SipAccount &account) {
	bool ok = ini_puts("general", "register", registerText, copy) != 0;
	if (ok && !hasTcpEnable(copy, true))
		ok = ini_puts("general", "tcpenable", "yes", copy) != 0;
	ok = ok && ini_puts(kSection, "type", "peer", copy);
	ok = ok && ini_puts(kSection, "context", "quv_in", copy);
	ok = ok && ini_puts(kSection, "host", account.host, copy);
	ok = ok && ini_puts(kSection, "fromdomain", account.host, copy);
	ok = ok && ini_puts(kSection, "username", account.name, copy);
	ok = ok && ini_puts(kSection, "fromuser", account.name, copy);
	ok = ok && ini_puts(kSection, "secret", account.password, copy);
	ok = ok && ini_puts(kSection, "insecure", "invite", copy);
	ok = ok && ini_puts(kSection, "directmedia", "nonat", copy);
	ok = ok && ini_putl(kSection, "qualifyfreq", 60, copy);
	ok = ok && ini_putl(kSection, "qualify", 12000, copy);
	ok = ok && ini_putl(kSection, "defaultexpiry", 36000, copy);
	ok = ok && ini_puts(kSection, "nat", "yes", copy);
	ok = ok && ini_puts(kSection, "port", account.port, copy);
	ok = ok && ini_puts(kSection, "transport", kTransport, copy);
	ok = ok && ini_puts(kSection, "disallow", "all", copy);
	ok = ok && ini_puts(kSection, "allow", "alaw", copy);
	ok = ok && ini_putl(kSection, "rtptimeout", 60, copy);
	ok = ok && ini_putl(kSection, "rtpholdtimeout", 300, copy);
	ok = ok && ini_putl(kSection, "rtpkeepalive", 1, copy);
	return ok;
}

bool warnLeft(const std::string &file) {
	ast_log(LOG_WARNING, "cannot write the SIP account into %s: left as it was\n", file.c_str());
	return false;
}

// The whole working copy into text (the file is small: a few kilobytes). False, with a
// warning, when it cannot be read.
bool copyRead(const std::string &copy, std::string &text) {
	Fd in;
	in.fd = open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (in.fd < 0) {
		ast_log(LOG_WARNING, "cannot read %s: %s; sip.conf left as it was\n", copy.c_str(), std::strerror(errno));
		return false;
	}
	// Room for all of it at once: a text that grew in steps would leave copies of the
	// password behind unwiped.
	struct stat st;
	if (fstat(in.fd, &st) == 0 && st.st_size > 0)
		text.reserve(static_cast<size_t>(st.st_size));
	char block[4096];
	for (;;) {
		ssize_t n = read(in.fd, block, sizeof block);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			ast_log(LOG_WARNING, "cannot read %s: %s; sip.conf left as it was\n", copy.c_str(), std::strerror(errno));
			mbedtls_platform_zeroize(block, sizeof block);
			return false;
		}
		if (n == 0)
			break;
		text.append(block, static_cast<size_t>(n));
	}
	mbedtls_platform_zeroize(block, sizeof block);
	return true;
}

// Text that holds the SIP password: wiped before its memory goes.
struct SecretText {
	std::string text;
	~SecretText() { mbedtls_platform_zeroize(text.data(), text.size()); }
};

// sip.conf with the account written into it: minIni edits a copy in a private working folder,
// whose content then replaces sip.conf in one step, on storage before the host is told to
// reload it (common/durable_file.h). False, with a warning, when sip.conf is left as it was.
bool replaceSipConf(const std::string &file, const char *registerText, const SipAccount &account) {
	WorkFolder work(file);
	if (!work.ok())
		return false;
	std::string copy = work.copy();
	if (!makeWorkingCopy(file, copy))
		return false;
	SecretText edited;
	if (!writeAccount(copy.c_str(), registerText, account) || !copyRead(copy, edited.text))
		return warnLeft(file);
	if (dwl::fileReplace(file, edited.text.data(), edited.text.size(), work.path()) != 0) {
		ast_log(LOG_WARNING, "cannot replace %s: %s\n", file.c_str(), std::strerror(errno));
		return warnLeft(file);
	}
	return true;
}

struct RegisterText {
	char text[256] = {};
	~RegisterText() { mbedtls_platform_zeroize(text, sizeof text); }
};

} // namespace

namespace {

enum class SipSave { Refused, Identical, Written };

// The account of the answer into sip.conf, unless it is refused or already there.
SipSave accountSave(const char *answer, uint32_t len) {
	SipAccount account;
	if (!readValue(answer, len, "sipName", account.name) || !readValue(answer, len, "sipPassword", account.password) ||
	    !readValue(answer, len, "sipHost", account.host) || !readValue(answer, len, "sipPort", account.port, true))
		return SipSave::Refused;

	RegisterText reg;
	const char *udid = gst_CloudClient.sz_Udid;
	if (!DWL_TEXT_FORMAT(reg.text, ">%s://%s:%s@%s:%s/%s", kTransport, account.name, account.password, account.host,
		    account.port, udid)) {
		ast_log(LOG_WARNING, "register line longer than %zu characters: sip.conf left as it was\n", sizeof reg.text - 1);
		return SipSave::Refused;
	}
	if (const char *why = refusal(udid)) {
		ast_log(LOG_WARNING, "gateway identifier refused for the register line (%s): sip.conf left as it was\n", why);
		return SipSave::Refused;
	}

	std::string file = dwl::rootPath(kSipConf);
	// The reads below open the file the ordinary way: a pipe or a device in its place would
	// hold the worker for ever. Only a regular file (or none yet) is read and replaced.
	struct stat st;
	if (lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		ast_log(LOG_WARNING, "%s is not a regular file; left as it was\n", file.c_str());
		return SipSave::Refused;
	}
	// The account counts as stored only when the register line and the tcpenable entry are
	// there too: a gateway whose file an earlier module wrote (its register line without port
	// and transport) gets them at the first provisioning.
	if (storedEquals(file, "username", account.name) && storedEquals(file, "secret", account.password) &&
	    storedEquals(file, "host", account.host) && storedEquals(file, "port", account.port) &&
	    storedRegisterEquals(file, reg.text) && hasTcpEnable(file.c_str())) {
		ast_log(LOG_NOTICE, "Identical Sip Configuration. Don't reload\n");
		return SipSave::Identical;
	}
	return replaceSipConf(file, reg.text, account) ? SipSave::Written : SipSave::Refused;
}

} // namespace

void _cloudclientSipWorkCopiesRemove() {
	try {
		dwl::staleCopiesRemove(dwl::rootPath(kSipConf));
	} catch (...) {
		ast_log(LOG_ERROR, "SIP provisioning failed: out of memory\n");
	}
}

void _cloudclientSipConfigSave(const char *answer, uint32_t len) {
	SipSave saved = SipSave::Refused;
	_cloudclientSipWorkCopiesRemove();
	try {
		saved = accountSave(answer, len);
	} catch (...) {
		ast_log(LOG_ERROR, "SIP provisioning failed: out of memory\n");
	}
	// The device is attached after every provisioning answer, also one that was refused or
	// could not be written: the account held so far stays in force.
	_cloudclientAttachSipDev(gst_CloudClient.sz_Udid, 1);
	if (saved != SipSave::Written)
		return;
	ast_log(LOG_NOTICE, "Sip configuration is reloading\n");
	_cloudclientHostCommand("/opt/asterisk/sbin/asterisk -rx 'sip reload' ");
	_cloudclientHostCommand("/opt/asterisk/sbin/asterisk -rx 'dwello update sipdev'");
}
