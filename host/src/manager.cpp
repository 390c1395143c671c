// The manager interface of the host on 127.0.0.1, over HTTP: "/mxml?action=..." with the
// answers in the manager's XML form. It knows three actions: login (one account, from
// pbxhost.conf [manager] user and secret; without an account every login is refused),
// SIPshowpeer (needs the session cookie of a login; the peer's status follows pbxhost.conf
// [sip] registered) and logoff.
//
// The server runs on its own threads (cpp-httplib). A port already in use is an error: it is
// logged and the host runs on without a manager, as the PBX does.
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <httplib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <strings.h>
#include <thread>

namespace pbxhost {

namespace {

constexpr int kDefaultPort = 8088;
constexpr auto kSessionIdle = std::chrono::seconds(60);
constexpr const char *kCookie = "mansession_id";

struct Manager {
	std::mutex mutex;
	std::unique_ptr<httplib::Server> server;
	std::thread thread;
	int port = 0;
	std::string user;
	std::string secret;
	std::map<std::string, std::chrono::steady_clock::time_point> sessions;
};

Manager &mgr() {
	static Manager m;
	return m;
}

void wipe(std::string &s) {
	if (!s.empty())
		explicit_bzero(s.data(), s.size());
	s.clear();
}

std::string xml_escape(const std::string &in) {
	std::string out;
	for (char c : in) {
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '\'': out += "&apos;"; break;
		case '"': out += "&quot;"; break;
		default:
			if (static_cast<unsigned char>(c) >= 0x20 || c == '\t')
				out += c;
		}
	}
	return out;
}

// Outside text for a log line: printable characters only, bounded.
std::string printable(const std::string &in) {
	std::string out;
	for (char c : in.substr(0, 64))
		out += (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) ? c : '?';
	return out;
}

// One answer: <ajax-response> with one <response> holding one <generic> element whose
// attributes are the given (name, value) pairs.
std::string answer(const std::vector<std::pair<std::string, std::string>> &attrs) {
	std::string out = "<ajax-response>\n<response type='object' id='unknown'><generic";
	for (auto &a : attrs)
		out += " " + a.first + "='" + xml_escape(a.second) + "'";
	out += " /></response>\n</ajax-response>\n";
	return out;
}

bool same_secret(const std::string &a, const std::string &b) {
	// Compares every byte, so the time taken does not tell how much of a guess was right.
	unsigned char diff = static_cast<unsigned char>(a.size() != b.size());
	for (size_t i = 0; i < a.size(); ++i)
		diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
	return diff == 0;
}

std::string new_session_id() {
	unsigned char bytes[16];
	std::ifstream urandom("/dev/urandom", std::ios::binary);
	if (!urandom.read(reinterpret_cast<char *>(bytes), sizeof bytes)) {
		std::random_device rd;
		for (auto &b : bytes)
			b = static_cast<unsigned char>(rd());
	}
	static const char hex[] = "0123456789abcdef";
	std::string id;
	for (unsigned char b : bytes) {
		id += hex[b >> 4];
		id += hex[b & 15];
	}
	return id;
}

std::string session_of(const httplib::Request &req) {
	std::string cookies = req.get_header_value("Cookie");
	std::string key = std::string(kCookie) + "=";
	size_t pos = 0;
	while ((pos = cookies.find(key, pos)) != std::string::npos) {
		if (pos == 0 || cookies[pos - 1] == ' ' || cookies[pos - 1] == ';') {
			size_t start = pos + key.size();
			size_t end = cookies.find(';', start);
			std::string v = cookies.substr(start, end == std::string::npos ? std::string::npos : end - start);
			if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
				v = v.substr(1, v.size() - 2);
			return v;
		}
		pos += key.size();
	}
	return "";
}

// True when id names a live session; refreshes it.
bool session_valid(const std::string &id) {
	Manager &m = mgr();
	std::lock_guard<std::mutex> lock(m.mutex);
	auto now = std::chrono::steady_clock::now();
	for (auto it = m.sessions.begin(); it != m.sessions.end();) {
		if (now - it->second > kSessionIdle)
			it = m.sessions.erase(it);
		else
			++it;
	}
	auto it = id.empty() ? m.sessions.end() : m.sessions.find(id);
	if (it == m.sessions.end())
		return false;
	it->second = now;
	return true;
}

// A setting of pbxhost.conf, "" when absent.
std::string host_setting(const char *section, const char *key) {
	ast_config *cfg = ast_config_load2("pbxhost.conf", "pbxhost", ast_flags{0});
	std::string value;
	if (cfg == CONFIG_STATUS_FILEMISSING || cfg == CONFIG_STATUS_FILEINVALID)
		return value;
	for (ast_variable *v = ast_variable_browse(cfg, section); v; v = v->next)
		if (strcasecmp(v->name, key) == 0)
			value = v->value;
	ast_config_destroy(cfg);
	return value;
}

void handle_mxml(const httplib::Request &req, httplib::Response &res) {
	Manager &m = mgr();
	std::string action = req.get_param_value("action");
	std::vector<std::pair<std::string, std::string>> attrs;
	std::string actionid = req.get_param_value("actionid");
	auto with_id = [&](std::vector<std::pair<std::string, std::string>> a) {
		if (!actionid.empty())
			a.emplace_back("actionid", actionid);
		return a;
	};
	if (strcasecmp(action.c_str(), "login") == 0) {
		std::string user = req.get_param_value("username");
		std::string secret = req.get_param_value("secret");
		bool ok;
		{
			std::lock_guard<std::mutex> lock(m.mutex);
			ok = !m.user.empty() && !m.secret.empty() && user == m.user && same_secret(secret, m.secret);
		}
		wipe(secret);
		if (!ok) {
			ast_log(LOG_NOTICE, "Manager: login of '%s' refused\n", printable(user).c_str());
			attrs = with_id({{"response", "Error"}, {"message", "Authentication failed"}});
		} else {
			std::string id = new_session_id();
			{
				std::lock_guard<std::mutex> lock(m.mutex);
				m.sessions[id] = std::chrono::steady_clock::now();
			}
			res.set_header("Set-Cookie", std::string(kCookie) + "=\"" + id + "\"; Version=1; Max-Age=60; Path=/; HttpOnly");
			ast_log(LOG_NOTICE, "Manager: '%s' logged in\n", printable(user).c_str());
			attrs = with_id({{"response", "Success"}, {"message", "Authentication accepted"}});
		}
	} else if (strcasecmp(action.c_str(), "SIPshowpeer") == 0) {
		if (!session_valid(session_of(req))) {
			attrs = with_id({{"response", "Error"}, {"message", "Permission denied"}});
		} else {
			std::string peer = req.get_param_value("peer");
			if (peer.empty()) {
				attrs = with_id({{"response", "Error"}, {"message", "Peer: <name> missing."}});
			} else {
				bool registered = strcasecmp(host_setting("sip", "registered").c_str(), "yes") == 0;
				attrs = with_id({{"response", "Success"}, {"channeltype", "SIP"}, {"objectname", peer},
					{"status", registered ? "OK (1 ms)" : "UNREACHABLE"}});
			}
		}
	} else if (strcasecmp(action.c_str(), "logoff") == 0) {
		std::string id = session_of(req);
		{
			std::lock_guard<std::mutex> lock(m.mutex);
			m.sessions.erase(id);
		}
		attrs = with_id({{"response", "Goodbye"}, {"message", "Session closed"}});
	} else {
		attrs = with_id({{"response", "Error"}, {"message", "Invalid/unknown command"}});
	}
	res.set_content(answer(attrs), "text/xml");
}

} // namespace

