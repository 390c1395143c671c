// The image list: the store scan, the trim to the newest 50 pictures, the body and its
// names, and the dialplan handlers updateimagelist and deleteimage.
#include "support/gateway_test.h"
#include "support/task_ptr.h"

#include "content/image_list.h"
#include "content/request_body.h"
#include "state/cloud_client.h"
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <numeric>
#include <dirent.h>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kStore = "/data/pic_storage/";
const std::string kHead = "{\"udid\":\"0123456789\",\"pictures\":[";

using dwltest::TaskPtr;

class ImageListTest : public dwltest::GatewayTest {
protected:
	void SetUp() override {
		GatewayTest::SetUp();
		_cloudclientLocksCreate();
		_dwlBrokerTaskQueueCreate();
		std::strcpy(gst_CloudClient.sz_Url, "https://127.0.0.1:9/quv");
		// A zone with summer time, given by rule (no zone files needed): 2015-04-07 is CEST.
		setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
		tzset();
		std::filesystem::create_directories(root.at(kStore));
	}
	void TearDown() override {
		_dwlBrokerTaskQueueDestroy();
		GatewayTest::TearDown();
	}

	void picture(const std::string &name, const std::string &content = "jpeg") const { root.write(kStore + name, content); }
	// The store's names in directory order.
	std::vector<std::string> storeNames() const {
		std::vector<std::string> names;
		DIR *dir = opendir(root.at(kStore).c_str());
		while (struct dirent *e = dir ? readdir(dir) : nullptr)
			if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
				names.push_back(e->d_name);
		if (dir)
			closedir(dir);
		return names;
	}

	// Builds the image list body through the body dispatch, as the task preparation does.
	std::string listBody(int expect = 0) {
		task.reset(static_cast<st_Task *>(std::calloc(1, sizeof(st_Task))));
		task->e_Task = E_TASK_IMAGE_LIST_PUSH;
		EXPECT_EQ(_cloudclientRequestBodyGet(task.get()), expect);
		return task->psz_Body ? task->psz_Body : "";
	}
	static std::vector<std::string> field(const std::string &body, const char *key) {
		std::vector<std::string> out;
		std::regex re(std::string("\"") + key + "\":\"((?:[^\"\\\\]|\\\\.)*)\"");
		for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it)
			out.push_back((*it)[1]);
		return out;
	}

	TaskPtr task;
};

TEST_F(ImageListTest, EmptyAndSinglePictureBodies) {
	EXPECT_EQ(listBody(), "{\"udid\":\"0123456789\",\"pictures\":[]}");
	EXPECT_TRUE(logged("xxx No image in list"));

	picture("1428412345-Front.jpg");
	std::string body = listBody();
	EXPECT_EQ(body, kHead + "{\"id\":\"0123456789-1428412345\",\"name\":\"Front.jpg\",\"number\":\"**333\","
			       "\"time\":\"2015-04-07 15:12:00\"}]}");
	EXPECT_EQ(task->u32_BodyLen, 133u + kHead.size() + 3);
	EXPECT_STREQ(task->sz_Url, "https://127.0.0.1:9/quv/pushImageList");
	EXPECT_EQ(task->s32_ImageListNum, 0);
}

TEST_F(ImageListTest, StoreThatCannotBeOpened) {
	std::filesystem::remove_all(root.at(kStore));
	listBody(-2);
	EXPECT_TRUE(logged("listdir: can't open dir"));
	root.write("/data/pic_storage", "a file, not a folder");
	listBody(-2);
}

// The trim keeps the newest 50 pictures (the largest leading numbers) of the whole store,
// whatever the directory order, and removes every other one, each logged; past 60 entries it
// warns. Fewer than 50 stay in directory order, more are listed from the oldest to the newest.
TEST_F(ImageListTest, TrimKeepsTheNewest50OfTheWholeStore) {
	for (int files : {1, 49, 50, 51, 60, 61, 65, 200}) {
		SCOPED_TRACE(files);
		std::filesystem::remove_all(root.at(kStore));
		std::filesystem::create_directories(root.at(kStore));
		pbxhost::log_clear();
		std::vector<int> numbers(files);
		std::iota(numbers.begin(), numbers.end(), 1428400000);
		std::shuffle(numbers.begin(), numbers.end(), std::mt19937(files));
		for (int n : numbers)
			picture(std::to_string(n) + "-p.jpg");

		std::vector<std::string> order = storeNames();
		std::vector<std::string> byNumber = order;
		std::sort(byNumber.begin(), byNumber.end());  // same width: text order is number order
		size_t drop = byNumber.size() > 50 ? byNumber.size() - 50 : 0;
		std::vector<std::string> kept(byNumber.begin() + static_cast<long>(drop), byNumber.end());
		std::set<std::string> removed(byNumber.begin(), byNumber.begin() + static_cast<long>(drop));

		std::string body = listBody();
		std::vector<std::string> ids;
		for (const std::string &name : files < 50 ? order : kept)
			ids.push_back("0123456789-" + name.substr(0, name.find('-')));
		EXPECT_EQ(field(body, "id"), ids) << (files < 50 ? "directory order" : "sorted by number");

		std::vector<std::string> left = storeNames();
		std::sort(left.begin(), left.end());
		EXPECT_EQ(left, kept);
		for (const std::string &name : removed)
			EXPECT_EQ(logCount("deleting file: " + name), 1) << name;
		EXPECT_EQ(logCount("deleting file: "), static_cast<int>(removed.size()));
		EXPECT_EQ(logged("Too many images in list: 60"), files > 60);
	}
}

