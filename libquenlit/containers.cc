/*
 * Provides the basic containers: a growable pointer array with binary search, a doubly linked
 * list, a fixed-size bit set and a publisher built on the list. The array and the list store bare
 * pointers and release what they point to only when given a free function. Sorted array calls work
 * only if the array is already ordered by the same compare function. Failed allocations in the
 * array and the bit set abort the process, so callers get no error to handle.
 */
#include "libquenlit/containers.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int PTR_ARRAY_GROWTH = 32;

// Out of memory is not recoverable here: the callers have no failure path for an insertion.
void* reallocOrAbort(void* p, size_t size) {
    void* q = std::realloc(p, size);
    // realloc may return null for a size of 0, which is not a failure.
    if (q == nullptr && size != 0) std::abort();
    return q;
}

// Unlinks and deletes the node but leaves its data to the caller. Without a previous node it was
// the head, so the caller's list pointer moves on.
void removeNode(ql_list** list, ql_list* node) {
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        *list = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    delete node;
}

constexpr std::array<uint8_t, 256> BIT_COUNTS = [] {
    std::array<uint8_t, 256> counts{};
    // Each entry builds on a smaller one that is already filled in: 13 is binary 1101, so it
    // counts 1 + counts[6] = 1 + 2 = 3.
    for (int i = 0; i < 256; ++i)
        counts[i] = uint8_t((i & 1) + counts[i / 2]);
    return counts;
}();

// Applies `op` to the bytes of [begin, end) with the masks of the bits in the range: the first
// and last bytes partially, the ones in between whole.
template <typename ByteOp, typename WholeOp>
int forEachRangeByte(ql_bitfield* b, size_t begin, size_t end, ByteOp op, WholeOp whole) {
    // An empty range is refused like one that runs past the end, which also keeps `end - 1` from
    // wrapping.
    if (b == nullptr || end <= begin || end > b->bitCount) return -1;
    const size_t last = end - 1;
    const size_t firstByte = begin / 8;
    const size_t lastByte = last / 8;
    // Bit 0 is the highest bit of a byte. For the range [3, 13) the first mask is 0x1F, bits 3 to
    // 7 of byte 0, and the last is 0xF8, bits 8 to 12 in byte 1.
    const uint8_t firstMask = uint8_t(0xFF >> (begin % 8));
    const uint8_t lastMask = uint8_t(0xFF << (7 - last % 8));
    if (firstByte == lastByte) {
        // Both ends fall in one byte, so only the overlap of the masks counts: [2, 5) gives 0x3F &
        // 0xF8 = 0x38.
        op(b->bits[firstByte], uint8_t(firstMask & lastMask));
    } else {
        op(b->bits[firstByte], firstMask);
        whole(b->bits + firstByte + 1, lastByte - firstByte - 1);
        op(b->bits[lastByte], lastMask);
    }
    return 0;
}

}  // namespace

// Pointer array

ql_ptrArray* ql_ptrArrayNew() noexcept {
    return new ql_ptrArray{nullptr, 0, 0};
}

void ql_ptrArrayFree(ql_ptrArray* a, ql_freeFunc freeFunc) noexcept {
    if (a == nullptr) return;
    if (freeFunc != nullptr)
        for (int i = 0; i < a->count; ++i)
            freeFunc(a->items[i]);
    std::free(a->items);
    delete a;
}

int ql_ptrArraySize(const ql_ptrArray* a) noexcept {
    return a->count;
}

void* ql_ptrArrayNth(const ql_ptrArray* a, int i) noexcept {
    return i >= 0 && i < a->count ? a->items[i] : nullptr;
}

// The returned pointer is null for an array that has never held anything, and an insertion may
// move the items and leave it dangling.
void** ql_ptrArrayPeek(ql_ptrArray* a, int* size) noexcept {
    if (size != nullptr) *size = a->count;
    return a->items;
}

int ql_ptrArrayInsert(ql_ptrArray* a, void* ptr, int pos) noexcept {
    // A position outside the array means "at the end"; ql_ptrArrayAppend relies on this by passing
    // -1.
    if (pos < 0 || pos > a->count) pos = a->count;
    if (a->count == a->room) {
        a->room += PTR_ARRAY_GROWTH;
        a->items = static_cast<void**>(reallocOrAbort(a->items, sizeof(void*) * size_t(a->room)));
    }
    // Opens a gap at `pos`. The two areas overlap, so memcpy would not do.
    std::memmove(a->items + pos + 1, a->items + pos, sizeof(void*) * size_t(a->count - pos));
    a->items[pos] = ptr;
    ++a->count;
    return pos;
}

