// The gateway's files in a benchmark's fresh root, against the emulator running for it: the
// long-term and application secrets, the emulator's CA as the gateway's, and the module's
// configuration pointed at the emulator.
#pragma once

#include "support/emulator.h"
#include "bench_host.h"
#include "bench_wait.h"

#include <string>

namespace dwlbench {

// false when the emulator's CA could not be installed.
inline bool gatewayFiles(const std::string &root, const dwltest::Emulator &emu) {
	fileWrite(root + "/etc/lts.secret", bench::randomBytes(32), 0600);
	fileWrite(root + "/etc/applts.secret", bench::randomBytes(32), 0600);
	bool ca = emu.installCa();
	fileWrite(root + "/opt/asterisk/etc/asterisk/dwlbroker.conf",
		"[cloud]\nenable = yes\nsrv_url = " + emu.baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 600\n", 0644);
	return ca;
}

} // namespace dwlbench
