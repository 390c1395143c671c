// Small helpers every benchmark program shares: random bytes for a root's secrets and a
// bounded wait that polls at the rate the benchmark can afford.
#pragma once

#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <thread>

namespace bench {

inline std::string randomBytes(size_t n) {
	std::random_device rd;
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(rd());
	return s;
}

// Polls cond every pollMs until it holds or ms have passed; cond's last answer.
template <typename F> bool waitFor(F cond, int ms, int pollMs) {
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (std::chrono::steady_clock::now() < until) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
	}
	return cond();
}

} // namespace bench