int ql_ptrArrayAppend(ql_ptrArray* a, void* ptr) noexcept {
    return ql_ptrArrayInsert(a, ptr, -1);
}

// Finds where `key` belongs, calling compare with the stored item first and the key second. For
// items 10, 20, 30, 40 and key 25 it looks at 30, then 20, and returns 2. An empty array gives 0,
// and a key above every item gives the count.
int ql_ptrArrayLowerBound(const ql_ptrArray* a, const void* key, ql_compareFunc compare,
                          bool* exactMatch) noexcept {
    int first = 0;
    int length = a->count;
    bool found = false;
    while (length > 0) {
        const int half = length / 2;
        const int middle = first + half;
        const int c = compare(a->items[middle], key);
        // Stops at the first equal item it meets, which need not be the first of several equal
        // ones.
        if (c == 0) {
            first = middle;
            found = true;
            break;
        }
        if (c > 0) {
            length = half;
        } else {
            first = middle + 1;
            length -= half + 1;
        }
    }
    if (exactMatch != nullptr) *exactMatch = found;
    return first;
}

int ql_ptrArrayInsertSorted(ql_ptrArray* a, void* ptr, ql_compareFunc compare) noexcept {
    // An item equal to a stored one is placed directly before the equal item that the search met.
    return ql_ptrArrayInsert(a, ptr, ql_ptrArrayLowerBound(a, ptr, compare, nullptr));
}

void* ql_ptrArrayFindSorted(const ql_ptrArray* a, const void* key, ql_compareFunc compare) noexcept {
    bool found = false;
    const int pos = ql_ptrArrayLowerBound(a, key, compare, &found);
    return found ? a->items[pos] : nullptr;
}

void* ql_ptrArrayRemoveSorted(ql_ptrArray* a, const void* key, ql_compareFunc compare) noexcept {
    bool found = false;
    const int pos = ql_ptrArrayLowerBound(a, key, compare, &found);
    if (!found) return nullptr;
    void* item = a->items[pos];
    // Closes the gap and keeps the order. The room is not reduced, so later insertions can reuse
    // it.
    std::memmove(a->items + pos, a->items + pos + 1, sizeof(void*) * size_t(a->count - pos - 1));
    --a->count;
    return item;
}

// List

void ql_listAppend(ql_list** list, void* data) noexcept {
    auto* node = new ql_list{data, nullptr, nullptr};
    if (*list == nullptr) {
        *list = node;
        return;
    }
    // The list keeps no tail pointer, so appending walks its whole length.
    ql_list* tail = *list;
    while (tail->next != nullptr)
        tail = tail->next;
    tail->next = node;
    node->prev = tail;
}

void* ql_listRemoveData(ql_list** list, const void* data) noexcept {
    for (ql_list* node = *list; node != nullptr; node = node->next) {
        // Compares the pointers themselves, not what they point to, and removes only the first
        // match.
        if (node->data == data) {
            void* found = node->data;
            removeNode(list, node);
            return found;
        }
    }
    return nullptr;
}

void* ql_listRemove(ql_list** list, const void* key, ql_compareFunc compare) noexcept {
    ql_list* node = ql_listFind(*list, key, compare);
    if (node == nullptr) return nullptr;
    // Read before removeNode, which deletes the node.
    void* found = node->data;
    removeNode(list, node);
    return found;
}

ql_list* ql_listFind(ql_list* list, const void* key, ql_compareFunc compare) noexcept {
    for (ql_list* node = list; node != nullptr; node = node->next)
        if (compare(node->data, key) == 0) return node;
    return nullptr;
}

void ql_listFree(ql_list** list, ql_freeFunc freeFunc) noexcept {
    while (*list != nullptr) {
        ql_list* node = *list;
        *list = node->next;
        // The node is already off the list when its data is freed, and the list pointer ends up
        // null, ready for reuse.
        if (freeFunc != nullptr) freeFunc(node->data);
        delete node;
    }
}