// The age of a picture is the leading number of its name: a name without a digit is the
// oldest of all (0), one without a dash is as old as its number says, though its id and time
// are the current time's.
TEST_F(ImageListTest, TrimGoesByTheLeadingNumberOfTheName) {
	for (int i = 0; i < 49; i++)
		picture(std::to_string(1428400000 + i) + "-p.jpg");
	picture("front door.jpg");
	picture("1999999999.jpg");
	picture("1000000000.jpg");
	std::string body = listBody();
	EXPECT_FALSE(root.exists(kStore + "front door.jpg"));
	EXPECT_FALSE(root.exists(kStore + "1000000000.jpg"));
	EXPECT_TRUE(root.exists(kStore + "1999999999.jpg"));
	EXPECT_EQ(storeNames().size(), 50u);
	std::vector<std::string> names = field(body, "name");
	ASSERT_EQ(names.size(), 50u);
	EXPECT_EQ(names.back(), "1999999999.jpg") << "the newest, at the end of the list";
}

// Picture times beyond a signed 32-bit time_t (the 32-bit gateway's), up to the largest
// picture number, in local time.
TEST_F(ImageListTest, PictureTimesUpToTheLargestNumber) {
	const struct {
		const char *file;
		const char *time;
	} cases[] = {
		{"2147483647-a.jpg", "2038-01-19 04:14:00"},
		{"2147483648-b.jpg", "2038-01-19 04:14:00"},
		{"3000000000-c.jpg", "2065-01-24 06:20:00"},
		{"4102444800-d.jpg", "2100-01-01 01:00:00"},
		{"4294967295-e.jpg", "2106-02-07 07:28:00"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		std::filesystem::remove_all(root.at(kStore));
		picture(c.file);
		EXPECT_EQ(field(listBody(), "time"), std::vector<std::string>{c.time});
	}
}

// A name over 39 characters is removed by its whole name: with a file named like its first 39
// characters beside it, the trim must remove both pictures, not the shorter one twice.
TEST_F(ImageListTest, TrimRemovesLongNamesByTheirWholeName) {
	for (int i = 0; i < 50; i++)
		picture(std::to_string(1000 + i) + "-p.jpg");
	// The two oldest pictures.
	std::string longName = "500-" + std::string(60, 'a') + ".jpg";
	std::string prefix = longName.substr(0, 39);
	picture(longName);
	picture(prefix);

	std::string body = listBody();
	EXPECT_EQ(field(body, "id").size(), 50u);
	EXPECT_FALSE(root.exists(kStore + longName));
	EXPECT_FALSE(root.exists(kStore + prefix));
	EXPECT_EQ(storeNames().size(), 50u);
	EXPECT_TRUE(logged("deleting file: " + longName));
	EXPECT_TRUE(logged("deleting file: " + prefix));
}

TEST_F(ImageListTest, NamesAreConvertedCutAndEscaped) {
	struct Case {
		std::string file;
		std::string name;  // as it stands in the JSON text
		bool cut;
	} cases[] = {
		{"1-Haust\xfcr \xa4 \xa6.jpg", "Haustür € Š.jpg", false},
		{"2-say \"cheese\" \\ now", "say \\\"cheese\\\" \\\\ now", false},
		{"3-tab\there", "tab\\there", false},
		{"7-\x01\x1f\x7f\xff\xa4", "\\u0001\\u001f\x7fÿ€", false},
		{"4-" + std::string(45, 'x'), std::string(39, 'x'), false},
		// 39 characters of "ä" are 78 bytes of UTF-8: cut to 19 whole characters.
		{"5-" + std::string(39, '\xe4'), [] { std::string s; for (int i = 0; i < 19; i++) s += "ä"; return s; }(), true},
		{"6-" + std::string(38, 'y') + "\xe4", std::string(38, 'y'), true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.file);
		std::filesystem::remove_all(root.at(kStore));
		pbxhost::log_clear();
		picture(c.file);
		std::string body = listBody();
		EXPECT_EQ(field(body, "name"), std::vector<std::string>{c.name});
		EXPECT_EQ(logged("name is longer than 40"), c.cut);
		EXPECT_LT(body.size(), task->u32_BodyLen);
	}
}

TEST_F(ImageListTest, NamesWithoutANumberToTellThemBy) {
	// Without a dash: the whole name, the current time as time and id number.
	picture("picture.jpg");
	time_t before = std::time(nullptr);
	std::string body = listBody();
	time_t after = std::time(nullptr);
	EXPECT_EQ(field(body, "name"), std::vector<std::string>{"picture.jpg"});
	std::string id = field(body, "id").at(0);
	long number = std::atol(id.c_str() + id.find('-') + 1);
	EXPECT_GE(number, before);
	EXPECT_LE(number, after);

	// A number too large to be a picture time is not listed (no id could name it again).
	std::filesystem::remove_all(root.at(kStore));
	picture("99999999999-far.jpg");
	EXPECT_EQ(listBody(), "{\"udid\":\"0123456789\",\"pictures\":[]}");
	EXPECT_TRUE(logged("leading number too large"));
}

// Every entry of the store counts among its pictures, also one that no id could name and that
// is therefore not listed: past 50 the trim removes the oldest, whatever the others' names.
TEST_F(ImageListTest, EntriesThatCannotBeListedCountAmongThePictures) {
	const struct {
		const char *what;
		const char *udid;
		int pictures;             // named 1428400000-p.jpg, 1428400001-p.jpg, ...
		const char *unlisted;     // one more entry, or null
		int listed;
	} rows[] = {
		{"a number above 4294967295", "0123456789", 50, "99999999999-far.jpg", 49},
		{"numbers beyond 64 bits", "0123456789", 50, "123456789012345678901234567890-x.jpg", 49},
		{"ids longer than their field", "0123456789012345678", 53, nullptr, 0},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		std::filesystem::remove_all(root.at(kStore));
		std::filesystem::create_directories(root.at(kStore));
		std::strcpy(gst_CloudClient.sz_Udid, row.udid);
		for (int i = 0; i < row.pictures; i++)
			picture(std::to_string(1428400000 + i) + "-p.jpg");
		if (row.unlisted)
			picture(row.unlisted);
		std::string body = listBody();
		EXPECT_EQ(field(body, "id").size(), static_cast<size_t>(row.listed));
		EXPECT_EQ(storeNames().size(), 50u);
		// Beyond the 50 the oldest go; the unlisted entry's number is above every other.
		int dropped = row.pictures + (row.unlisted ? 1 : 0) - 50;
		for (int i = 0; i < row.pictures; i++)
			EXPECT_EQ(root.exists(kStore + std::to_string(1428400000 + i) + "-p.jpg"), i >= dropped) << i;
		if (row.unlisted) {
			EXPECT_TRUE(root.exists(kStore + row.unlisted));
		}
	}
}

TEST_F(ImageListTest, QuotesInEveryNameStayInsideTheBody) {
	for (int i = 0; i < 50; i++)
		picture(std::to_string(1000 + i) + "-" + std::string(39, '"'));
	std::string body = listBody();
	EXPECT_EQ(field(body, "name").size(), 50u);
	EXPECT_EQ(body.substr(body.size() - 2), "]}");
	EXPECT_LT(body.size(), task->u32_BodyLen);
}

class ImageHandlerTest : public ImageListTest {};

TEST_F(ImageHandlerTest, UpdateImageListQueuesAPushAndReturns0) {
	picture("1428412345-Front.jpg");
	EXPECT_EQ(_dwlBrokerImageListRequest(), 0);
	EXPECT_TRUE(_dwlBrokerTaskExists(E_TASK_IMAGE_LIST_PUSH));
	std::filesystem::remove_all(root.at(kStore));
	EXPECT_EQ(_dwlBrokerImageListRequest(), 0);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 1);
	EXPECT_TRUE(logged("cannot set body of request for pushImageList"));
}

TEST_F(ImageHandlerTest, DeleteImageChecksTokenThenState) {
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_PEND_LOGIN);
	EXPECT_EQ(_dwlBrokerImageDelete(nullptr), -1);
	EXPECT_EQ(_dwlBrokerImageDelete(""), -1);
	EXPECT_EQ(logCount("Error to get token"), 2);
	EXPECT_EQ(_dwlBrokerImageDelete("tok-1"), -1);
	EXPECT_TRUE(logged("_dwlBrokerImageDelete - interface busy E_CL_CLOUD_STATE_PEND_LOGIN"));
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);

	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	EXPECT_EQ(_dwlBrokerImageDelete("tok-1"), 1);
	ASSERT_EQ(_dwlBrokerTaskNumGet(), 1);
	_cloudclientTaskPop();
	TaskPtr queued(gst_CloudClient.pst_CurTask);
	gst_CloudClient.pst_CurTask = nullptr;
	EXPECT_EQ(queued->e_Task, E_TASK_IMAGE_DELETE);
	EXPECT_STREQ(queued->sz_Token, "tok-1");
	EXPECT_STREQ(queued->psz_Body, "{\"udid\":\"0123456789\", \"token\":\"tok-1\" }");
}

} // namespace
