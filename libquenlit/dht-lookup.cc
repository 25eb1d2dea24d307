#include "libquenlit/dht-lookup.h"

#include <algorithm>
#include <cstring>

#include "libquenlit/dht-table.h"

namespace {

enum class State { Fresh, InFlight, Answered, Failed };

struct Candidate {
    ql_krpcNode node;
    State state;
    std::string token;
};

}  // namespace

struct ql_dhtLookup {
    uint8_t target[QL_DHT_ID_LEN];
    std::vector<Candidate> candidates;  // closest first
    int inFlight = 0;

    bool closer(const Candidate& a, const Candidate& b) const {
        return ql_dhtIsCloser(target, a.node.id, b.node.id);
    }

    void sort() {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [this](const Candidate& a, const Candidate& b) { return closer(a, b); });
    }

    Candidate* find(const sockaddr_in& address) {
        for (Candidate& c : candidates)
            if (ql_krpcSameAddress(c.node.address, address)) return &c;
        return nullptr;
    }
};

ql_dhtLookup* ql_dhtLookupNew(const uint8_t* target) noexcept {
    auto* lookup = new ql_dhtLookup;
    std::memcpy(lookup->target, target, QL_DHT_ID_LEN);
    return lookup;
}

void ql_dhtLookupFree(ql_dhtLookup* lookup) noexcept {
    delete lookup;
}

void ql_dhtLookupAdd(ql_dhtLookup* lookup, const ql_krpcNode& node) noexcept {
    if (lookup->find(node.address) != nullptr) return;
    const Candidate fresh{node, State::Fresh, {}};
    auto& candidates = lookup->candidates;
    auto at =
        std::upper_bound(candidates.begin(), candidates.end(), fresh,
                         [lookup](const Candidate& a, const Candidate& b) { return lookup->closer(a, b); });
    if (at - candidates.begin() >= QL_DHT_LOOKUP_ROOM) return;
    candidates.insert(at, fresh);
    // Over the room: the farthest that is not in flight goes (those in flight wait for their
    // answer, at most QL_DHT_ALPHA of them).
    if (int(candidates.size()) <= QL_DHT_LOOKUP_ROOM) return;
    for (auto it = candidates.end(); it != candidates.begin();) {
        --it;
        if (it->state != State::InFlight) {
            candidates.erase(it);
            return;
        }
    }
}

bool ql_dhtLookupNext(ql_dhtLookup* lookup, ql_krpcNode* node) noexcept {
    if (lookup->inFlight >= QL_DHT_ALPHA || ql_dhtLookupIsDone(lookup)) return false;
    // Only the QL_DHT_K closest live candidates are worth asking: past them, the answers so
    // far already beat whatever a farther node knows.
    int live = 0;
    for (Candidate& c : lookup->candidates) {
        if (c.state == State::Failed) continue;
        if (live++ >= QL_DHT_K) break;
        if (c.state != State::Fresh) continue;
        c.state = State::InFlight;
        ++lookup->inFlight;
        *node = c.node;
        return true;
    }
    return false;
}

void ql_dhtLookupAnswered(ql_dhtLookup* lookup, const sockaddr_in& address, const uint8_t* id,
                          const std::string& token) noexcept {
    Candidate* c = lookup->find(address);
    if (c == nullptr || c->state != State::InFlight) return;
    c->state = State::Answered;
    c->token = token;
    --lookup->inFlight;
    if (std::memcmp(c->node.id, id, QL_DHT_ID_LEN) != 0) {
        std::memcpy(c->node.id, id, QL_DHT_ID_LEN);
        lookup->sort();
    }
}

void ql_dhtLookupFailed(ql_dhtLookup* lookup, const sockaddr_in& address) noexcept {
    Candidate* c = lookup->find(address);
    if (c == nullptr || c->state != State::InFlight) return;
    c->state = State::Failed;
    --lookup->inFlight;
}

bool ql_dhtLookupIsDone(const ql_dhtLookup* lookup) noexcept {
    int live = 0;
    bool anyToAsk = false;
    for (const Candidate& c : lookup->candidates) {
        if (c.state == State::Failed) continue;
        if (live++ >= QL_DHT_K) break;
        if (c.state != State::Answered) anyToAsk = true;
    }
    return !anyToAsk && lookup->inFlight == 0;
}

int ql_dhtLookupInFlight(const ql_dhtLookup* lookup) noexcept {
    return lookup->inFlight;
}

int ql_dhtLookupAnsweredCount(const ql_dhtLookup* lookup) noexcept {
    return int(std::count_if(lookup->candidates.begin(), lookup->candidates.end(),
                             [](const Candidate& c) { return c.state == State::Answered; }));
}

std::vector<ql_dhtLookupAnswer> ql_dhtLookupClosestAnswered(const ql_dhtLookup* lookup, int count) noexcept {
    std::vector<ql_dhtLookupAnswer> out;
    for (const Candidate& c : lookup->candidates) {
        if (int(out.size()) >= count) break;
        if (c.state == State::Answered) out.push_back({c.node, c.token});
    }
    return out;
}

std::vector<std::vector<uint8_t>> ql_dhtLookupCandidateIds(const ql_dhtLookup* lookup) noexcept {
    std::vector<std::vector<uint8_t>> out;
    for (const Candidate& c : lookup->candidates)
        out.emplace_back(c.node.id, c.node.id + QL_DHT_ID_LEN);
    return out;
}
