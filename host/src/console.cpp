// The console socket of the running host, ROOT/var/run/asterisk/asterisk.ctl, and its client.
//
// A client connects, sends one command line ended by a line feed, and reads the command's
// output until the host closes the connection. Each connection is served on its own thread, so
// a command that makes a module run a console command of its own (a module's load asking
// "kt400x RFPI get") is answered while the first one waits.
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace pbxhost {

namespace {

// How long a connection may take to send its command line.
constexpr int kReadTimeoutMs = 10000;
// The longest command line accepted.
constexpr size_t kMaxLine = 64 * 1024;

struct Fd {
	int fd = -1;
	Fd() = default;
	explicit Fd(int f) : fd(f) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd() {
		if (fd >= 0)
			close(fd);
	}
	int release() {
		int f = fd;
		fd = -1;
		return f;
	}
};

// A Unix socket address for path. A path too long for sun_path is reached through the
// folder's descriptor (/proc/self/fd/N/NAME), which dir_fd keeps open.
bool socket_address(const std::string &path, sockaddr_un &addr, Fd &dir_fd) {
	memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	if (path.size() < sizeof addr.sun_path) {
		memcpy(addr.sun_path, path.c_str(), path.size() + 1);
		return true;
	}
	size_t slash = path.rfind('/');
	std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
	std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
	dir_fd.fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dir_fd.fd < 0)
		return false;
	std::string alias = "/proc/self/fd/" + std::to_string(dir_fd.fd) + "/" + name;
	if (alias.size() >= sizeof addr.sun_path)
		return false;
	memcpy(addr.sun_path, alias.c_str(), alias.size() + 1);
	return true;
}

int connect_to(const std::string &path) {
	sockaddr_un addr;
	Fd dir;
	if (!socket_address(path, addr, dir))
		return -1;
	Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (s.fd < 0)
		return -1;
	if (connect(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
		return -1;
	return s.release();
}

std::mutex server_mutex;
int listen_fd = -1;
int wake_pipe[2] = {-1, -1};
std::thread acceptor;
std::list<std::thread> connections;
std::list<std::thread::id> finished;
std::string socket_path;

bool read_line(int fd, std::string &line) {
	line.clear();
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		int r = poll(&p, 1, kReadTimeoutMs);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		char buf[1024];
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return !line.empty(); // a client may end the line with its end of data
		line.append(buf, static_cast<size_t>(n));
		size_t nl = line.find('\n');
		if (nl != std::string::npos) {
			line.resize(nl);
			return true;
		}
		if (line.size() > kMaxLine)
			return false;
	}
}

void serve(int fd) {
	Fd conn(fd);
	std::string line;
	if (read_line(conn.fd, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		cli_run(conn.fd, line);
	}
	shutdown(conn.fd, SHUT_WR);
	std::lock_guard<std::mutex> lock(server_mutex);
	finished.push_back(std::this_thread::get_id());
}

// Joins the threads of connections that have ended. Called with server_mutex held.
void reap() {
	for (auto id : finished) {
		for (auto it = connections.begin(); it != connections.end(); ++it) {
			if (it->get_id() == id) {
				it->join();
				connections.erase(it);
				break;
			}
		}
	}
	finished.clear();
}

void accept_loop(int lfd, int wake) {
	pthread_setname_np(pthread_self(), "console");
	for (;;) {
		pollfd p[2] = {{lfd, POLLIN, 0}, {wake, POLLIN, 0}};
		int r = poll(p, 2, -1);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0 || (p[1].revents & (POLLIN | POLLHUP)))
			return;
		if (!(p[0].revents & POLLIN))
			continue;
		int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
		if (c < 0)
			continue;
		std::lock_guard<std::mutex> lock(server_mutex);
		reap();
		try {
			connections.emplace_back(serve, c);
		} catch (const std::exception &e) {
			close(c);
			ast_log(LOG_ERROR, "Console: cannot serve a connection: %s\n", e.what());
		}
	}
}

} // namespace

int console_start() {
	std::string path = console_socket_path();
	// A socket that still answers belongs to a host that runs in this root.
	int probe = connect_to(path);
	if (probe >= 0) {
		close(probe);
		ast_log(LOG_ERROR, "Another host is already running in this root (console socket %s answers)\n", path.c_str());
		return -1;
	}
	unlink(path.c_str());
	sockaddr_un addr;
	Fd dir;
	if (!socket_address(path, addr, dir)) {
		ast_log(LOG_ERROR, "Console socket path %s cannot be used\n", path.c_str());
		return -1;
	}
	// Without close-on-exec, as the PBX opens it: a child that a module starts the plain way
	// holds the listening socket as long as it runs, and a host started again in this root
	// while such a child outlives a crashed one finds the socket answering.
	Fd s(socket(AF_UNIX, SOCK_STREAM, 0));
	if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(s.fd, 16) != 0) {
		ast_log(LOG_ERROR, "Unable to listen on the console socket %s: %s\n", path.c_str(), strerror(errno));
		return -1;
	}
	// Only the host's own user talks to its console.
	chmod(path.c_str(), 0600);
	int p[2];
	if (pipe2(p, O_CLOEXEC) != 0) {
		ast_log(LOG_ERROR, "Console: cannot make a pipe: %s\n", strerror(errno));
		unlink(path.c_str());
		return -1;
	}
	std::lock_guard<std::mutex> lock(server_mutex);
	listen_fd = s.release();
	wake_pipe[0] = p[0];
	wake_pipe[1] = p[1];
	socket_path = path;
	acceptor = std::thread(accept_loop, listen_fd, wake_pipe[0]);
	ast_log(LOG_NOTICE, "Console listening on %s\n", path.c_str());
	return 0;
}

void console_stop(bool wait_for_commands) {
	std::thread acc;
	std::list<std::thread> conns;
	{
		std::lock_guard<std::mutex> lock(server_mutex);
		if (listen_fd < 0)
			return;
		if (write(wake_pipe[1], "x", 1) < 0) {
			// The acceptor also ends when the pipe closes below.
		}
		acc = std::move(acceptor);
	}
	acc.join();
	{
		std::lock_guard<std::mutex> lock(server_mutex);
		if (!wait_for_commands) {
			// The ended connections are joined; those whose command still runs are left to it.
			reap();
			for (auto &t : connections)
				t.detach();
			connections.clear();
		}
		conns.swap(connections);
		finished.clear();
	}
	for (auto &t : conns)
		t.join();
	std::lock_guard<std::mutex> lock(server_mutex);
	close(listen_fd);
	close(wake_pipe[0]);
	close(wake_pipe[1]);
	listen_fd = wake_pipe[0] = wake_pipe[1] = -1;
	unlink(socket_path.c_str());
}

int console_client(const std::string &root_dir, const std::string &command) {
	set_root(root_dir);
	std::string path = console_socket_path();
	Fd s(connect_to(path));
	if (s.fd < 0) {
		fprintf(stderr, "Unable to connect to remote asterisk (does %s exist?)\n", path.c_str());
		return 1;
	}
	std::string line = command + "\n";
	size_t done = 0;
	while (done < line.size()) {
		ssize_t n = send(s.fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			fprintf(stderr, "Lost the connection to the host at %s\n", path.c_str());
			return 1;
		}
		done += static_cast<size_t>(n);
	}
	char buf[4096];
	for (;;) {
		ssize_t n = read(s.fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		fwrite(buf, 1, static_cast<size_t>(n), stdout);
	}
	fflush(stdout);
	return 0;
}

} // namespace pbxhost
