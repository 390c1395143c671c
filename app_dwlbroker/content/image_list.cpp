// The image list body, the trim of the store and the dialplan handlers around it.
#include "content/image_list.h"

#include "common/bounded_text.h"
#include "common/local_time.h"
#include "content/door_list.h"
#include "content/image_store.h"
#include "content/request_body_json.h"
#include "content/latin9_utf8.h"
#include "state/cloud_client.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/pbx.h"

namespace {

constexpr size_t kEmptyBodySize = 512;
constexpr const char *kImageNumber = "**333";

// What the scan keeps of a listed picture beyond the record's fixed fields: the whole directory
// name (sz_File holds at most 39 characters of it), its age and its place in directory order.
// The trim removes a picture by this name, so a name cut in sz_File can never make it remove
// another file.
struct ScannedName {
	std::string file;
	// The leading number of the name (0 when it starts with no digit; above 4294967295 when it
	// is larger), whatever the name's id says: a name without a dash has the current time as its
	// id number, which must not make it the newest picture of the store.
	uint64_t age;
	// Directory order: among pictures of the same age the one listed later counts as newer.
	uint64_t seen;
};

// True when a is an older picture than b.
bool older(const ScannedName &a, const ScannedName &b) { return a.age != b.age ? a.age < b.age : a.seen < b.seen; }

// The leading number of a file name, as the age of the picture: 0 when the name starts with no
// digit, 4294967296 for every number beyond the largest picture number.
uint64_t ageOf(const char *file) {
	uint32_t number = 0;
	return _dwlBrokerImageNumber(file, &number) ? number : uint64_t{UINT32_MAX} + 1;
}

// Removes a picture from the store by its whole name, relative to the open store. A file that
// cannot be removed is offered again at the next push.
void pictureRemove(int storeFd, const std::string &file) {
	ast_log(LOG_NOTICE, "deleting file: %s\n", file.c_str());
	if (storeFd < 0 || unlinkat(storeFd, file.c_str(), 0) != 0)
		ast_debug(1, "cannot remove %s from the store\n", file.c_str());
}

std::string gatewayId() {
	char id[sizeof gst_CloudClient.sz_Udid];
	dwl::textCopy(id, gst_CloudClient.sz_Udid);
	return id;
}

// Cuts a UTF-8 text to at most max bytes at a character boundary (never inside a sequence).
size_t utf8Cut(const char *text, size_t length, size_t max) {
	if (length <= max)
		return length;
	size_t cut = max;
	while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
		cut--;
	return cut;
}

// The display name in UTF-8 into sz_Name: at most 39 characters of ISO 8859-15 text, converted,
// and cut to 39 bytes at a character boundary when longer. false when no memory is left for
// the conversion.
bool displayName(ImageListEntry &entry, const char *name) {
	char latin9[sizeof entry.sz_Name];
	dwl::textCopy(latin9, name);
	char *utf8 = _latin9ToUtf8(latin9);
	if (!utf8)
		return false;
	size_t length = std::strlen(utf8);
	if (length >= sizeof entry.sz_Name) {
		ast_log(LOG_WARNING, "name is longer than 40\n");
		length = utf8Cut(utf8, length, sizeof entry.sz_Name - 1);
	}
	dwl::textCopyBytes(entry.sz_Name, utf8, length);
	std::free(utf8);
	return true;
}

// Fills one entry from a directory name. 1 filled, 0 not listed (logged), -1 no memory.
int entryFill(ImageListEntry &entry, const char *file, const std::string &udid) {
	const char *dash = std::strchr(file, '-');
	uint32_t number = 0;
	const char *name = file;
	if (dash) {
		if (!_dwlBrokerImageNumber(file, &number)) {
			// No picture time can be that large, and no image id could name it again.
			ast_log(LOG_WARNING, "image %s: leading number too large, not listed\n", file);
			return 0;
		}
		name = dash + 1;
	} else {
		number = static_cast<uint32_t>(std::time(nullptr));
	}

	std::memset(&entry, 0, sizeof entry);
	dwl::textCopy(entry.sz_File, file);
	if (!DWL_TEXT_FORMAT(entry.sz_Id, "%s-%u", udid.c_str(), number)) {
		// A cut id would name another picture of the store.
		ast_log(LOG_WARNING, "image %s: id longer than %zu characters, not listed\n", file, sizeof entry.sz_Id - 1);
		std::memset(&entry, 0, sizeof entry);
		return 0;
	}
	struct tm local;
	char text[sizeof entry.sz_Time] = "";
	if (dwl::localTime(number, local))
		std::strftime(text, sizeof text, "%Y-%m-%d %R:00", &local);
	dwl::textCopy(entry.sz_Time, text);
	if (!displayName(entry, name)) {
		ast_log(LOG_ERROR, "cannot get utf8 file name\n");
		return -1;
	}
	dwl::textCopy(entry.sz_Number, kImageNumber);
	return 1;
}

// Sorts the entries from the oldest picture to the newest and removes the pictures beyond the
// newest 50 from the store. The count of entries kept, at the start of the list.
int storeTrim(st_Task *task, std::vector<ScannedName> &names, int storeFd) {
	int n = static_cast<int>(names.size());
	std::vector<int> order(n);
	std::iota(order.begin(), order.end(), 0);
	std::sort(order.begin(), order.end(), [&](int a, int b) { return older(names[a], names[b]); });

	int drop = n - kImageKeepMax;
	std::vector<ImageListEntry> entries(task->st_ImageList, task->st_ImageList + n);
	std::memset(task->st_ImageList, 0, sizeof task->st_ImageList);
	for (int i = 0; i < n; i++) {
		if (i < drop)
			pictureRemove(storeFd, names[order[i]].file);
		else
			task->st_ImageList[i - drop] = entries[order[i]];
	}
	return n - drop;
}

std::string entryText(const ImageListEntry &entry) {
	return "{\"id\":\"" + _cloudclientJsonEscape(entry.sz_Id) + "\",\"name\":\"" + _cloudclientJsonEscape(entry.sz_Name) +
	       "\",\"number\":\"" + _cloudclientJsonEscape(entry.sz_Number) + "\",\"time\":\"" +
	       _cloudclientJsonEscape(entry.sz_Time) + "\"}";
}

int emptyBody(st_Task *task, const std::string &udid) {
	if (!_dwlBrokerMemCalloc(task->psz_Body, kEmptyBodySize)) {
		ast_log(LOG_WARNING, "Can't allocate memory for pst_Task->psz_Body\n");
		return -1;
	}
	task->u32_BodyLen = kEmptyBodySize;
	dwl::textFormatN(task->psz_Body, kEmptyBodySize, "{\"udid\":\"%s\",\"pictures\":[]}",
		_cloudclientJsonEscape(udid.c_str()).c_str());
	ast_log(LOG_NOTICE, "xxx No image in list\n");
	return 0;
}

int listBodyPrepare(st_Task *task) {
	ImageStoreDir store = _dwlBrokerImageStoreOpen();
	if (!store) {
		ast_log(LOG_ERROR, "listdir: can't open dir\n");
		return -2;
	}
	std::memset(task->st_ImageList, 0, sizeof task->st_ImageList);
	task->s32_ImageListNum = 0;
	std::string udid = gatewayId();
	std::vector<ScannedName> names;
	names.reserve(kImageScanMax);
	int storeFd = dirfd(store.get());

	// Every entry of the store is looked at, in whatever order the directory gives them, and at
	// most 60 are held: once 60 are listed, a newer picture takes the place of the oldest one
	// held, and the picture left out is removed at once, as 60 newer ones stand above it. So the
	// pictures kept are the newest 50 of the whole store, with the memory of 60 entries.
	// Built with 64-bit file offsets (the root CMakeLists.txt), so readdir works on the
	// 32-bit gateway whatever the file system's inode numbers.
	uint64_t seen = 0;
	bool tooMany = false;
	while (struct dirent *dirEntry = readdir(store.get())) {
		const char *file = dirEntry->d_name;
		if (!std::strcmp(file, ".") || !std::strcmp(file, ".."))
			continue;
		ImageListEntry entry;
		int filled = entryFill(entry, file, udid);
		if (filled < 0)
			return -1;
		// An entry that no id could name is not listed, yet it is one of the store's pictures
		// all the same: it takes its place in the trim (an empty entry, left out of the list).
		if (filled == 0)
			std::memset(&entry, 0, sizeof entry);
		ScannedName scanned{file, ageOf(file), seen++};
		if (names.size() < static_cast<size_t>(kImageScanMax)) {
			task->st_ImageList[names.size()] = entry;
			names.push_back(std::move(scanned));
			continue;
		}
		if (!tooMany)
			ast_log(LOG_WARNING, "Too many images in list: %d\n", kImageScanMax);
		tooMany = true;
		size_t oldest = static_cast<size_t>(std::min_element(names.begin(), names.end(), older) - names.begin());
		if (older(scanned, names[oldest])) {
			pictureRemove(storeFd, scanned.file);
			continue;
		}
		pictureRemove(storeFd, names[oldest].file);
		names[oldest] = std::move(scanned);
		task->st_ImageList[oldest] = entry;
	}

	int n = static_cast<int>(names.size());
	// Fewer than 50 stay in directory order, unsorted.
	if (n >= kImageKeepMax)
		n = storeTrim(task, names, storeFd);
	int listed = 0;
	for (int i = 0; i < n; i++)
		if (task->st_ImageList[i].sz_Id[0])
			task->st_ImageList[listed++] = task->st_ImageList[i];
	std::fill(task->st_ImageList + listed, std::end(task->st_ImageList), ImageListEntry{});
	if (listed == 0)
		return emptyBody(task, udid);
	task->s32_ImageListNum = listed;
	if (_dwlBrokerImageListBodyGet(task) < 0) {
		ast_log(LOG_WARNING, "Image list gets body\n");
		return -1;
	}
	return 0;
}

int listBodyGet(st_Task *task) {
	int count = task->s32_ImageListNum;
	if (count < 1 || count > kImageScanMax)
		return -1;
	std::string head = "{\"udid\":\"" + _cloudclientJsonEscape(gatewayId().c_str()) + "\",\"pictures\":[";
	std::vector<std::string> entries;
	entries.reserve(count);
	size_t needed = head.size() + 3; // "]}" and the terminating zero
	for (int i = 0; i < count; i++) {
		entries.push_back(entryText(task->st_ImageList[i]));
		needed += entries.back().size() + (i > 0 ? 1 : 0);
	}

	// The room the list has without escaping; escaped quotes and backslashes in a name may
	// need more, and the block then gets exactly what the text needs.
	size_t size = static_cast<size_t>(kImageEntryRoom) * count + head.size() + 3;
	ast_debug(3, "Entry number: %d, entry size: %d <-> memory size: %d\n", count, static_cast<int>(entries[0].size() + 1),
		kImageEntryRoom);
	if (needed > size)
		size = needed;
	if (!_dwlBrokerMemCalloc(task->psz_Body, size)) {
		ast_log(LOG_ERROR, "Cannot allocate memries for image list\n");
		return -1;
	}
	task->u32_BodyLen = static_cast<uint32_t>(size);
	std::string first = head + entries[0];
	dwl::textCopyN(task->psz_Body, size, first.c_str(), first.size());
	ast_log(LOG_NOTICE, "json: %s\n", task->psz_Body);
	for (int i = 1; i < count; i++) {
		dwl::textAppendN(task->psz_Body, size, ",", 1);
		dwl::textAppendN(task->psz_Body, size, entries[i].c_str(), entries[i].size());
	}
	dwl::textAppendN(task->psz_Body, size, "]}", 2);

	task->s32_ImageListNum = 0;
	return _dwlBrokerTaskUrlSet(task, E_TASK_IMAGE_LIST_PUSH) < 0 ? -1 : 0;
}

} // namespace

