// The KRPC codec: every method's query and answer built and read back, errors, and the
// malformed inputs that must be ignored or answered with an error.
#include "libquenlit/krpc.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

const std::string kId(20, 'i');
const std::string kTarget(20, 't');

int parse(const std::string& bytes, ql_krpcMessage* msg) {
    return ql_krpcParse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), msg);
}

ql_krpcNode node(char idByte, const char* ip, uint16_t port) {
    ql_krpcNode n{};
    std::memset(n.id, idByte, sizeof n.id);
    n.address.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &n.address.sin_addr);
    n.address.sin_port = htons(port);
    return n;
}

ql_krpcMessage message(char type, int method) {
    ql_krpcMessage m;
    m.type = type;
    m.method = method;
    m.transaction = "aa";
    std::memcpy(m.id, kId.data(), 20);
    return m;
}

// What each method's query looks like on the wire (keys sorted, as bencode wants them).
struct QueryCase {
    int method;
    std::string wire;
};

TEST(Krpc, QueriesAreBuiltAsOnTheWireAndReadBack) {
    const std::vector<QueryCase> cases = {
        {QL_KRPC_PING, "d1:ad2:id20:" + kId + "e1:q4:ping1:t2:aa1:y1:qe"},
        {QL_KRPC_FIND_NODE, "d1:ad2:id20:" + kId + "6:target20:" + kTarget + "e1:q9:find_node1:t2:aa1:y1:qe"},
        {QL_KRPC_GET_PEERS,
         "d1:ad2:id20:" + kId + "9:info_hash20:" + kTarget + "e1:q9:get_peers1:t2:aa1:y1:qe"},
        {QL_KRPC_ANNOUNCE_PEER, "d1:ad2:id20:" + kId + "12:implied_porti1e9:info_hash20:" + kTarget +
                                    "4:porti6881e5:token3:toke1:q13:announce_peer1:t2:aa1:y1:qe"},
    };
    for (const QueryCase& c : cases) {
        ql_krpcMessage q = message(QL_KRPC_QUERY, c.method);
        std::memcpy(q.target, kTarget.data(), 20);
        if (c.method == QL_KRPC_ANNOUNCE_PEER) {
            q.port = 6881;
            q.impliedPort = true;
            q.token = "tok";
        }
        EXPECT_EQ(ql_krpcBuild(&q), c.wire) << c.method;

        ql_krpcMessage read;
        ASSERT_EQ(parse(c.wire, &read), 0) << c.method;
        EXPECT_EQ(read.type, QL_KRPC_QUERY);
        EXPECT_EQ(read.method, c.method);
        EXPECT_EQ(read.transaction, "aa");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(read.id), 20), kId);
        if (c.method != QL_KRPC_PING) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(read.target), 20), kTarget);
        }
        if (c.method == QL_KRPC_ANNOUNCE_PEER) {
            EXPECT_EQ(read.port, 6881);
            EXPECT_TRUE(read.impliedPort);
            EXPECT_EQ(read.token, "tok");
        }
    }
}

