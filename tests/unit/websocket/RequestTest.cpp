/*
 * Table-driven check of SkelvURL::parse. Each row gives an input and either its rejection or the
 * scheme, host, port and resource expected back. The three closing checks cover the bracketed IPv6
 * host header and which schemes count as secure.
 */
#include <gtest/gtest.h>

#include "websocket/SkelvWebSocketRequest.hpp"

namespace skelv {
namespace {

TEST(Url, Parse) {
    struct Row { const char* text; bool ok; const char* scheme; const char* host; int port; const char* resource; };
    const Row rows[] = {
        {"ws://h/p?q=1#frag", true, "ws", "h", -1, "/p?q=1"},
        {"WSS://h:8443", true, "wss", "h", 8443, "/"},
        {"ws://user:pw@h:81/x", true, "ws", "h", 81, "/x"},
        {"ws://[::1]:9000/", true, "ws", "::1", 9000, "/"},
        {"ws://h?only=query", true, "ws", "h", -1, "/?only=query"},
        {"ws://h:0/", true, "ws", "h", 0, "/"},
        {"ws://:80/", false, "", "", -1, ""},
        {"ws://h:99999/", false, "", "", -1, ""},
        {"ws://h:8x/", false, "", "", -1, ""},
        {"ws://[::1/", false, "", "", -1, ""},
        {"no scheme", false, "", "", -1, ""},
    };
    for (const auto& row : rows) {
        const auto url = SkelvURL::parse(row.text);
        // ASSERT ends the test at the first row whose accept or reject result is wrong, before the
        // field checks can dereference an empty optional.
        ASSERT_EQ(url.has_value(), row.ok) << row.text;
        if (!url) continue;
        EXPECT_EQ(url->scheme, row.scheme) << row.text;
        EXPECT_EQ(url->host, row.host) << row.text;
        EXPECT_EQ(url->port ? *url->port : -1, row.port) << row.text;
        EXPECT_EQ(url->resource, row.resource) << row.text;
    }
    EXPECT_EQ(SkelvURL::parse("ws://[::1]/")->hostForHeader(), "[::1]");
    EXPECT_TRUE(SkelvURL::parse("https://h/")->isSecure());
    EXPECT_FALSE(SkelvURL::parse("http://h/")->isSecure());
}

}  // namespace
}  // namespace skelv
