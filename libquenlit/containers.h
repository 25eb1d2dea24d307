// Small containers shared by the library: a pointer array that can be kept sorted, a doubly
// linked list of pointers, a fixed-size bit set in BitTorrent bit order, and an event publisher.
#pragma once

#include <cstddef>
#include <cstdint>

// None of the containers owns what its pointers point to, unless a free function is passed
// to its free function. None of them locks: the owner serialises access (in the library, the
// session lock does).

// Frees one item.
using ql_freeFunc = void (*)(void* item);
// Orders an item against a key: negative, zero or positive as the item sorts before, equal to
// or after the key.
using ql_compareFunc = int (*)(const void* item, const void* key);

// ---------------------------------------------------------------------------------------------
// Pointer array: `items[0..count)`, with room for `room` pointers. Room grows by 32 entries
// whenever an insertion finds the array full.

struct ql_ptrArray {
    void** items;
    int count;
    int room;
};

// An empty array. Free it with ql_ptrArrayFree.
ql_ptrArray* ql_ptrArrayNew() noexcept;
// Calls freeFunc (when not null) on every item in order, then frees the array. Null-safe.
void ql_ptrArrayFree(ql_ptrArray* a, ql_freeFunc freeFunc) noexcept;

int ql_ptrArraySize(const ql_ptrArray* a) noexcept;
// The item at position i, or null when i is outside [0, size).
void* ql_ptrArrayNth(const ql_ptrArray* a, int i) noexcept;
// The storage itself (valid until the next insertion or removal); *size (when not null) gets
// the item count.
void** ql_ptrArrayPeek(ql_ptrArray* a, int* size) noexcept;

// Inserts ptr at pos, shifting later items up; a negative pos or one past the count appends.
// Returns the position used.
int ql_ptrArrayInsert(ql_ptrArray* a, void* ptr, int pos) noexcept;
// Appends ptr; returns its position.
int ql_ptrArrayAppend(ql_ptrArray* a, void* ptr) noexcept;

// The functions below expect the array sorted by `compare` (called as compare(item, key)).

// Binary search: the position of an item equal to key (any of them when there are several),
// or else the position where key would be inserted. *exactMatch (when not null) tells which.
int ql_ptrArrayLowerBound(const ql_ptrArray* a, const void* key, ql_compareFunc compare,
                          bool* exactMatch) noexcept;
// Inserts ptr at its lower bound (ptr itself is the key); returns the position used.
int ql_ptrArrayInsertSorted(ql_ptrArray* a, void* ptr, ql_compareFunc compare) noexcept;
// The item equal to key, or null.
void* ql_ptrArrayFindSorted(const ql_ptrArray* a, const void* key, ql_compareFunc compare) noexcept;
// Removes and returns the item equal to key; null (and no change) when there is none.
void* ql_ptrArrayRemoveSorted(ql_ptrArray* a, const void* key, ql_compareFunc compare) noexcept;

// ---------------------------------------------------------------------------------------------
// Doubly linked list of pointers. A list is a pointer to its first node; an empty list is null.

struct ql_list {
    void* data;
    ql_list* next;
    ql_list* prev;
};

// Appends a node holding data at the end of *list.
void ql_listAppend(ql_list** list, void* data) noexcept;
// Unlinks and frees the first node holding exactly the pointer data; returns data, or null
// when no node holds it.
void* ql_listRemoveData(ql_list** list, const void* data) noexcept;
// Unlinks and frees the first node whose data compares equal to key (compare(data, key) == 0)
// and returns that data; null when there is none.
void* ql_listRemove(ql_list** list, const void* key, ql_compareFunc compare) noexcept;
// The first node whose data compares equal to key, or null.
ql_list* ql_listFind(ql_list* list, const void* key, ql_compareFunc compare) noexcept;
// Frees every node from the head, calling freeFunc (when not null) on each data; *list
// becomes empty.
void ql_listFree(ql_list** list, ql_freeFunc freeFunc) noexcept;

// ---------------------------------------------------------------------------------------------
// Fixed-size bit set. Bit i lives in bits[i / 8] at mask 128 >> (i % 8): the most significant
// bit of byte 0 is bit 0, the order of the BitTorrent bitfield message. Bits past bitCount in
// the last byte stay as the caller left them (zero unless written directly).

struct ql_bitfield {
    uint8_t* bits;
    size_t bitCount;
    size_t byteCount;  // bitCount rounded up to whole bytes
};

// A set of bitCount bits, all clear. Free it with ql_bitfieldFree.
ql_bitfield* ql_bitfieldNew(size_t bitCount) noexcept;
// A copy of b's bits and counts (null for null).
ql_bitfield* ql_bitfieldDup(const ql_bitfield* b) noexcept;
// Null-safe.
void ql_bitfieldFree(ql_bitfield* b) noexcept;

// False for a null set or i >= bitCount.
bool ql_bitfieldHas(const ql_bitfield* b, size_t i) noexcept;
// Sets bit i. Returns 0, or -1 without change when i >= bitCount.
int ql_bitfieldAdd(ql_bitfield* b, size_t i) noexcept;
// Set or clear the bits [begin, end). Return 0, or -1 without change when the range is empty
// or reaches past bitCount.
int ql_bitfieldAddRange(ql_bitfield* b, size_t begin, size_t end) noexcept;
int ql_bitfieldRemRange(ql_bitfield* b, size_t begin, size_t end) noexcept;
// The number of set bits in the whole bytes (0 for a null set).
size_t ql_bitfieldCount(const ql_bitfield* b) noexcept;

// ---------------------------------------------------------------------------------------------
// Publisher: calls its subscribers' callbacks, in subscription order, with each event.
// A zero-initialised ql_publisher has no subscribers.

using ql_delivery = void (*)(void* source, void* event, void* user);

// A subscriber record; its address is the subscription's tag.
struct ql_subscriber {
    ql_delivery callback;
    void* user;
};
using ql_publisherTag = ql_subscriber*;

struct ql_publisher {
    ql_list* list;  // of ql_subscriber
};

// Adds a subscriber after the existing ones; returns its tag.
ql_publisherTag ql_publisherSubscribe(ql_publisher* pub, ql_delivery callback, void* user) noexcept;
// Removes and frees the subscription; an unknown tag changes nothing.
void ql_publisherUnsubscribe(ql_publisher* pub, ql_publisherTag tag) noexcept;
// Calls callback(source, event, user) for each subscriber in order. A callback may unsubscribe
// its own subscription; it must not unsubscribe other subscribers or free the publisher.
void ql_publisherPublish(ql_publisher* pub, void* source, void* event) noexcept;
// Frees every subscription; the publisher is left empty.
void ql_publisherFree(ql_publisher* pub) noexcept;
