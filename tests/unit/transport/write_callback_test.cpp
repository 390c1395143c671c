// The write callback: the chunks of one answer are collected, never past 4095 bytes.
#include "transport/rest_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Of the 2000 bytes in the second chunk only 4095 - 3000 = 1095 fit, yet the callback must still
// report all 2000, because libcurl takes a smaller return value as a write error and ends the
// transfer.
TEST(WriteCallback, CollectsChunksUpTo4095Bytes) {
	st_Response r;
	_cloudclientResponseClear(&r);
	std::string a(3000, 'a'), b(2000, 'b');
	EXPECT_EQ(_cloudclientCurlWriteCB(a.data(), 1, a.size(), &r), a.size());
	EXPECT_EQ(r.u32_Len, 3000u);
	EXPECT_EQ(_cloudclientCurlWriteCB(b.data(), 1, b.size(), &r), b.size()) << "never aborts the transfer";
	EXPECT_EQ(r.u32_Len, 4095u);
	EXPECT_EQ(std::string(r.sz_Data + 3000, 1095), std::string(1095, 'b'));
	EXPECT_EQ(r.sz_Data[4095], '\0');
	EXPECT_EQ(_cloudclientCurlWriteCB(b.data(), 1, b.size(), &r), b.size()) << "a full buffer drops the rest";
	EXPECT_EQ(r.u32_Len, 4095u);
	EXPECT_EQ(r.sz_Data[4095], '\0');
}

TEST(WriteCallback, ExactlyFullAndEmptyChunks) {
	st_Response r;
	_cloudclientResponseClear(&r);
	std::string full(4095, 'x');
	// The chunk length is the product of both arguments, here 5 * 819 = 4095, which fills the
	// buffer and leaves sz_Data[4095] for the terminator. The empty chunk below returns 0, its
	// full length, so libcurl sees no error.
	EXPECT_EQ(_cloudclientCurlWriteCB(full.data(), 5, 819, &r), 4095u);
	EXPECT_EQ(r.u32_Len, 4095u);
	EXPECT_EQ(_cloudclientCurlWriteCB(full.data(), 0, 10, &r), 0u);
	EXPECT_EQ(r.u32_Len, 4095u);
	std::string big(5000, 'y');
	_cloudclientResponseClear(&r);
	EXPECT_EQ(_cloudclientCurlWriteCB(big.data(), 1, big.size(), &r), 5000u);
	EXPECT_EQ(r.u32_Len, 4095u);
	EXPECT_EQ(r.sz_Data[4094], 'y');
	EXPECT_EQ(r.sz_Data[4095], '\0');
}

} // namespace
