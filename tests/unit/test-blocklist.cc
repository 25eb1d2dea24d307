#include "libquenlit/blocklist.h"

#include <arpa/inet.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/utils.h"
#include "support/tempdir.h"

using quenlit_test::TempDirTest;

namespace {

uint32_t addr(const char* dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

class Blocklist : public TempDirTest {
  protected:
    ql_blocklist* import(const std::string& text, size_t expectedRules) {
        std::string txt = dir.write("list.txt", text);
        ql_blocklist* list = ql_blocklistNew((dir.str() + "/list.bin").c_str(), true);
        EXPECT_EQ(ql_blocklistSetContent(list, txt.c_str()), expectedRules);
        return list;
    }
};

TEST_F(Blocklist, ImportsLastColonRangesAndSkipsInvalidLines) {
    testing::internal::CaptureStderr();
    ql_blocklist* list = import(
        "Some org: with colon:1.2.3.0-1.2.3.255\n"
        "no colon here 5.5.5.5-5.5.5.6\n"
        "no dash:6.6.6.6\n"
        "bad:1.2.3.256-1.2.4.1\n"
        "windows line:9.9.9.9-9.9.9.9\r\n",
        2);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("blocklist skipped invalid address [1.2.3.256]"), std::string::npos) << log;
    EXPECT_EQ(std::filesystem::file_size(dir.str() + "/list.bin"), 16u);
    struct Case {
        const char* address;
        bool blocked;
    } cases[] = {{"1.2.3.0", true},    {"1.2.3.128", true}, {"1.2.3.255", true}, {"1.2.4.0", false},
                 {"1.2.2.255", false}, {"9.9.9.9", true},   {"5.5.5.5", false},  {"6.6.6.6", false}};
    for (const auto& c : cases)
        EXPECT_EQ(ql_blocklistHasAddress(list, addr(c.address)), c.blocked) << c.address;
    ql_blocklistFree(list);
}

TEST_F(Blocklist, UnsortedOverlappingListStillBlocksEveryAddress) {
    ql_blocklist* list = import(
        "c:10.0.0.50-10.0.0.60\n"
        "a:10.0.0.1-10.0.0.100\n"
        "d:10.0.0.101-10.0.0.120\n"
        "e:192.168.0.1-192.168.0.1\n"
        "b:8.8.8.8-8.8.8.9\n",
        3);
    for (const char* a : {"10.0.0.1", "10.0.0.55", "10.0.0.100", "10.0.0.101", "10.0.0.120", "192.168.0.1",
                          "8.8.8.8", "8.8.8.9"})
        EXPECT_TRUE(ql_blocklistHasAddress(list, addr(a))) << a;
    for (const char* a : {"10.0.0.0", "10.0.0.121", "192.168.0.2", "8.8.8.10", "0.0.0.0", "255.255.255.255"})
        EXPECT_FALSE(ql_blocklistHasAddress(list, addr(a))) << a;
    ql_blocklistFree(list);
}

TEST_F(Blocklist, RuleCountIgnoresTrailingBytes) {
    std::string bytes(17, '\0');
    // rule 0: 1.0.0.0-1.0.0.255, little-endian numbers
    const uint8_t rule[8] = {0x00, 0x00, 0x00, 0x01, 0xff, 0x00, 0x00, 0x01};
    bytes.replace(0, 8, reinterpret_cast<const char*>(rule), 8);
    bytes.replace(8, 8, std::string(8, '\xff'));
    ql_blocklist* list = ql_blocklistNew(dir.write("raw.bin", bytes).c_str(), true);
    EXPECT_EQ(ql_blocklistGetRuleCount(list), 2u);
    EXPECT_TRUE(ql_blocklistHasAddress(list, addr("1.0.0.7")));
    EXPECT_TRUE(ql_blocklistHasAddress(list, addr("255.255.255.255")));
    EXPECT_FALSE(ql_blocklistHasAddress(list, addr("1.0.1.0")));
    ql_blocklistFree(list);
}

TEST_F(Blocklist, EmptyMissingAndRemoved) {
    ql_setMessageLevel(QL_MSG_INF);
    testing::internal::CaptureStderr();
    ql_blocklist* list = import("", 0);
    std::string log = testing::internal::GetCapturedStderr();
    ql_setMessageLevel(0);
    EXPECT_NE(log.find("Blocklist \"list.bin\" updated with 0 entries"), std::string::npos) << log;
    EXPECT_EQ(log.find("Couldn't"), std::string::npos) << log;
    EXPECT_FALSE(ql_blocklistHasAddress(list, addr("1.1.1.1")));

    ql_blocklistSetContent(list, dir.write("list.txt", "x:1.1.1.1-1.1.1.1\n").c_str());
    EXPECT_TRUE(ql_blocklistHasAddress(list, addr("1.1.1.1")));
    ql_blocklistSetContent(list, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.str() + "/list.bin"));
    EXPECT_FALSE(ql_blocklistHasAddress(list, addr("1.1.1.1")));

