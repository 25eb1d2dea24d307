#include "libquenlit/containers.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Items are small integers stored in the pointers themselves.
void* item(intptr_t value) {
    return reinterpret_cast<void*>(value);
}
intptr_t value(const void* p) {
    return reinterpret_cast<intptr_t>(p);
}

int compareValues(const void* a, const void* b) {
    return value(a) < value(b) ? -1 : value(a) > value(b) ? 1 : 0;
}

std::vector<intptr_t> contents(ql_ptrArray* a) {
    int size = 0;
    void** items = ql_ptrArrayPeek(a, &size);
    std::vector<intptr_t> out;
    for (int i = 0; i < size; ++i)
        out.push_back(value(items[i]));
    return out;
}

std::vector<intptr_t> contents(const ql_list* list) {
    std::vector<intptr_t> out;
    const ql_list* prev = nullptr;
    for (const ql_list* node = list; node != nullptr; node = node->next) {
        EXPECT_EQ(node->prev, prev) << "broken back link at " << value(node->data);
        out.push_back(value(node->data));
        prev = node;
    }
    return out;
}

std::vector<uint8_t> bytes(const ql_bitfield* b) {
    return {b->bits, b->bits + b->byteCount};
}

}  // namespace

TEST(ContainerPtrArray, InsertPositions) {
    struct Case {
        int pos;
        int used;
        std::vector<intptr_t> after;
    } cases[] = {
        {5, 3, {1, 2, 3, 9}},   // past the end appends
        {3, 3, {1, 2, 3, 9}},   // one past the count appends
        {-1, 3, {1, 2, 3, 9}},  // negative appends
        {0, 0, {9, 1, 2, 3}},  {1, 1, {1, 9, 2, 3}},
    };
    for (const auto& c : cases) {
        ql_ptrArray* a = ql_ptrArrayNew();
        for (intptr_t v : {1, 2, 3})
            ql_ptrArrayAppend(a, item(v));
        EXPECT_EQ(ql_ptrArrayInsert(a, item(9), c.pos), c.used) << c.pos;
        EXPECT_EQ(contents(a), c.after) << c.pos;
        ql_ptrArrayFree(a, nullptr);
    }
}

TEST(ContainerPtrArray, RoomGrowsBy32AndKeepsOrder) {
    ql_ptrArray* a = ql_ptrArrayNew();
    EXPECT_EQ(ql_ptrArraySize(a), 0);
    std::vector<intptr_t> expected;
    for (intptr_t v = 0; v < 100; ++v) {
        EXPECT_EQ(ql_ptrArrayAppend(a, item(v)), int(v));
        expected.push_back(v);
        EXPECT_EQ(a->room, (int(v) / 32 + 1) * 32) << v;
    }
    EXPECT_EQ(ql_ptrArraySize(a), 100);
    EXPECT_EQ(contents(a), expected);
    EXPECT_EQ(value(ql_ptrArrayNth(a, 99)), 99);
    EXPECT_EQ(ql_ptrArrayNth(a, 100), nullptr);
    EXPECT_EQ(ql_ptrArrayNth(a, -1), nullptr);
    ql_ptrArrayFree(a, nullptr);
}

TEST(ContainerPtrArray, FreeCallsFreeFuncOnEveryItem) {
    ql_ptrArray* a = ql_ptrArrayNew();
    for (int i = 0; i < 40; ++i)
        ql_ptrArrayAppend(a, new std::string(std::to_string(i)));
    static int freed;
    freed = 0;
    ql_ptrArrayFree(a, [](void* p) {
        delete static_cast<std::string*>(p);
        ++freed;
    });
    EXPECT_EQ(freed, 40);
    ql_ptrArrayFree(nullptr, nullptr);
}

