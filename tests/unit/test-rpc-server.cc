#include "libquenlit/rpc-server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RpcServerWildmat, MatchesTheWholeText) {
    const struct {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"*", "", true},
        {"*", "192.168.1.5", true},
        {"192.168.1.*", "192.168.1.20", true},
        {"192.168.1.*", "192.168.1.", true},
        {"192.168.1.*", "192.168.10.1", false},
        {"192.168.1.?", "192.168.1.20", false},
        {"192.168.1.?", "192.168.1.5", true},
        {"192.168.1.??", "192.168.1.5", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"127.0.0.1", "127.0.0.", false},
        {"127.0.0.1*", "127.0.0.10", true},
        {"**.1", "10.0.0.1", true},
        {"*.*.*.1", "10.0.0.1", true},
        {"*.*.*.1", "10.0.0.2", false},
        {"10.0.0.[0-4]", "10.0.0.3", true},
        {"10.0.0.[0-4]", "10.0.0.5", false},
        {"10.0.0.[^0-4]", "10.0.0.5", true},
        {"10.0.0.[^0-4]", "10.0.0.3", false},
        {"10.0.0.[13579]", "10.0.0.7", true},
        {"10.0.0.[13579]", "10.0.0.8", false},
        {"10.0.0.[1-35-7]", "10.0.0.6", true},
        {"10.0.0.[1-35-7]", "10.0.0.4", false},
        {"10.0.0.[]1]", "10.0.0.]", true},
        {"10.0.0.[0-9", "10.0.0.3", false},  // a set that never closes
        {"10.0.0.[", "10.0.0.", false},
        {"a\\*b", "a*b", true},
        {"a\\*b", "axb", false},
        {"a\\?", "a?", true},
        {"a\\", "a", false},
        {"[\\]]", "]", true},
        {"ABC", "abc", false},
        {"", "", true},
        {"", "x", false},
        {"?", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ql_wildmat(c.text, c.pattern), c.matches) << c.pattern << " / " << c.text;
}

TEST(RpcServerMultipart, BoundaryIsAContentTypeParameter) {
    const struct {
        const char* contentType;
        const char* boundary;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data; boundary=\"a b;c\"; charset=UTF-8", "a b;c"},
        {"multipart/form-data;charset=UTF-8;BOUNDARY=xyz ", "xyz"},
        {"multipart/form-data; boundary=abc; charset=UTF-8", "abc"},
        {"multipart/form-data", ""},
        {"multipart/form-data; boundary=", ""},
        {"multipart/form-data; boundary=\"unclosed", ""},
        {"text/plain; notboundary=abc", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ql_rpcMultipartBoundary(c.contentType), c.boundary) << c.contentType;
}

std::vector<std::string> filesOf(const std::string& body, const char* boundary,
                                 std::vector<std::string>* names = nullptr) {
    std::vector<std::string> contents;
    for (const ql_rpcUploadedFile& f : ql_rpcParseMultipart(body, boundary)) {
        contents.emplace_back(f.contents);
        if (names != nullptr) names->emplace_back(f.name);
    }
    return contents;
}

TEST(RpcServerMultipart, FindsTheFilePartsOnly) {
    const std::string body =
        "preamble\r\n"
        "--XX\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nfilename=\"not a file\"\r\n"
        "--XX\r\nContent-Disposition: form-data; name=\"t\"; filename=\"a.torrent\"\r\n"
        "Content-Type: application/x-bittorrent\r\n\r\nd4:infod\r\n\r\ne\r\ne\r\n"
        "--XX\r\nContent-Disposition: form-data; name=\"t\"; filename=\"b.torrent\"\r\n\r\n\r\n"
        "--XX\r\nContent-Disposition: form-data; name=\"t\"; filename=\"c.torrent\"\r\n\r\nx\r\n"
        "--XX--\r\n";
    std::vector<std::string> names;
    // The line break before a delimiter belongs to the delimiter, so b.torrent is empty.
    EXPECT_EQ(filesOf(body, "XX", &names), (std::vector<std::string>{"d4:infod\r\n\r\ne\r\ne", "", "x"}));
    EXPECT_EQ(names, (std::vector<std::string>{"a.torrent", "b.torrent", "c.torrent"}));
}

TEST(RpcServerMultipart, MalformedBodiesGiveNoFiles) {
    for (const char* body : {"", "--XX", "--XX\r\nfilename=\"a\"", "no delimiter at all\r\n\r\n",
                             "--XY\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nbody"})
        EXPECT_TRUE(filesOf(body, "XX").empty()) << body;
    // The file runs to the end of a body that is cut off before its closing delimiter.
    EXPECT_EQ(filesOf("--XX\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nbody", "XX"),
              (std::vector<std::string>{"body"}));
}

}  // namespace
