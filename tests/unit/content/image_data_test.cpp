// The image data push: the encrypted picture body (checked with the openssl tool, which shares
// no code with the module), the size limit, the application secret, the store's odd entries,
// and the run over the missing-image list.
#include "support/gateway_test.h"
#include "support/task_ptr.h"

#include "auth/tan.h"
#include "content/image_data.h"
#include "state/cloud_client.h"
#include "tasks/task.h"
#include "state/json_reader.h"
#include "transport/rest_request.h"
#include "protocol/image_list_answer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string kStore = "/data/pic_storage/";
const std::string kSecret = "0123456789abcdef0123456789ABCDEF"; // 32 bytes
const char *kKeyHex = "3031323334353637383961626364656630313233343536373839414243444546";

using dwltest::TaskPtr;

std::string randomBytes(size_t n, unsigned seed) {
	std::mt19937 gen(seed);
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(gen());
	return s;
}

class ImageDataTest : public dwltest::GatewayTest {
protected:
	void SetUp() override {
		GatewayTest::SetUp();
		_cloudclientLocksCreate();
		_dwlBrokerTaskQueueCreate();
		std::strcpy(gst_CloudClient.sz_Url, "https://127.0.0.1:9/quv");
		root.write("/etc/applts.secret", kSecret, 0600);
		std::filesystem::create_directories(root.at(kStore));
	}
	void TearDown() override {
		_dwlBrokerTaskQueueDestroy();
		GatewayTest::TearDown();
	}

	TaskPtr newTask() {
		TaskPtr t(static_cast<st_Task *>(std::calloc(1, sizeof(st_Task))));
		t->e_Task = E_TASK_IMAGE_DATA_PUSH;
		return t;
	}
	// The body of the picture of the id, built as the image data push builds it.
	int build(const char *id, TaskPtr &task) {
		task = newTask();
		return _dwlBrokerImageDataBodyGet(task.get(), id);
	}
	// The picture decrypted by the openssl tool from the Base64 content of a body.
	std::string openssl(const std::string &content, const std::string &keyHex = kKeyHex) {
		std::string in = root.at("/cipher.b64");
		std::string out = root.at("/plain.bin");
		std::ofstream(in, std::ios::binary) << content << "\n";
		std::string cmd = "openssl enc -d -aes-256-cbc -a -A -K " + keyHex +
				  " -iv 00000000000000000000000000000000 -in " + in + " -out " + out;
		EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
		return root.read("/plain.bin");
	}
	static std::string hex(const std::string &bytes) {
		static const char digits[] = "0123456789abcdef";
		std::string out;
		for (unsigned char c : bytes)
			out += {digits[c >> 4], digits[c & 15]};
		return out;
	}
	// Base64 of SHA-256 of the 64 bytes (stored TAN, then the secret), by the openssl tool.
	std::string proofFor(const std::string &input) {
		root.write("/proof.in", input);
		std::string cmd = "openssl dgst -sha256 -binary < '" + root.at("/proof.in") + "' | openssl base64 -A > '" +
				  root.at("/proof.out") + "'";
		EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
		return root.read("/proof.out");
	}
	std::vector<st_Task *> queued() {
		std::vector<st_Task *> out;
		for (st_Task *t : gst_TaskQueue.pst_Slot)
			if (t)
				out.push_back(t);
		return out;
	}
	void missing(std::initializer_list<const char *> ids) {
		std::lock_guard<std::mutex> lock(gst_MissingImagesLock);
		int i = 0;
		for (const char *id : ids)
			std::strcpy(gst_CloudClient.sz_MissingImages[i++], id);
		gst_CloudClient.i32_MissingImageCnt = i;
	}
};