    testing::internal::CaptureStderr();
    EXPECT_EQ(ql_blocklistSetContent(list, (dir.str() + "/missing.txt").c_str()), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Couldn't read"), std::string::npos);
    ql_blocklistFree(list);
}

TEST_F(Blocklist, LoadFolderImportsTextAndKeepsBinaries) {
    dir.write("blocklists/level1.txt", "x:2.2.2.0-2.2.2.9\n");
    dir.write("blocklists/other.bin", std::string("\x00\x00\x00\x03\x00\x00\x00\x03", 8));
    dir.write("blocklists/.hidden", "x:4.4.4.4-4.4.4.4\n");
    auto lists = ql_blocklistLoadFolder((dir.str() + "/blocklists").c_str(), true);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(dir.str() + "/blocklists/level1.bin"));
    int blocked = 0;
    for (ql_blocklist* list : lists) {
        EXPECT_TRUE(ql_blocklistIsEnabled(list));
        blocked +=
            ql_blocklistHasAddress(list, addr("2.2.2.5")) + ql_blocklistHasAddress(list, addr("3.0.0.0"));
        EXPECT_FALSE(ql_blocklistHasAddress(list, addr("4.4.4.4")));
        ql_blocklistFree(list);
    }
    EXPECT_EQ(blocked, 2);
}

// The folder's text lists are the new ones (imported now), its binary lists those found
// from before; a kind the folder has none of is not mentioned.
TEST_F(Blocklist, LoadFolderCountsNewAndKeptListsApart) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> expected;
    };
    const std::string binary("\x00\x00\x00\x03\x00\x00\x00\x03", 8);
    const Case cases[] = {
        {{"a.txt", "b.bin"}, {"Found 1 new blocklists in", "Found 1 blocklists in"}},
        {{"a.txt", "b.txt"}, {"Found 2 new blocklists in"}},
        {{"a.bin", "b.bin"}, {"Found 2 blocklists in"}},
        {{}, {}},
    };
    ql_setMessageLevel(QL_MSG_DBG);
    ql_setMessageQueuing(true);
    int folderNumber = 0;
    for (const Case& c : cases) {
        const std::string folder = dir.str() + "/lists" + std::to_string(folderNumber++);
        std::filesystem::create_directories(folder);
        for (const std::string& name : c.files)
            dir.write(folder.substr(dir.str().size() + 1) + "/" + name,
                      name.ends_with(".bin") ? binary : "x:2.2.2.0-2.2.2.9\n");
        ql_getQueuedMessages();
        for (ql_blocklist* list : ql_blocklistLoadFolder(folder.c_str(), true))
            ql_blocklistFree(list);
        std::vector<std::string> found;
        for (const ql_msgEntry& entry : ql_getQueuedMessages())
            if (entry.text.starts_with("Found "))
                found.push_back(entry.text.substr(0, entry.text.find(" in ") + 3));
        EXPECT_EQ(found, c.expected) << folder;
    }
    ql_setMessageQueuing(false);
    ql_setMessageLevel(0);
}

}  // namespace
