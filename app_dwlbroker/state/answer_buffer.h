// The answer buffer of a transfer.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kResponseSize = 4096;

// Answer buffer: at most 4095 bytes are stored, the last byte stays zero. u64_Received
// counts every answer byte of the transfer, kept or dropped, for the size bound.
struct st_Response {
	char sz_Data[kResponseSize];
	uint32_t u32_Len;
	uint64_t u64_Received;
};