// PKCS #7 pads 1 to 16 bytes (a whole block at a multiple of 16); the body is the head, the
// Base64 text without line breaks and "\"}", in a block of the head, the text and 80 bytes.
TEST_F(ImageDataTest, BodyDecryptsToThePictureByteForByte) {
	for (size_t size : {0u, 1u, 15u, 16u, 1000u, 3077u, 65536u}) {
		SCOPED_TRACE(size);
		std::string jpeg = randomBytes(size, static_cast<unsigned>(size));
		root.write(kStore + "1428412345-Front.jpg", jpeg);
		TaskPtr task;
		ASSERT_EQ(build("0123456789-1428412345", task), E_IMAGE_BODY_READY);
		std::string body = task->psz_Body;
		std::string head = "{\"udid\":\"0123456789\",\"id\":\"0123456789-1428412345\",\"content\":\"";
		ASSERT_EQ(body.compare(0, head.size(), head), 0);
		ASSERT_EQ(body.substr(body.size() - 2), "\"}");
		std::string content = body.substr(head.size(), body.size() - head.size() - 2);
		size_t cipher = size + 16 - size % 16;
		EXPECT_EQ(content.size(), (cipher + 2) / 3 * 4);
		EXPECT_EQ(task->u32_BodyLen, head.size() + content.size() + 80);
		EXPECT_EQ(content.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
			std::string::npos);
		EXPECT_EQ(openssl(content), jpeg);
	}
	// An empty picture is one block of padding: 24 characters.
	root.write(kStore + "7-empty.jpg", "");
	TaskPtr task;
	ASSERT_EQ(build("0123456789-7", task), E_IMAGE_BODY_READY);
	EXPECT_EQ(std::strlen(task->psz_Body), std::strlen("{\"udid\":\"0123456789\",\"id\":\"0123456789-7\",\"content\":\"") + 24 + 2);
}

TEST_F(ImageDataTest, PicturesAboveTheLimitAreRefusedUnread) {
	struct Case {
		uint64_t size;
		int expect;
	} cases[] = {{kImageSizeMax, E_IMAGE_BODY_READY}, {kImageSizeMax + 1, E_IMAGE_BODY_FAILED}, {20000000, E_IMAGE_BODY_FAILED}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		pbxhost::log_clear();
		std::string path = root.at(kStore + "42-big.jpg");
		std::ofstream(path, std::ios::binary | std::ios::trunc).close();
		ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
		TaskPtr task;
		EXPECT_EQ(build("0123456789-42", task), c.expect);
		EXPECT_EQ(task->psz_Body == nullptr, c.expect != E_IMAGE_BODY_READY);
		EXPECT_EQ(logged("bytes a picture may have: not sent"), c.expect != E_IMAGE_BODY_READY);
		EXPECT_FALSE(logged("malloc fails"));
	}
}