TEST(Krpc, AnswersCarryNodesValuesAndTokenBothWays) {
    ql_krpcMessage r = message(QL_KRPC_RESPONSE, 0);
    r.nodes = {node('a', "127.0.0.2", 6881), node('b', "10.1.2.3", 51413)};
    r.values = "\x7f\x00\x00\x02\x1a\xe1"s + "\x0a\x01\x02\x03\xc8\xd5"s;
    r.token = "secret";
    const std::string wire = ql_krpcBuild(&r);
    EXPECT_EQ(wire.substr(0, 16), "d1:rd2:id20:" + kId.substr(0, 4));
    EXPECT_NE(wire.find("5:nodes52:"), std::string::npos);
    EXPECT_NE(wire.find("6:valuesl6:"), std::string::npos);

    ql_krpcMessage read;
    ASSERT_EQ(parse(wire, &read), 0);
    EXPECT_EQ(read.type, QL_KRPC_RESPONSE);
    EXPECT_EQ(read.transaction, "aa");
    ASSERT_EQ(read.nodes.size(), 2u);
    EXPECT_TRUE(ql_krpcSameAddress(read.nodes[1].address, r.nodes[1].address));
    EXPECT_EQ(read.nodes[1].id[0], 'b');
    EXPECT_EQ(read.values, r.values);
    EXPECT_EQ(read.token, "secret");

    // A bare answer (ping, announce_peer) has only the id; find_node's and get_peers' without
    // values name nodes, even none.
    EXPECT_EQ(ql_krpcBuild(&(r = message(QL_KRPC_RESPONSE, QL_KRPC_PING))),
              "d1:rd2:id20:" + kId + "e1:t2:aa1:y1:re");
    EXPECT_EQ(ql_krpcBuild(&(r = message(QL_KRPC_RESPONSE, QL_KRPC_FIND_NODE))),
              "d1:rd2:id20:" + kId + "5:nodes0:e1:t2:aa1:y1:re");
    r = message(QL_KRPC_RESPONSE, QL_KRPC_GET_PEERS);
    r.token = "k";
    EXPECT_EQ(ql_krpcBuild(&r), "d1:rd2:id20:" + kId + "5:nodes0:5:token1:ke1:t2:aa1:y1:re");
    r.values = std::string(6, 'v');
    EXPECT_EQ(ql_krpcBuild(&r), "d1:rd2:id20:" + kId + "5:token1:k6:valuesl6:vvvvvvee1:t2:aa1:y1:re");
}

TEST(Krpc, ErrorsAreBuiltAndRead) {
    ql_krpcMessage e = message(QL_KRPC_ERROR, 0);
    e.errorCode = QL_KRPC_METHOD_UNKNOWN;
    e.errorMessage = "Method Unknown";
    const std::string wire = ql_krpcBuild(&e);
    EXPECT_EQ(wire, "d1:eli204e14:Method Unknowne1:t2:aa1:y1:ee");
    ql_krpcMessage read;
    ASSERT_EQ(parse(wire, &read), 0);
    EXPECT_EQ(read.type, QL_KRPC_ERROR);
    EXPECT_EQ(read.errorCode, 204);
    EXPECT_EQ(read.errorMessage, "Method Unknown");
}

// Inputs and what the reader makes of them: EILSEQ to drop, EINVAL or ENOSYS for a query to
// answer with 203 or 204 (then the transaction id is known).
struct BadCase {
    const char* what;
    std::string bytes;
    int result;
};

