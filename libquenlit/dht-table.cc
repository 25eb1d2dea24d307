#include "libquenlit/dht-table.h"

#include <algorithm>
#include <cstring>

#include "libquenlit/crypto.h"

namespace {

constexpr int ID_BITS = int(QL_DHT_ID_LEN) * 8;

struct Node {
    uint8_t id[QL_DHT_ID_LEN];
    sockaddr_in address;
    int64_t lastReply;   // of its last answer to us
    int64_t lastQuery;   // of its last query to us; 0: none
    int64_t lastPinged;  // when ql_dhtTableNodesToPing last handed it out
    int failures;        // unanswered queries since its last answer
};

struct Bucket {
    std::vector<Node> nodes;
    std::vector<Node> replacements;  // oldest first
    int64_t lastChanged;
};

int stateOf(const Node& node, int64_t now) {
    if (node.failures >= QL_DHT_MAX_FAILURES) return QL_DHT_BAD;
    if (now - node.lastReply < QL_DHT_GOOD_MSEC) return QL_DHT_GOOD;
    if (node.lastQuery != 0 && now - node.lastQuery < QL_DHT_GOOD_MSEC) return QL_DHT_GOOD;
    return QL_DHT_QUESTIONABLE;
}

ql_krpcNode toKrpc(const Node& node) {
    ql_krpcNode out{};
    std::memcpy(out.id, node.id, QL_DHT_ID_LEN);
    out.address = node.address;
    return out;
}

}  // namespace

struct ql_dhtTable {
    uint8_t self[QL_DHT_ID_LEN];
    std::vector<Bucket> buckets;

    // The number of leading bits that `id` shares with our id (ID_BITS for our own).
    int sharedBits(const uint8_t* id) const {
        for (size_t i = 0; i < QL_DHT_ID_LEN; ++i) {
            const uint8_t x = uint8_t(id[i] ^ self[i]);
            if (x != 0) return int(i) * 8 + __builtin_clz(x) - 24;
        }
        return ID_BITS;
    }

    size_t bucketOf(const uint8_t* id) const { return std::min(size_t(sharedBits(id)), buckets.size() - 1); }

    // Splits the last bucket (the one holding our id): the nodes that share one more bit
    // with our id move to a new last bucket.
    void split(int64_t now) {
        const int depth = int(buckets.size());
        Bucket fresh{{}, {}, now};
        Bucket& old = buckets.back();
        for (std::vector<Node>* list : {&old.nodes, &old.replacements}) {
            std::vector<Node>& target = list == &old.nodes ? fresh.nodes : fresh.replacements;
            std::erase_if(*list, [&](const Node& node) {
                if (sharedBits(node.id) < depth) return false;
                target.push_back(node);
                return true;
            });
        }
        old.lastChanged = now;
        buckets.push_back(std::move(fresh));
    }

    // The bucket and index of the node at `address`, or false.
    bool findAddress(const sockaddr_in& address, size_t* bucket, size_t* index) const {
        for (size_t b = 0; b < buckets.size(); ++b)
            for (size_t i = 0; i < buckets[b].nodes.size(); ++i)
                if (ql_krpcSameAddress(buckets[b].nodes[i].address, address)) {
                    *bucket = b;
                    *index = i;
                    return true;
                }
        return false;
    }

    // Puts the newest waiting node of `bucket` in place i; false when none waits.
    bool promoteReplacement(Bucket& bucket, size_t i) {
        if (bucket.replacements.empty()) return false;
        bucket.nodes[i] = bucket.replacements.back();
        bucket.replacements.pop_back();
        return true;
    }
};

ql_dhtTable* ql_dhtTableNew(const uint8_t* self, int64_t now) noexcept {
    auto* table = new ql_dhtTable;
    std::memcpy(table->self, self, QL_DHT_ID_LEN);
    table->buckets.push_back(Bucket{{}, {}, now});
    return table;
}

void ql_dhtTableFree(ql_dhtTable* table) noexcept {
    delete table;
}