// One reader of the application secret for the pictures and the door proof: whatever form
// the provisioned file has, a picture is encrypted under the very key a door proof is checked
// with (a shorter file padded with zeros, a link followed), or neither works.
TEST_F(ImageDataTest, PictureKeyAndDoorProofReadTheSameSecret) {
	root.write(kStore + "5-a.jpg", "picture");
	root.write("/etc/provisioned.secret", std::string(32, 'p'), 0600);
	auto padded = [](const std::string &bytes) { return (bytes + std::string(32, '\0')).substr(0, 32); };
	struct Case {
		const char *what;
		std::function<void()> provision;
		std::string key; // empty: no secret at all
	} cases[] = {
		{"32 bytes", [&] { root.write("/etc/applts.secret", kSecret, 0600); }, kSecret},
		{"40 bytes: the first 32", [&] { root.write("/etc/applts.secret", kSecret + "trailing", 0600); }, kSecret},
		{"16 bytes, padded", [&] { root.write("/etc/applts.secret", kSecret.substr(0, 16), 0600); },
			padded(kSecret.substr(0, 16))},
		{"31 bytes, padded", [&] { root.write("/etc/applts.secret", kSecret.substr(0, 31), 0600); },
			padded(kSecret.substr(0, 31))},
		{"a link to the provisioned file",
			[&] { symlink(root.at("/etc/provisioned.secret").c_str(), root.at("/etc/applts.secret").c_str()); },
			std::string(32, 'p')},
		{"missing", [] {}, ""},
		{"empty", [&] { root.write("/etc/applts.secret", "", 0600); }, ""},
		{"a pipe", [&] { mkfifo(root.at("/etc/applts.secret").c_str(), 0600); }, ""},
		{"a link to a device", [&] { symlink("/dev/zero", root.at("/etc/applts.secret").c_str()); }, ""},
		{"a folder", [&] { mkdir(root.at("/etc/applts.secret").c_str(), 0700); }, ""},
	};
	std::string stored(32, 's');
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		pbxhost::log_clear();
		std::filesystem::remove_all(root.at("/etc/applts.secret"));
		c.provision();

		TaskPtr task;
		EXPECT_EQ(build("0123456789-5", task), c.key.empty() ? E_IMAGE_BODY_FAILED : E_IMAGE_BODY_READY);
		if (!c.key.empty() && task->psz_Body) {
			std::string body = task->psz_Body;
			size_t at = body.find("\"content\":\"") + 11;
			EXPECT_EQ(openssl(body.substr(at, body.size() - at - 2), hex(c.key)), "picture");
		} else {
			EXPECT_EQ(task->psz_Body, nullptr);
			EXPECT_TRUE(logged("could not be encrypted"));
		}

		// The door proof the application makes with the same key.
		_cloudclientTanForget();
		root.write("/etc/door.tan", stored, 0600);
		ASSERT_NE(_cloudclientTanCreate(E_TAN_DOOR), nullptr);
		std::string proof = proofFor(stored + (c.key.empty() ? std::string(32, '\0') : c.key));
		EXPECT_EQ(_cloudclientTanCheck(proof.c_str(), E_TAN_DOOR), c.key.empty() ? 0 : 1);
	}
}

// Links, pipes and folders in the store are not pictures: refused, never followed or waited on.
TEST_F(ImageDataTest, StoreEntriesThatAreNoPictureFile) {
	symlink(root.at("/etc/applts.secret").c_str(), root.at(kStore + "10-link.jpg").c_str());
	mkfifo(root.at(kStore + "11-pipe.jpg").c_str(), 0666);
	std::filesystem::create_directories(root.at(kStore + "12-folder"));
	for (const char *id : {"0123456789-10", "0123456789-11", "0123456789-12"}) {
		SCOPED_TRACE(id);
		TaskPtr task;
		EXPECT_EQ(build(id, task), E_IMAGE_BODY_FAILED);
		EXPECT_EQ(task->psz_Body, nullptr);
	}
	// Ids that name nothing: no dash, the number 0 (even beside a name without digits), no file.
	root.write(kStore + "picture.jpg", "jpeg");
	for (const char *id : {"0123456789", "0123456789-0", "0123456789-", "0123456789-77"}) {
		SCOPED_TRACE(id);
		TaskPtr task;
		EXPECT_EQ(build(id, task), E_IMAGE_BODY_NOT_STORED);
	}
	std::filesystem::remove_all(root.at(kStore));
	TaskPtr task;
	EXPECT_EQ(build("0123456789-5", task), E_IMAGE_BODY_NO_STORE);
}

// Three missing ids, the second of which names no stored picture: two requests, all entries
// cleared, the count 0.
TEST_F(ImageDataTest, PushQueuesOneRequestPerStoredPicture) {
	root.write(kStore + "100-a.jpg", "first");
	root.write(kStore + "300-c.jpg", "third");
	missing({"0123456789-100", "0123456789-200", "0123456789-300"});
	_dwlBrokerImageDataTaskPrepare();

	std::vector<st_Task *> tasks = queued();
	ASSERT_EQ(tasks.size(), 2u);
	for (st_Task *t : tasks) {
		EXPECT_EQ(t->e_Task, E_TASK_IMAGE_DATA_PUSH);
		EXPECT_STREQ(t->sz_Url, "https://127.0.0.1:9/quv/pushImageData");
	}
	EXPECT_NE(std::strstr(tasks[0]->psz_Body, "\"id\":\"0123456789-100\""), nullptr);
	EXPECT_NE(std::strstr(tasks[1]->psz_Body, "\"id\":\"0123456789-300\""), nullptr);
	EXPECT_TRUE(logged("image 0123456789-200 is not in the store: not sent"));
	EXPECT_EQ(_cloudclientMissingImageCntGet(), 0);
	char ids[50][45];
	_cloudclientMissingImagesCopy(ids);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ids[i][0], '\0');
}

