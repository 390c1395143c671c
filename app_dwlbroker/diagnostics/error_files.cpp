// The two error files: the last REST result code and the last transport result code, kept in
// unlinked temporary files so that only the module's descriptors reach them.
#include "diagnostics/trace.h"

#include <curl/curl.h>

#include "common/bounded_text.h"
#include "common/root_path.h"
#include "state/rest_result.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "common/pbx.h"

st_TempFile gst_TempFile[2] = {
	{0, "/tmp/dwlbrk_err_XXXXXX", -1},
	{1, "/tmp/quv_err_XXXXXX", -1},
};

namespace {

const char *const kTemplates[] = {"/tmp/dwlbrk_err_XXXXXX", "/tmp/quv_err_XXXXXX"};

st_TempFile *tempFile(int32_t index) {
	if (index < 0 || index > 1) {
		ast_log(LOG_ERROR, "no temp file with index %d\n", index);
		return nullptr;
	}
	return &gst_TempFile[index];
}

} // namespace

int _dwlBrokerTempFileCreate(int32_t index) {
	if (index < 0 || index > 1)
		return -1;
	st_TempFile &file = gst_TempFile[index];
	if (file.s32_Fd >= 0) {
		ast_log(LOG_WARNING, "Temp File %s is already created\n", file.sz_Name);
		return 0;
	}
	file.s32_Index = index;
	// The generated name is only kept for messages: the template is made in a buffer of its
	// own so that a long root prefix can never cut off the X characters.
	std::string name = dwl::rootPath(kTemplates[index]);
	int fd = ::mkostemp(name.data(), O_CLOEXEC);
	dwl::textCopy(file.sz_Name, name.c_str());
	if (fd < 0) {
		ast_log(LOG_ERROR, "Cannot open temporary file %s\n", file.sz_Name);
		return -1;
	}
	::unlink(name.c_str());
	file.s32_Fd = fd;
	return 0;
}

void _dwlBrokerTempFileWrite(int32_t index, int32_t code) {
	st_TempFile *file = tempFile(index);
	if (!file)
		return;
	if (file->s32_Fd < 0) {
		ast_log(LOG_WARNING, "Temp File %s is not created, yet\n", file->sz_Name);
		return;
	}
	// A positioned write: no shared file offset between the worker and the CLI.
	if (::pwrite(file->s32_Fd, &code, sizeof(code), 0) != static_cast<ssize_t>(sizeof(code)))
		ast_log(LOG_ERROR, "%s: Cannot write error (%d) into temp file\n", std::strerror(errno), code);
}

int32_t _dwlBrokerTempFileRead(int32_t index) {
	st_TempFile *file = tempFile(index);
	if (!file)
		return 0;
	if (file->s32_Fd < 0) {
		ast_log(LOG_WARNING, "Temp File %s is not created, yet\n", file->sz_Name);
		return 0;
	}
	int32_t code = 0;
	ssize_t n = ::pread(file->s32_Fd, &code, sizeof(code), 0);
	if (n < 0) {
		ast_log(LOG_ERROR, "%s: Cannot read error from temp file\n", std::strerror(errno));
		return 0;
	}
	if (n != static_cast<ssize_t>(sizeof(code)))
		code = 0;
	if (index == 0)
		ast_log(LOG_NOTICE, "Dwello broker error: %s\n", _cloudclientRestCodeName(code));
	else
		ast_log(LOG_NOTICE, "QUV error: %s\n", curl_easy_strerror(static_cast<CURLcode>(code)));
	return code;
}

void _dwlBrokerTempFileClose() {
	for (int32_t index = 0; index < 2; index++) {
		st_TempFile &file = gst_TempFile[index];
		if (file.s32_Fd >= 0)
			::close(file.s32_Fd);
		file.s32_Fd = -1;
		dwl::textClear(file.sz_Name);
		dwl::textCopy(file.sz_Name, kTemplates[index]);
	}
}
