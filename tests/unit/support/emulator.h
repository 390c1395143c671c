// The QUV service emulator as a child process of a test.
//
// Starts "node sim/quv/server.js --root ROOT --port 0 --cert C --key K" of the source tree,
// with certificates made by sim/certs/make into ROOT/sim-certs (once per root), waits for its
// "listening PORT" line and stops it again on destruction. The control calls go over plain
// HTTP to 127.0.0.1 on the same port. The emulator's output lands in ROOT/sim-quv.log.
#pragma once

#include <string>
#include <sys/types.h>

namespace dwltest {

class Emulator {
public:
	// cert: the certificate pair the emulator serves, by its sim/certs/make name: "server"
	// (the test CA's certificate for 127.0.0.1), "other-ca-server", "wrong-host", "expired".
	explicit Emulator(const std::string &root, const std::string &cert = "server");
	~Emulator();
	Emulator(const Emulator &) = delete;
	Emulator &operator=(const Emulator &) = delete;

	// True when the emulator runs and printed its port.
	bool running() const { return port_ > 0; }
	int port() const { return port_; }
	// https://127.0.0.1:PORT/quv
	std::string baseUrl() const;
	// Folder of the test certificates (ca.pem, server.pem, ...).
	const std::string &certDir() const { return certDir_; }
	// Copies the test CA to ROOT/etc/ca/cacert.pem, where the module looks for it.
	bool installCa() const;

	// Scripted answers for the next requests to path: next is a JSON array of answers.
	bool script(const std::string &path, const std::string &next);
	// GET /_sim/state: the JSON text, "" on failure.
	std::string state();
	bool reset();

	// The emulator's output so far.
	std::string output() const;

	// Kills the emulator at once (SIGKILL), as a cloud that dies; connections just break.
	void kill();
	// Starts it again on the same port (killing it first if it runs), with a fresh state.
	bool restart();

private:
	bool start(int port);

	std::string control(const std::string &method, const std::string &path, const std::string &body, long *status);

	std::string root_;
	std::string cert_;
	std::string certDir_;
	std::string logFile_;
	pid_t pid_ = -1;
	int port_ = 0;
};

// Makes the test certificates into dir (once: an existing ca.pem is kept). false on failure.
bool makeCertificates(const std::string &dir);

// Small HTTP helper for tests (plain HTTP or HTTPS with the given CA; loopback only).
// Returns the HTTP status (0 on transport failure) and fills body.
long httpRequest(const std::string &method, const std::string &url, const std::string &data, std::string *body,
	const std::string &caFile = "");

} // namespace dwltest