bool ql_dhtIsCloser(const uint8_t* target, const uint8_t* a, const uint8_t* b) noexcept {
    for (size_t i = 0; i < QL_DHT_ID_LEN; ++i) {
        const uint8_t da = uint8_t(a[i] ^ target[i]);
        const uint8_t db = uint8_t(b[i] ^ target[i]);
        if (da != db) return da < db;
    }
    return false;
}

int ql_dhtTableHeard(ql_dhtTable* table, const uint8_t* id, const sockaddr_in& address, bool isReply,
                     int64_t now) noexcept {
    if (std::memcmp(id, table->self, QL_DHT_ID_LEN) == 0) return QL_DHT_IGNORED;
    size_t b = 0;
    size_t i = 0;
    if (table->findAddress(address, &b, &i)) {
        Bucket& bucket = table->buckets[b];
        Node& node = bucket.nodes[i];
        if (std::memcmp(node.id, id, QL_DHT_ID_LEN) == 0) {
            if (isReply) {
                node.lastReply = now;
                node.failures = 0;
                bucket.lastChanged = now;
            } else {
                node.lastQuery = now;
            }
            return QL_DHT_UPDATED;
        }
        // Someone else at a known address: it takes over only from a node gone bad.
        if (stateOf(node, now) != QL_DHT_BAD) return QL_DHT_IGNORED;
        bucket.nodes.erase(bucket.nodes.begin() + long(i));
    }
    Bucket* bucket = &table->buckets[table->bucketOf(id)];
    for (auto it = bucket->nodes.begin(); it != bucket->nodes.end(); ++it) {
        if (std::memcmp(it->id, id, QL_DHT_ID_LEN) != 0) continue;
        if (stateOf(*it, now) != QL_DHT_BAD) return QL_DHT_IGNORED;
        bucket->nodes.erase(it);
        break;
    }
    if (!isReply) return QL_DHT_IGNORED;
    const Node fresh{{}, address, now, 0, now, 0};
    Node node = fresh;
    std::memcpy(node.id, id, QL_DHT_ID_LEN);
    for (;;) {
        const size_t index = table->bucketOf(id);
        bucket = &table->buckets[index];
        std::erase_if(bucket->replacements, [&](const Node& waiting) {
            return ql_krpcSameAddress(waiting.address, address) ||
                   std::memcmp(waiting.id, id, QL_DHT_ID_LEN) == 0;
        });
        if (bucket->nodes.size() < size_t(QL_DHT_K)) {
            bucket->nodes.push_back(node);
            bucket->lastChanged = now;
            return QL_DHT_ADDED;
        }
        for (Node& old : bucket->nodes)
            if (stateOf(old, now) == QL_DHT_BAD) {
                old = node;
                bucket->lastChanged = now;
                return QL_DHT_ADDED;
            }
        if (index + 1 == table->buckets.size() && table->buckets.size() < size_t(ID_BITS)) {
            table->split(now);
            continue;
        }
        if (bucket->replacements.size() >= size_t(QL_DHT_REPLACEMENTS))
            bucket->replacements.erase(bucket->replacements.begin());
        bucket->replacements.push_back(node);
        return QL_DHT_CACHED;
    }
}

void ql_dhtTableFailed(ql_dhtTable* table, const sockaddr_in& address, int64_t now) noexcept {
    for (Bucket& bucket : table->buckets)
        std::erase_if(bucket.replacements,
                      [&](const Node& n) { return ql_krpcSameAddress(n.address, address); });
    size_t b = 0;
    size_t i = 0;
    if (!table->findAddress(address, &b, &i)) return;
    Bucket& bucket = table->buckets[b];
    if (++bucket.nodes[i].failures >= QL_DHT_MAX_FAILURES && table->promoteReplacement(bucket, i))
        bucket.lastChanged = now;
}