int manager_start() {
	Manager &m = mgr();
	std::string port_text = host_setting("manager", "port");
	int port = kDefaultPort;
	if (!port_text.empty()) {
		char *end = nullptr;
		long p = strtol(port_text.c_str(), &end, 10);
		if (*end || p < 0 || p > 65535)
			ast_log(LOG_WARNING, "Manager: port '%s' of pbxhost.conf is not a port; using %d\n", printable(port_text).c_str(), kDefaultPort);
		else
			port = static_cast<int>(p);
	}
	std::string user = host_setting("manager", "user");
	std::string secret = host_setting("manager", "secret");
	if (user.empty() || secret.empty())
		ast_log(LOG_NOTICE, "Manager: no account in pbxhost.conf [manager] (user, secret); every login will be refused\n");

	auto server = std::make_unique<httplib::Server>();
	server->Get("/mxml", handle_mxml);
	// One request per connection: a stop then never waits for an idle kept-alive client.
	server->set_keep_alive_max_count(1);
	// Address reuse only, as the PBX's own HTTP server: a restart binds again at once, but a port
	// another program (another host in its own root) listens on is in use, never shared.
	server->set_socket_options([](socket_t sock) {
		int yes = 1;
		setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
	});
	int bound;
	if (port == 0) {
		bound = server->bind_to_any_port("127.0.0.1");
	} else {
		bound = server->bind_to_port("127.0.0.1", port) ? port : -1;
	}
	if (bound <= 0) {
		ast_log(LOG_ERROR, "Manager: unable to listen on 127.0.0.1:%d (%s); the host runs without a manager interface\n", port,
			strerror(errno));
		wipe(secret);
		return -1;
	}
	std::lock_guard<std::mutex> lock(m.mutex);
	m.user = user;
	m.secret = secret;
	wipe(secret);
	m.port = bound;
	m.server = std::move(server);
	httplib::Server *srv = m.server.get();
	m.thread = std::thread([srv] { srv->listen_after_bind(); });
	// A stop before the server runs would not reach it; wait (bounded) until it runs.
	for (int i = 0; i < 2000 && !srv->is_running(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ast_log(LOG_NOTICE, "Manager listening on 127.0.0.1:%d\n", bound);
	return 0;
}

void manager_stop() {
	Manager &m = mgr();
	std::unique_ptr<httplib::Server> server;
	std::thread t;
	{
		std::lock_guard<std::mutex> lock(m.mutex);
		if (!m.server)
			return;
		m.server->stop();
		t = std::move(m.thread);
		server = std::move(m.server);
		m.port = 0;
		wipe(m.secret);
		m.user.clear();
		m.sessions.clear();
	}
	if (t.joinable())
		t.join();
}

int manager_port() {
	Manager &m = mgr();
	std::lock_guard<std::mutex> lock(m.mutex);
	return m.port;
}

} // namespace pbxhost