TEST(ContainerPtrArray, LowerBound) {
    struct Case {
        intptr_t key;
        int pos;
        bool exact;
    } cases[] = {
        {5, 0, false},  {10, 0, true}, {25, 2, false}, {30, 2, true},
        {45, 4, false}, {50, 4, true}, {55, 5, false},
    };
    ql_ptrArray* a = ql_ptrArrayNew();
    for (intptr_t v : {10, 20, 30, 40, 50})
        ql_ptrArrayAppend(a, item(v));
    for (const auto& c : cases) {
        bool exact = !c.exact;
        EXPECT_EQ(ql_ptrArrayLowerBound(a, item(c.key), compareValues, &exact), c.pos) << c.key;
        EXPECT_EQ(exact, c.exact) << c.key;
    }
    ql_ptrArrayFree(a, nullptr);

    ql_ptrArray* empty = ql_ptrArrayNew();
    bool exact = true;
    EXPECT_EQ(ql_ptrArrayLowerBound(empty, item(1), compareValues, &exact), 0);
    EXPECT_FALSE(exact);
    EXPECT_EQ(ql_ptrArrayFindSorted(empty, item(1), compareValues), nullptr);
    ql_ptrArrayFree(empty, nullptr);
}

TEST(ContainerPtrArray, SortedInsertFindRemove) {
    ql_ptrArray* a = ql_ptrArrayNew();
    for (intptr_t v : {50, 10, 40, 30, 20, 30, 60})
        ql_ptrArrayInsertSorted(a, item(v), compareValues);
    EXPECT_EQ(contents(a), (std::vector<intptr_t>{10, 20, 30, 30, 40, 50, 60}));

    EXPECT_EQ(value(ql_ptrArrayFindSorted(a, item(40), compareValues)), 40);
    EXPECT_EQ(ql_ptrArrayFindSorted(a, item(45), compareValues), nullptr);

    EXPECT_EQ(ql_ptrArrayRemoveSorted(a, item(45), compareValues), nullptr);
    EXPECT_EQ(contents(a), (std::vector<intptr_t>{10, 20, 30, 30, 40, 50, 60}));

    EXPECT_EQ(value(ql_ptrArrayRemoveSorted(a, item(10), compareValues)), 10);
    EXPECT_EQ(value(ql_ptrArrayRemoveSorted(a, item(60), compareValues)), 60);
    EXPECT_EQ(value(ql_ptrArrayRemoveSorted(a, item(30), compareValues)), 30);
    EXPECT_EQ(contents(a), (std::vector<intptr_t>{20, 30, 40, 50}));
    ql_ptrArrayFree(a, nullptr);
}

TEST(ContainerList, AppendFindRemove) {
    ql_list* list = nullptr;
    for (intptr_t v : {1, 2, 3, 2, 4})
        ql_listAppend(&list, item(v));
    EXPECT_EQ(contents(list), (std::vector<intptr_t>{1, 2, 3, 2, 4}));

    ql_list* found = ql_listFind(list, item(3), compareValues);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(value(found->data), 3);
    EXPECT_EQ(ql_listFind(list, item(7), compareValues), nullptr);

    // Only the first of two equal nodes goes.
    EXPECT_EQ(value(ql_listRemoveData(&list, item(2))), 2);
    EXPECT_EQ(contents(list), (std::vector<intptr_t>{1, 3, 2, 4}));
    EXPECT_EQ(ql_listRemoveData(&list, item(7)), nullptr);

    // Removing the head moves the list's head pointer.
    EXPECT_EQ(value(ql_listRemoveData(&list, item(1))), 1);
    EXPECT_EQ(value(list->data), 3);
    EXPECT_EQ(list->prev, nullptr);

    EXPECT_EQ(value(ql_listRemove(&list, item(4), compareValues)), 4);  // the tail
    EXPECT_EQ(ql_listRemove(&list, item(4), compareValues), nullptr);
    EXPECT_EQ(contents(list), (std::vector<intptr_t>{3, 2}));

    EXPECT_EQ(value(ql_listRemove(&list, item(3), compareValues)), 3);
    EXPECT_EQ(value(ql_listRemove(&list, item(2), compareValues)), 2);
    EXPECT_EQ(list, nullptr);
}

