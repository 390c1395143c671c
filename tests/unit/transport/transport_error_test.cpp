// Transport error handling: each kind of transfer result becomes the module's own code, with
// its message, its trace line, the QUV error file and (only for an unresolved host) the state.
#include "transport_fixture.h"

#include "diagnostics/trace.h"
#include "transport/transport_error.h"

using namespace transporttest;

namespace {

struct ErrorCase {
	const char *name;
	CURLcode result;
	int32_t code;           // s32_RestCode afterwards
	const char *message;    // log text of the row, or null
	bool certTrace;         // "Certification failed!" in the trace log
	int stateAfter;         // stored cloud state afterwards (PEND_LOGIN before)
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class TransportError : public TransportTest, public testing::WithParamInterface<ErrorCase> {
protected:
	void SetUp() override {
		TransportTest::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_EQ(_dwlBrokerTempFileCreate(1), 0);
		_dwlBrokerTempFileWrite(1, 12345);
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_PEND_LOGIN);
		_cloudclientStateGet();
	}
	void TearDown() override {
		_dwlBrokerTempFileClose();
		TransportTest::TearDown();
	}
};

TEST_P(TransportError, ClassifiesTheResult) {
	const ErrorCase &c = GetParam();
	gst_RequestState.s32_RestCode = E_RESTCODE_INTERNAL_ERROR;
	_cloudclientCurlErrorHandling(c.result);
	EXPECT_EQ(gst_RequestState.s32_RestCode, c.code);
	EXPECT_TRUE(logged("curl[E_CL_CLOUD_STATE_PEND_LOGIN] - fail on " + std::string(curl_easy_strerror(c.result)) +
		"(" + std::to_string(static_cast<int>(c.result)) + ")"));
	if (c.message) {
		EXPECT_TRUE(logged(c.message)) << c.message;
	}
	EXPECT_EQ(trace().find("Certification failed!") != std::string::npos, c.certTrace);
	EXPECT_EQ(_dwlBrokerTempFileRead(1), c.code) << "the QUV error file";
	EXPECT_EQ(storedState(), c.stateAfter);
	// The exception handling ran with the code: silent for 0, a warning otherwise.
	if (c.code == 0) {
		EXPECT_EQ(logCount("REST Error"), 0);
	} else {
		EXPECT_TRUE(logged("REST Error(" + std::to_string(c.code) + "): "));
	}
}

INSTANTIATE_TEST_SUITE_P(Table, TransportError,
	testing::Values(ErrorCase{"ok", CURLE_OK, 0, nullptr, false, E_CL_CLOUD_STATE_PEND_LOGIN},
		ErrorCase{"unresolved_host", CURLE_COULDNT_RESOLVE_HOST, E_RESTCODE_LOCAL_ERR_NETWORK, nullptr, false,
			E_CL_CLOUD_STATE_SERVICE_UNREACHABLE},
		ErrorCase{"weird_reply", CURLE_WEIRD_SERVER_REPLY, E_RESTCODE_LOCAL_ERR_NETWORK, "Destination problem! (8)", false,
			E_CL_CLOUD_STATE_PEND_LOGIN},
		ErrorCase{"timed_out", CURLE_OPERATION_TIMEDOUT, E_RESTCODE_LOCAL_ERR_NETWORK, "Destination problem! (28)", false,
			E_CL_CLOUD_STATE_PEND_LOGIN},
		ErrorCase{"tls_handshake", CURLE_SSL_CONNECT_ERROR, E_RESTCODE_CERT_FAILED, "SSL/CERT Error: 35", true,
			E_CL_CLOUD_STATE_PEND_LOGIN},
		ErrorCase{"peer_verification", CURLE_PEER_FAILED_VERIFICATION, E_RESTCODE_CERT_FAILED, "SSL/CERT Error: 60", true,
			E_CL_CLOUD_STATE_PEND_LOGIN},
		ErrorCase{"refused", CURLE_COULDNT_CONNECT, 7, "[vid]IError: 7", false, E_CL_CLOUD_STATE_PEND_LOGIN}),
	[](const testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

} // namespace