int _dwlBrokerImageListBodyPrepare(st_Task *task) {
	if (!task)
		return -1;
	try {
		return listBodyPrepare(task);
	} catch (const std::bad_alloc &) {
		ast_log(LOG_ERROR, "Cannot allocate memries for image list\n");
		return -1;
	}
}

int _dwlBrokerImageListBodyGet(st_Task *task) {
	if (!task)
		return -1;
	try {
		return listBodyGet(task);
	} catch (const std::bad_alloc &) {
		ast_log(LOG_ERROR, "Cannot allocate memries for image list\n");
		return -1;
	}
}

int _dwlBrokerImageListRequest() {
	_dwlBrokerTaskPrepare(E_TASK_IMAGE_LIST_PUSH, nullptr, 0);
	return 0;
}

int _dwlBrokerImageDelete(const char *token) {
	E_CL_CLOUD_STATE state = _cloudclientStateGet();
	if (!token || !token[0]) {
		ast_log(LOG_ERROR, "Error to get token\n");
		return -1;
	}
	if (state != E_CL_CLOUD_STATE_LOGIN) {
		ast_log(LOG_NOTICE, "%s - interface busy %s\n", "_dwlBrokerImageDelete", _cloudclientStateName(state));
		return -1;
	}
	return _dwlBrokerTaskPrepare(E_TASK_IMAGE_DELETE, token, static_cast<uint32_t>(std::strlen(token)));
}
