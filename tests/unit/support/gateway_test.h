// The host fixture with the module's cloud-client record zero-filled (as every load leaves it)
// and the gateway identifier "0123456789" in it, for tests of code that reads the record.
#pragma once

#include "support/host_test.h"

#include "lifecycle/cloud_client.h"

#include <cstring>

namespace dwltest {

class GatewayTest : public HostTest {
protected:
	void SetUp() override {
		HostTest::SetUp();
		std::memset(&gst_CloudClient, 0, sizeof gst_CloudClient);
		std::strcpy(gst_CloudClient.sz_Udid, "0123456789");
	}
};

} // namespace dwltest