// Bit set: the struct and its bytes are one allocation.

ql_bitfield* ql_bitfieldNew(size_t bitCount) noexcept {
    const size_t byteCount = (bitCount + 7) / 8;
    // calloc zeroes the memory, so a new set starts with all bits clear. Ten bits take two bytes.
    void* block = std::calloc(1, sizeof(ql_bitfield) + byteCount);
    if (block == nullptr) std::abort();
    auto* b = static_cast<ql_bitfield*>(block);
    b->bits = reinterpret_cast<uint8_t*>(b + 1);
    b->bitCount = bitCount;
    b->byteCount = byteCount;
    return b;
}

ql_bitfield* ql_bitfieldDup(const ql_bitfield* b) noexcept {
    if (b == nullptr) return nullptr;
    // A new set is made because `bits` points into its own allocation; copying the struct whole
    // would leave the copy pointing at the original's bytes.
    ql_bitfield* copy = ql_bitfieldNew(b->bitCount);
    std::memcpy(copy->bits, b->bits, b->byteCount);
    return copy;
}

void ql_bitfieldFree(ql_bitfield* b) noexcept {
    std::free(b);
}

bool ql_bitfieldHas(const ql_bitfield* b, size_t i) noexcept {
    // Bit 10 is in byte 1 under mask 0x20. A null set or a bit past the end reads as not set.
    return b != nullptr && i < b->bitCount && (b->bits[i >> 3] & (0x80 >> (i & 7))) != 0;
}

int ql_bitfieldAdd(ql_bitfield* b, size_t i) noexcept {
    if (b == nullptr || i >= b->bitCount) return -1;
    b->bits[i >> 3] |= uint8_t(0x80 >> (i & 7));
    return 0;
}

int ql_bitfieldAddRange(ql_bitfield* b, size_t begin, size_t end) noexcept {
    return forEachRangeByte(
        b, begin, end, [](uint8_t& byte, uint8_t mask) { byte |= mask; },
        [](uint8_t* bytes, size_t n) { std::memset(bytes, 0xFF, n); });
}

int ql_bitfieldRemRange(ql_bitfield* b, size_t begin, size_t end) noexcept {
    return forEachRangeByte(
        b, begin, end, [](uint8_t& byte, uint8_t mask) { byte &= uint8_t(~mask); },
        [](uint8_t* bytes, size_t n) { std::memset(bytes, 0, n); });
}

size_t ql_bitfieldCount(const ql_bitfield* b) noexcept {
    if (b == nullptr) return 0;
    size_t count = 0;
    // Counts whole bytes, so the spare bits of the last byte must stay zero. The range checks in
    // the adding functions see to that; code that writes to `bits` directly must do the same.
    for (size_t i = 0; i < b->byteCount; ++i)
        count += BIT_COUNTS[b->bits[i]];
    return count;
}

// Publisher

ql_publisherTag ql_publisherSubscribe(ql_publisher* pub, ql_delivery callback, void* user) noexcept {
    auto* subscriber = new ql_subscriber{callback, user};
    ql_listAppend(&pub->list, subscriber);
    // The subscriber's own address serves as the tag, so it identifies one subscription until that
    // is removed.
    return subscriber;
}

void ql_publisherUnsubscribe(ql_publisher* pub, ql_publisherTag tag) noexcept {
    // For a tag that is not in the list the removal returns null, and deleting null does nothing.
    delete static_cast<ql_subscriber*>(ql_listRemoveData(&pub->list, tag));
}

void ql_publisherPublish(ql_publisher* pub, void* source, void* event) noexcept {
    // The next node is taken before the call, so that a callback can unsubscribe itself.
    for (ql_list* node = pub->list; node != nullptr;) {
        // A subscriber added by a callback goes to the end of the list and still receives this
        // event, unless the callback running was the last one and `next` is already null.
        ql_list* next = node->next;
        const auto* subscriber = static_cast<const ql_subscriber*>(node->data);
        subscriber->callback(source, event, subscriber->user);
        node = next;
    }
}

void ql_publisherFree(ql_publisher* pub) noexcept {
    ql_listFree(&pub->list, [](void* subscriber) { delete static_cast<ql_subscriber*>(subscriber); });
}