bool ql_dhtTableWants(const ql_dhtTable* table, const uint8_t* id) noexcept {
    if (std::memcmp(id, table->self, QL_DHT_ID_LEN) == 0) return false;
    const size_t index = table->bucketOf(id);
    const Bucket& bucket = table->buckets[index];
    for (const Node& node : bucket.nodes)
        if (std::memcmp(node.id, id, QL_DHT_ID_LEN) == 0) return false;
    if (bucket.nodes.size() < size_t(QL_DHT_K)) return true;
    if (index + 1 == table->buckets.size() && table->buckets.size() < size_t(ID_BITS)) return true;
    return std::any_of(bucket.nodes.begin(), bucket.nodes.end(),
                       [](const Node& n) { return n.failures >= QL_DHT_MAX_FAILURES; });
}

int ql_dhtTableState(const ql_dhtTable* table, const sockaddr_in& address, int64_t now) noexcept {
    size_t b = 0;
    size_t i = 0;
    if (!table->findAddress(address, &b, &i)) return -1;
    return stateOf(table->buckets[b].nodes[i], now);
}

std::vector<ql_krpcNode> ql_dhtTableClosest(const ql_dhtTable* table, const uint8_t* target, int count,
                                            int64_t now) noexcept {
    std::vector<ql_krpcNode> all;
    for (const Bucket& bucket : table->buckets)
        for (const Node& node : bucket.nodes)
            if (stateOf(node, now) != QL_DHT_BAD) all.push_back(toKrpc(node));
    const size_t n = std::min(all.size(), size_t(std::max(count, 0)));
    std::partial_sort(
        all.begin(), all.begin() + long(n), all.end(),
        [&](const ql_krpcNode& a, const ql_krpcNode& b) { return ql_dhtIsCloser(target, a.id, b.id); });
    all.resize(n);
    return all;
}

std::vector<ql_krpcNode> ql_dhtTableNodesToPing(ql_dhtTable* table, int64_t now) noexcept {
    std::vector<ql_krpcNode> out;
    for (Bucket& bucket : table->buckets)
        for (Node& node : bucket.nodes)
            if (stateOf(node, now) == QL_DHT_QUESTIONABLE && now - node.lastPinged >= QL_DHT_GOOD_MSEC / 3) {
                node.lastPinged = now;
                out.push_back(toKrpc(node));
            }
    return out;
}

std::vector<std::vector<uint8_t>> ql_dhtTableRefreshTargets(ql_dhtTable* table, int64_t now) noexcept {
    std::vector<std::vector<uint8_t>> out;
    for (size_t b = 0; b < table->buckets.size(); ++b) {
        Bucket& bucket = table->buckets[b];
        if (now - bucket.lastChanged < QL_DHT_REFRESH_MSEC) continue;
        bucket.lastChanged = now;
        // A distance whose first b bits are zero and, but for the last bucket, bit b set:
        // an id that shares exactly b leading bits with ours (at least b for the last).
        uint8_t distance[QL_DHT_ID_LEN];
        ql_cryptoRandBuf(distance, sizeof distance);
        for (size_t bit = 0; bit < b; ++bit)
            distance[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
        if (b + 1 < table->buckets.size()) distance[b / 8] |= uint8_t(0x80u >> (b % 8));
        std::vector<uint8_t> id(QL_DHT_ID_LEN);
        for (size_t i = 0; i < QL_DHT_ID_LEN; ++i)
            id[i] = uint8_t(distance[i] ^ table->self[i]);
        out.push_back(std::move(id));
    }
    return out;
}

std::vector<ql_krpcNode> ql_dhtTableGoodNodes(const ql_dhtTable* table, int64_t now) noexcept {
    std::vector<ql_krpcNode> out;
    for (const Bucket& bucket : table->buckets)
        for (const Node& node : bucket.nodes)
            if (stateOf(node, now) == QL_DHT_GOOD) out.push_back(toKrpc(node));
    return out;
}

ql_dhtTableCounts ql_dhtTableCount(const ql_dhtTable* table, int64_t now) noexcept {
    ql_dhtTableCounts counts{0, 0, int(table->buckets.size()), 0};
    for (const Bucket& bucket : table->buckets) {
        counts.nodes += int(bucket.nodes.size());
        counts.replacements += int(bucket.replacements.size());
        for (const Node& node : bucket.nodes)
            if (stateOf(node, now) == QL_DHT_GOOD) ++counts.good;
    }
    return counts;
}
