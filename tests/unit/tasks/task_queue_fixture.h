// The tasks tests' fixture: the host in the test's own root, the locks and an empty task queue
// as the cloud client start makes them, and a cloud record zero-filled as the loader leaves it.
#pragma once

#include "support/host_test.h"

#include "common/bounded_text.h"
#include "state/cloud_client.h"
#include "tasks/task.h"

#include <cstring>

namespace taskstest {

class TaskQueueTest : public dwltest::HostTest {
protected:
	void SetUp() override {
		HostTest::SetUp();
		_cloudclientLocksCreate();
		_dwlBrokerTaskQueueCreate();
		std::memset(&gst_CloudClient, 0, sizeof(gst_CloudClient));
	}
	void TearDown() override {
		_dwlBrokerTaskQueueDestroy();
		HostTest::TearDown();
	}

	// The base URL and gateway identifier the configuration would have given.
	static void configured(const char *url, const char *udid) {
		dwl::textCopy(gst_CloudClient.sz_Url, url);
		dwl::textCopy(gst_CloudClient.sz_Udid, udid);
	}
};

} // namespace taskstest