TEST(Krpc, MalformedInputIsDroppedOrAnsweredAsAnError) {
    const std::string id = "2:id20:" + kId;
    const std::vector<BadCase> cases = {
        {"empty", "", EILSEQ},
        {"garbage", "\xff\x00garbage"s, EILSEQ},
        {"a list", "l1:ae", EILSEQ},
        {"cut short", "d1:ad" + id + "e1:q4:pi", EILSEQ},
        {"no transaction", "d1:ad" + id + "e1:q4:ping1:y1:qe", EILSEQ},
        {"transaction of the wrong type", "d1:ad" + id + "e1:q4:ping1:ti1e1:y1:qe", EILSEQ},
        {"overlong transaction", "d1:ad" + id + "e1:q4:ping1:t33:" + std::string(33, 'x') + "1:y1:qe",
         EILSEQ},
        {"unknown kind", "d1:t2:aa1:y1:xe", EILSEQ},
        {"kind of two letters", "d1:t2:aa1:y2:qqe", EILSEQ},
        {"answer without r", "d1:t2:aa1:y1:re", EILSEQ},
        {"answer with a short id", "d1:rd2:id3:abce1:t2:aa1:y1:re", EILSEQ},
        {"answer with an overlong token",
         "d1:rd" + id + "5:token65:" + std::string(65, 'k') + "e1:t2:aa1:y1:re", EILSEQ},
        {"error without a code", "d1:el5:oopse1:t2:aa1:y1:ee", EILSEQ},
        {"unknown method", "d1:ad" + id + "e1:q4:vote1:t2:aa1:y1:qe", ENOSYS},
        {"query without arguments", "d1:q4:ping1:t2:aa1:y1:qe", EINVAL},
        {"query with a short id", "d1:ad2:id2:abe1:q4:ping1:t2:aa1:y1:qe", EINVAL},
        {"find_node without a target", "d1:ad" + id + "e1:q9:find_node1:t2:aa1:y1:qe", EINVAL},
        {"get_peers with a short hash", "d1:ad" + id + "9:info_hash3:abce1:q9:get_peers1:t2:aa1:y1:qe",
         EINVAL},
        {"announce without a token",
         "d1:ad" + id + "9:info_hash20:" + kTarget + "4:porti1ee1:q13:announce_peer1:t2:aa1:y1:qe", EINVAL},
        {"announce with port 0",
         "d1:ad" + id + "9:info_hash20:" + kTarget + "4:porti0e5:token1:xe1:q13:announce_peer1:t2:aa1:y1:qe",
         EINVAL},
        {"announce with port 70000",
         "d1:ad" + id + "9:info_hash20:" + kTarget +
             "4:porti70000e5:token1:xe1:q13:announce_peer1:t2:aa1:y1:qe",
         EINVAL},
    };
    for (const BadCase& c : cases) {
        ql_krpcMessage read;
        EXPECT_EQ(parse(c.bytes, &read), c.result) << c.what;
        if (c.result != EILSEQ) {
            EXPECT_EQ(read.type, QL_KRPC_QUERY) << c.what;
            EXPECT_EQ(read.transaction, "aa") << c.what;
        }
    }
}

TEST(Krpc, AnswersAreReadLeniently) {
    const std::string id = "2:id20:" + kId;
    // Nodes end at the last whole record; values that are no 6-byte string are skipped; an
    // announce with implied_port needs no port.
    const std::string nodes = std::string(26, 'n') + "xyz";
    ql_krpcMessage read;
    ASSERT_EQ(parse("d1:rd" + id + "5:nodes29:" + nodes + "6:valuesl6:abcdef3:abci7e6:ghijklee1:t2:aa1:y1:re",
                    &read),
              0);
    EXPECT_EQ(read.nodes.size(), 1u);
    EXPECT_EQ(read.values, "abcdefghijkl");
    ASSERT_EQ(parse("d1:ad" + id + "12:implied_porti1e9:info_hash20:" + kTarget +
                        "5:token1:xe1:q13:announce_peer1:t2:aa1:y1:qe",
                    &read),
              0);
    EXPECT_TRUE(read.impliedPort);
    EXPECT_EQ(read.port, 0);
    EXPECT_FALSE(read.readOnly);
    // A read-only node says so at the top level.
    ASSERT_EQ(parse("d1:ad" + id + "e1:q4:ping2:roi1e1:t2:aa1:y1:qe", &read), 0);
    EXPECT_TRUE(read.readOnly);
    EXPECT_EQ(ql_krpcBuild(&read), "d1:ad" + id + "e1:q4:ping2:roi1e1:t2:aa1:y1:qe");
}

TEST(Krpc, CompactNodesAreBoundedByTheirCap) {
    const std::string many(QL_KRPC_COMPACT_NODE_LEN * 10, 'z');
    EXPECT_EQ(ql_krpcReadCompactNodes(reinterpret_cast<const uint8_t*>(many.data()), many.size(), 4).size(),
              4u);
    const std::vector<ql_krpcNode> nodes = {node('q', "127.0.0.9", 1)};
    const std::string compact = ql_krpcCompactNodes(nodes);
    ASSERT_EQ(compact.size(), QL_KRPC_COMPACT_NODE_LEN);
    EXPECT_EQ(compact.substr(20), "\x7f\x00\x00\x09\x00\x01"s);
}

}  // namespace