// The queue holds picture bodies up to its budget: a run stops once the queued ones reach it,
// and the rest of the list waits, in place and counted, for the next run.
TEST_F(ImageDataTest, PushQueuesPicturesUpToTheBudget) {
	std::vector<std::string> ids;
	for (int i = 0; i < 12; i++) {
		root.write(kStore + std::to_string(100 + i) + "-p.jpg", randomBytes(1000000, i));
		ids.push_back("0123456789-" + std::to_string(100 + i));
	}
	{
		std::lock_guard<std::mutex> lock(gst_MissingImagesLock);
		for (size_t i = 0; i < ids.size(); i++)
			std::strcpy(gst_CloudClient.sz_MissingImages[i], ids[i].c_str());
		gst_CloudClient.i32_MissingImageCnt = static_cast<int32_t>(ids.size());
	}
	_dwlBrokerImageDataTaskPrepare();
	// Bodies of 1333413 bytes: the seventh reaches the 8 MiB.
	size_t first = queued().size();
	EXPECT_EQ(first, 7u);
	EXPECT_GE(_dwlBrokerTaskBodyBytes(E_TASK_IMAGE_DATA_PUSH), kImageQueueBudget);
	EXPECT_EQ(_cloudclientMissingImageCntGet(), 12);

	// Nothing more while they wait; the rest once they are sent.
	_dwlBrokerImageDataTaskPrepare();
	EXPECT_EQ(queued().size(), first);
	std::set<std::string> sent;
	for (st_Task *t : queued())
		sent.insert(std::string(std::strstr(t->psz_Body, "\"id\":\"") + 6, 14));
	_dwlBrokerTaskQueueDestroy();
	_dwlBrokerTaskQueueCreate();
	_dwlBrokerImageDataTaskPrepare();
	for (st_Task *t : queued())
		sent.insert(std::string(std::strstr(t->psz_Body, "\"id\":\"") + 6, 14));
	EXPECT_EQ(sent, std::set<std::string>(ids.begin(), ids.end()));
	EXPECT_EQ(_cloudclientMissingImageCntGet(), 0);
}

// The budget at exactly its value: pictures of 8 MiB in all waiting in the queue leave the next
// one for a later run; with one byte less it is queued.
TEST_F(ImageDataTest, TheQueueBudgetHoldsAtExactlyItsValue) {
	root.write(kStore + "100-a.jpg", "picture");
	const struct {
		uint64_t waitingBytes;
		size_t queuedAfter;
	} rows[] = {{kImageQueueBudget - 1, 2}, {kImageQueueBudget, 1}};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.waitingBytes);
		_dwlBrokerTaskQueueDestroy();
		_dwlBrokerTaskQueueCreate();
		// A picture of that size waits already (only its size is looked at).
		TaskPtr waiting = newTask();
		waiting->u32_BodyLen = static_cast<uint32_t>(row.waitingBytes);
		std::strcpy(waiting->sz_Token, "0123456789-999");
		ASSERT_EQ(_dwlBrokerTaskPush(waiting.get()), 1);
		waiting.release(); // the queue's now
		missing({"0123456789-100"});
		_dwlBrokerImageDataTaskPrepare();
		EXPECT_EQ(queued().size(), row.queuedAfter);
	}
}