TEST(ContainerList, FreeCallsFreeFuncAndEmpties) {
    ql_list* list = nullptr;
    for (int i = 0; i < 5; ++i)
        ql_listAppend(&list, new int(i));
    static std::vector<int> freed;
    freed.clear();
    ql_listFree(&list, [](void* p) {
        freed.push_back(*static_cast<int*>(p));
        delete static_cast<int*>(p);
    });
    EXPECT_EQ(freed, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(list, nullptr);
    ql_listFree(&list, nullptr);
}

TEST(ContainerBitfield, SingleBits) {
    ql_bitfield* b = ql_bitfieldNew(10);
    EXPECT_EQ(b->bitCount, 10u);
    EXPECT_EQ(b->byteCount, 2u);
    EXPECT_EQ(bytes(b), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(ql_bitfieldAdd(b, 10), -1);
    EXPECT_EQ(bytes(b), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(ql_bitfieldAdd(b, 9), 0);
    EXPECT_EQ(bytes(b), (std::vector<uint8_t>{0, 64}));
    EXPECT_EQ(ql_bitfieldAdd(b, 0), 0);
    EXPECT_EQ(bytes(b), (std::vector<uint8_t>{128, 64}));
    EXPECT_TRUE(ql_bitfieldHas(b, 0));
    EXPECT_FALSE(ql_bitfieldHas(b, 1));
    EXPECT_TRUE(ql_bitfieldHas(b, 9));
    EXPECT_FALSE(ql_bitfieldHas(b, 10));
    EXPECT_FALSE(ql_bitfieldHas(nullptr, 0));
    EXPECT_EQ(ql_bitfieldCount(b), 2u);
    EXPECT_EQ(ql_bitfieldCount(nullptr), 0u);
    ql_bitfieldFree(b);
    ql_bitfieldFree(nullptr);

    ql_bitfield* none = ql_bitfieldNew(0);
    EXPECT_EQ(none->byteCount, 0u);
    EXPECT_EQ(ql_bitfieldAdd(none, 0), -1);
    EXPECT_FALSE(ql_bitfieldHas(none, 0));
    EXPECT_EQ(ql_bitfieldCount(none), 0u);
    ql_bitfieldFree(none);
}

TEST(ContainerBitfield, Ranges) {
    struct Case {
        size_t bitCount;
        size_t begin, end;
        int result;
        std::vector<uint8_t> set;  // the bytes after setting the range on an empty set
    } cases[] = {
        {16, 3, 3, -1, {0x00, 0x00}},   // empty range
        {16, 5, 4, -1, {0x00, 0x00}},   // reversed range
        {16, 0, 17, -1, {0x00, 0x00}},  // past the end
        {16, 0, 16, 0, {0xFF, 0xFF}},
        {16, 0, 1, 0, {0x80, 0x00}},
        {16, 15, 16, 0, {0x00, 0x01}},
        {16, 3, 5, 0, {0x18, 0x00}},
        {16, 7, 9, 0, {0x01, 0x80}},
        {16, 8, 16, 0, {0x00, 0xFF}},
        {24, 8, 16, 0, {0x00, 0xFF, 0x00}},
        {24, 6, 18, 0, {0x03, 0xFF, 0xC0}},
        {40, 1, 39, 0, {0x7F, 0xFF, 0xFF, 0xFF, 0xFE}},
        {10, 2, 10, 0, {0x3F, 0xC0}},
        {10, 2, 11, -1, {0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitCount << " bits [" << c.begin << ", " << c.end << ")");
        ql_bitfield* b = ql_bitfieldNew(c.bitCount);
        EXPECT_EQ(ql_bitfieldAddRange(b, c.begin, c.end), c.result);
        EXPECT_EQ(bytes(b), c.set);

        // Clearing the same range on a full set gives the complement (the spare bits of the
        // last byte included, since they were set as whole bytes).
        std::vector<uint8_t> full(b->byteCount, 0xFF);
        std::copy(full.begin(), full.end(), b->bits);
        std::vector<uint8_t> cleared = full;
        if (c.result == 0)
            for (size_t i = 0; i < cleared.size(); ++i)
                cleared[i] = uint8_t(~c.set[i]);
        EXPECT_EQ(ql_bitfieldRemRange(b, c.begin, c.end), c.result);
        EXPECT_EQ(bytes(b), cleared);
        ql_bitfieldFree(b);
    }
    EXPECT_EQ(ql_bitfieldAddRange(nullptr, 0, 1), -1);
    EXPECT_EQ(ql_bitfieldRemRange(nullptr, 0, 1), -1);
}

TEST(ContainerBitfield, CountMatchesBitByBit) {
    ql_bitfield* b = ql_bitfieldNew(1000);
    for (size_t i = 0; i < 1000; i += 7)
        ql_bitfieldAdd(b, i);
    ql_bitfieldAddRange(b, 100, 300);
    ql_bitfieldRemRange(b, 250, 260);
    size_t expected = 0;
    for (size_t i = 0; i < 1000; ++i)
        expected += ql_bitfieldHas(b, i) ? 1 : 0;
    EXPECT_EQ(ql_bitfieldCount(b), expected);
    EXPECT_GT(expected, 200u);
    ql_bitfieldFree(b);
}

TEST(ContainerBitfield, DupIsIndependent) {
    ql_bitfield* b = ql_bitfieldNew(20);
    ql_bitfieldAddRange(b, 4, 13);
    ql_bitfield* copy = ql_bitfieldDup(b);
    EXPECT_EQ(copy->bitCount, 20u);
    EXPECT_EQ(copy->byteCount, 3u);
    EXPECT_EQ(bytes(copy), bytes(b));
    ql_bitfieldAdd(copy, 19);
    EXPECT_FALSE(ql_bitfieldHas(b, 19));
    EXPECT_TRUE(ql_bitfieldHas(copy, 19));
    EXPECT_EQ(ql_bitfieldDup(nullptr), nullptr);
    ql_bitfieldFree(copy);
    ql_bitfieldFree(b);
}

namespace {

struct Recorder {
    std::vector<std::string> calls;
    ql_publisher* pub = nullptr;
};

struct Subscriber {
    std::string name;
    Recorder* recorder;
    ql_publisherTag tag = nullptr;
    bool unsubscribeSelf = false;
};

void deliver(void* source, void* event, void* user) {
    auto* s = static_cast<Subscriber*>(user);
    s->recorder->calls.push_back(s->name + ":" + static_cast<const char*>(source) + ":" +
                                 static_cast<const char*>(event));
    if (s->unsubscribeSelf) ql_publisherUnsubscribe(s->recorder->pub, s->tag);
}

}  // namespace

TEST(ContainerPublisher, SubscriptionOrderAndUnsubscribe) {
    ql_publisher pub{};
    Recorder r{{}, &pub};
    Subscriber a{"a", &r}, b{"b", &r}, c{"c", &r};
    for (Subscriber* s : {&a, &b, &c})
        s->tag = ql_publisherSubscribe(&pub, deliver, s);

    char source[] = "peer", event[] = "have";
    ql_publisherPublish(&pub, source, event);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"a:peer:have", "b:peer:have", "c:peer:have"}));

    r.calls.clear();
    ql_publisherUnsubscribe(&pub, b.tag);
    ql_publisherPublish(&pub, source, event);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"a:peer:have", "c:peer:have"}));

    ql_publisherFree(&pub);
    EXPECT_EQ(pub.list, nullptr);
    r.calls.clear();
    ql_publisherPublish(&pub, source, event);
    EXPECT_TRUE(r.calls.empty());
}

TEST(ContainerPublisher, CallbackMayUnsubscribeItself) {
    for (int leaving = 0; leaving < 3; ++leaving) {
        ql_publisher pub{};
        Recorder r{{}, &pub};
        Subscriber subs[] = {{"a", &r}, {"b", &r}, {"c", &r}};
        subs[leaving].unsubscribeSelf = true;
        for (Subscriber& s : subs)
            s.tag = ql_publisherSubscribe(&pub, deliver, &s);

        char source[] = "s", first[] = "1", second[] = "2";
        ql_publisherPublish(&pub, source, first);
        ql_publisherPublish(&pub, source, second);
        std::vector<std::string> expected = {"a:s:1", "b:s:1", "c:s:1"};
        for (const Subscriber& s : subs)
            if (!s.unsubscribeSelf) expected.push_back(s.name + ":s:2");
        EXPECT_EQ(r.calls, expected) << "leaving " << leaving;
        ql_publisherFree(&pub);
    }
}
