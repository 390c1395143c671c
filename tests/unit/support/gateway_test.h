// The host fixture with the module's cloud-client record zero-filled (as every load leaves it)
// and the gateway identifier "0123456789" in it, and no TAN in force, for tests of code that
// reads the record.
#pragma once

#include "support/host_test.h"

#include "state/cloud_client.h"
#include "auth/tan.h"

#include <cstring>

namespace dwltest {

class GatewayTest : public HostTest {
protected:
	void SetUp() override {
		HostTest::SetUp();
		std::memset(&gst_CloudClient, 0, sizeof gst_CloudClient);
		std::strcpy(gst_CloudClient.sz_Udid, "0123456789");
		_cloudclientTanForget(); // as a fresh load: no TAN in force from an earlier test
	}
};

} // namespace dwltest