// A second image list answer that names pictures already on their way (queued, or being sent
// by the worker) queues none of them again: each is encrypted and sent once, and its entry is
// retired.
TEST_F(ImageDataTest, PushSkipsPicturesAlreadyOnTheirWay) {
	root.write(kStore + "100-a.jpg", "first");
	root.write(kStore + "200-b.jpg", "second");
	root.write(kStore + "300-c.jpg", "third");
	missing({"0123456789-100", "0123456789-200"});
	_dwlBrokerImageDataTaskPrepare();
	ASSERT_EQ(queued().size(), 2u);
	_cloudclientTaskPop(); // the worker takes one and sends it
	ASSERT_NE(gst_CloudClient.pst_CurTask, nullptr);

	missing({"0123456789-100", "0123456789-200", "0123456789-300"});
	_dwlBrokerImageDataTaskPrepare();
	std::vector<st_Task *> tasks = queued();
	ASSERT_EQ(tasks.size(), 2u);
	std::multiset<std::string> ids;
	for (st_Task *t : tasks)
		ids.insert(std::string(std::strstr(t->psz_Body, "\"id\":\"") + 6, 14));
	ids.insert(std::string(std::strstr(gst_CloudClient.pst_CurTask->psz_Body, "\"id\":\"") + 6, 14));
	EXPECT_EQ(ids, (std::multiset<std::string>{"0123456789-100", "0123456789-200", "0123456789-300"}));
	EXPECT_EQ(_cloudclientMissingImageCntGet(), 0);

	_cloudclientTaskClear(gst_CloudClient.pst_CurTask);
	EXPECT_EQ(gst_CloudClient.pst_CurTask, nullptr);
}

// The image list answered while pictures are queued names them (they have not arrived): the
// answer's list keeps only the others, so the next run queues none of them again.
TEST_F(ImageDataTest, ImageListAnswerDropsPicturesAlreadyQueued) {
	root.write(kStore + "100-a.jpg", "first");
	root.write(kStore + "200-b.jpg", "second");
	missing({"0123456789-100"});
	_dwlBrokerImageDataTaskPrepare();
	ASSERT_EQ(queued().size(), 1u);

	const char answer[] = "{\"statuscode\":0,\"missingImageData\":[\"0123456789-100\",\"0123456789-200\"]}";
	_cloudclientResponseClear(&gst_Response);
	std::memcpy(gst_Response.sz_Data, answer, sizeof answer);
	gst_Response.u32_Len = sizeof answer - 1;
	ASSERT_EQ(_cloudclientImageListCheck(gst_Response.sz_Data, gst_Response.u32_Len), 0);
	char ids[50][45];
	ASSERT_EQ(_cloudclientMissingImagesCopy(ids), 2);
	EXPECT_STREQ(ids[0], "");
	EXPECT_STREQ(ids[1], "0123456789-200");

	_dwlBrokerImageDataTaskPrepare();
	std::multiset<std::string> sent;
	for (st_Task *t : queued())
		sent.insert(std::string(std::strstr(t->psz_Body, "\"id\":\"") + 6, 14));
	EXPECT_EQ(sent, (std::multiset<std::string>{"0123456789-100", "0123456789-200"}));
}

TEST_F(ImageDataTest, PushWithoutSecretOrStoreSendsNothing) {
	root.write(kStore + "100-a.jpg", "first");
	missing({"0123456789-100"});
	unlink(root.at("/etc/applts.secret").c_str());
	_dwlBrokerImageDataTaskPrepare();
	EXPECT_TRUE(logged("Encoding image file fails"));
	EXPECT_TRUE(logged("cannot set body of request for pushImageData"));

	std::filesystem::remove_all(root.at(kStore));
	missing({"0123456789-100"});
	_dwlBrokerImageDataTaskPrepare();
	EXPECT_TRUE(logged("listdir: can't open dir"));
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
	EXPECT_EQ(_cloudclientMissingImageCntGet(), 0);
}

} // namespace
