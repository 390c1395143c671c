// The QUV service emulator as a child process of a test.
#include "support/emulator.h"

#include "support/temp_root.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Runs the service emulator as a node child process and talks to it over HTTP. The constructor
// makes the certificates and calls start, which launches the server and polls its log until it
// reports the port; the URLs and control calls are built from that port. The log is appended to
// across restarts, so start looks only at what was added since its launch. The process id is -1
// once the child has been reaped, which keeps kill and the destructor from signalling a foreign
// process.
extern char **environ;

namespace fs = std::filesystem;

namespace dwltest {

namespace {

// A file that cannot be opened gives an empty string, which start relies on before the first log
// exists.
std::string readFile(const std::string &path) {
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Curl aborts the transfer if the returned number differs from the bytes it handed over.
size_t collect(char *data, size_t size, size_t count, void *target) {
	static_cast<std::string *>(target)->append(data, size * count);
	return size * count;
}

// Runs argv with stdout and stderr into logFile; returns the child's pid or -1.
pid_t spawn(const std::vector<std::string> &args, const std::string &logFile) {
	// The pointers refer to the strings in args, which must stay unchanged until the spawn call is
	// done. The list has to end with a null pointer.
	std::vector<char *> argv;
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
	// Must come after the log is opened as descriptor 1, because descriptor 2 becomes a copy of
	// it.
	posix_spawn_file_actions_adddup2(&actions, 1, 2);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	pid_t pid = -1;
	int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	// posix_spawnp returns the error number itself, with 0 for success.
	return rc == 0 ? pid : -1;
}

int runWait(const std::vector<std::string> &args, const std::string &logFile) {
	pid_t pid = spawn(args, logFile);
	if (pid < 0)
		return -1;
	int status = 0;
	// A signal can interrupt the wait, and without the repeat the child would stay unreaped.
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool makeCertificates(const std::string &dir) {
	if (fs::exists(dir + "/ca.pem") && fs::exists(dir + "/server.pem"))
		return true;
	// The directory must exist before the script runs, because its log is opened there.
	fs::create_directories(dir);
	return runWait({"sh", sourceDir() + "/sim/certs/make", dir}, dir + "/make.log") == 0;
}

long httpRequest(const std::string &method, const std::string &url, const std::string &data, std::string *body,
	const std::string &caFile) {
	std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
	if (!curl)
		return 0;
	std::string sink;
	curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
	curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, body ? body : &sink);
	if (!caFile.empty())
		curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
	// Curl keeps only a pointer to the header list, so the list has to live until the request is
	// done.
	std::unique_ptr<curl_slist, void (*)(curl_slist *)> headers(nullptr, curl_slist_free_all);
	if (method == "POST") {
		headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
		curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
		// The body is not copied by curl; data must stay valid through the perform call.
		curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, data.c_str());
	}
	// 0 stands for a request that got no complete answer, which no HTTP status can be confused
	// with.
	if (curl_easy_perform(curl.get()) != CURLE_OK)
		return 0;
	long status = 0;
	curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
	return status;
}

Emulator::Emulator(const std::string &root, const std::string &cert) : root_(root), cert_(cert) {
	certDir_ = root + "/sim-certs";
	logFile_ = root + "/sim-quv.log";
	if (!makeCertificates(certDir_)) {
		ADD_FAILURE() << "sim/certs/make failed: " << readFile(certDir_ + "/make.log");
		return;
	}
	start(0);
}

bool Emulator::start(int port) {
	// After a restart the log still holds the "listening" line of the earlier run. Remembering its
	// length keeps that line from being taken for the new server's.
	size_t seen = readFile(logFile_).size();
	pid_ = spawn({"node", sourceDir() + "/sim/quv/server.js", "--root", root_, "--port", std::to_string(port), "--cert",
			     certDir_ + "/" + cert_ + ".pem", "--key", certDir_ + "/" + cert_ + ".key"},
		logFile_);
	if (pid_ < 0) {
		ADD_FAILURE() << "cannot start node";
		return false;
	}
	const std::regex listening("listening ([0-9]+)");
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (std::chrono::steady_clock::now() < until) {
		std::smatch m;
		std::string out = readFile(logFile_);
		out = out.size() > seen ? out.substr(seen) : std::string();
		if (std::regex_search(out, m, listening)) {
			port_ = std::atoi(m[1].str().c_str());
			return true;
		}
		int status;
		// A server that has already exited ends the wait early. The call has reaped it, so the id
		// is cleared.
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			pid_ = -1;
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	ADD_FAILURE() << "emulator did not start: " << readFile(logFile_);
	return false;
}

// Ends the server at once, with no chance to shut down, and waits so that no zombie remains.
void Emulator::kill() {
	if (pid_ <= 0)
		return;
	::kill(pid_, SIGKILL);
	int status;
	while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
	}
	pid_ = -1;
}

bool Emulator::restart() {
	kill();
	// Reuses the known port so that URLs handed out earlier stay valid. Without an earlier
	// successful start there is no port, and the result is false.
	return port_ > 0 && start(port_);
}

Emulator::~Emulator() {
	if (pid_ <= 0)
		return;
	::kill(pid_, SIGTERM);
	// The server gets three seconds to end by itself after SIGTERM before it is killed.
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
	int status;
	while (std::chrono::steady_clock::now() < until) {
		if (waitpid(pid_, &status, WNOHANG) == pid_)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	::kill(pid_, SIGKILL);
	waitpid(pid_, &status, 0);
}

std::string Emulator::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_) + "/quv"; }

bool Emulator::installCa() const {
	std::error_code ec;
	fs::create_directories(root_ + "/etc/ca", ec);
	// An error in creating the directory is not checked above, since the copy then fails and
	// returns false.
	return fs::copy_file(certDir_ + "/ca.pem", root_ + "/etc/ca/cacert.pem", fs::copy_options::overwrite_existing, ec);
}

std::string Emulator::control(const std::string &method, const std::string &path, const std::string &body, long *status) {
	std::string answer;
	// Control calls use plain HTTP on the same port that baseUrl gives as HTTPS.
	long code = httpRequest(method, "http://127.0.0.1:" + std::to_string(port_) + path, body, &answer);
	if (status)
		*status = code;
	return answer;
}

bool Emulator::script(const std::string &path, const std::string &next) {
	long status = 0;
	// next goes in as raw JSON, so the caller passes a complete value. path is put between quotes
	// without escaping and must hold no quote or backslash.
	std::string answer = control("POST", "/_sim/script", "{\"path\":\"" + path + "\",\"next\":" + next + "}", &status);
	if (status != 200)
		ADD_FAILURE() << "script " << path << " refused (" << status << "): " << answer;
	return status == 200;
}

std::string Emulator::state() {
	long status = 0;
	std::string answer = control("GET", "/_sim/state", "", &status);
	// An empty string means that the request failed or was answered with a status other than 200.
	return status == 200 ? answer : std::string();
}

bool Emulator::reset() {
	long status = 0;
	control("POST", "/_sim/reset", "{}", &status);
	return status == 200;
}

std::string Emulator::output() const { return readFile(logFile_); }

} // namespace dwltest
