// Look-up of a stored picture by its image id.
#include "content/image_store.h"

#include "common/bounded_text.h"
#include "common/root_path.h"

#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>

#include "common/pbx.h"

static_assert(sizeof(ino_t) == 8, "build with _FILE_OFFSET_BITS=64: readdir must see 64-bit inode numbers");

void ImageStoreDirCloser::operator()(DIR *dir) const { closedir(dir); }

ImageStoreDir _dwlBrokerImageStoreOpen() {
	std::string store = dwl::rootPath(kImageStorePath);
	return ImageStoreDir(opendir(store.c_str()));
}

bool _dwlBrokerImageNumber(const char *text, uint32_t *value) {
	uint64_t number = 0;
	*value = 0;
	for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
		number = number * 10 + static_cast<uint64_t>(*p - '0');
		if (number > UINT32_MAX)
			return false;
	}
	*value = static_cast<uint32_t>(number);
	return true;
}

int _dwlBrokerImageFileFind(const char *id, char *path, size_t pathSize) {
	if (!id || !path || pathSize == 0)
		return -1;
	const char *dash = std::strchr(id, '-');
	if (!dash)
		return -1;
	uint32_t wanted = 0;
	if (!_dwlBrokerImageNumber(dash + 1, &wanted))
		return -1;

	std::string store = dwl::rootPath(kImageStorePath);
	ImageStoreDir dir(opendir(store.c_str()));
	if (!dir)
		return -2;
	// Built with 64-bit file offsets (the root CMakeLists.txt): on the 32-bit gateway readdir
	// would otherwise fail on a file system with 64-bit inode numbers and hide every picture.
	while (struct dirent *entry = readdir(dir.get())) {
		if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, ".."))
			continue;
		uint32_t number = 0;
		if (!_dwlBrokerImageNumber(entry->d_name, &number) || number != wanted)
			continue;
		if (!dwl::textFormatN(path, pathSize, "%s/%s", store.c_str(), entry->d_name)) {
			// A cut path could name another file: never hand it out.
			ast_log(LOG_WARNING, "image path too long: %s\n", entry->d_name);
			path[0] = '\0';
			return -1;
		}
		return 0;
	}
	return -1;
}
