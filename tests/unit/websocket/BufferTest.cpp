/*
 * Checks SkelvWebSocketBuffer, a byte store with a read offset: appended bytes stay in place until
 * compact drops the consumed prefix or reset empties the buffer. The compaction table pins when
 * compact moves data and shows that the unread bytes and their count survive it.
 */
#include <gtest/gtest.h>

#include "websocket/SkelvWebSocketBuffer.hpp"

namespace skelv {
namespace {

TEST(Buffer, Compaction) {
    struct Row { std::size_t length; std::int64_t offset; bool compacts; };
    // The rows fit a threshold of more than 4096 bytes consumed and more than half the buffer
    // consumed: 4097 of 8193 compacts, 4097 of 8194 does not, and 10000 of 100000 does not.
    const Row rows[] = {
        {10000, 4096, false}, {8194, 4097, false}, {8193, 4097, true}, {5000, 5000, true}, {100000, 10000, false},
    };
    for (const auto& row : rows) {
        SkelvWebSocketBuffer b;
        std::vector<std::uint8_t> data(row.length);
        // Byte i holds i modulo 256, so the first unread byte shows whether the data was moved
        // correctly.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
        b.appendData(data);
        b.setOffset(row.offset);
        // Read before compacting; when the offset equals the length nothing is unread and the 0 is
        // never compared.
        const auto firstUnread = row.offset < static_cast<std::int64_t>(row.length) ? *b.bytes() : 0;
        b.compact();
        // An offset back at 0 is how the test sees that compaction happened.
        EXPECT_EQ(b.offset() == 0, row.compacts) << row.length << "/" << row.offset;
        // The unread count must be the same whether or not the prefix was dropped.
        EXPECT_EQ(b.bytesAvailable(), row.length - static_cast<std::size_t>(row.offset));
        if (b.hasBytesAvailable()) {
            EXPECT_EQ(*b.bytes(), firstUnread);
        }
    }
}

// setOffset only moves the read position, and reset both empties the data and returns the offset
// to 0.
TEST(Buffer, BasicsAndReset) {
    SkelvWebSocketBuffer b;
    EXPECT_FALSE(b.hasBytesAvailable());
    EXPECT_EQ(b.bytesAvailable(), 0u);
    b.appendBytes("abcdef", 6);
    b.setOffset(4);
    EXPECT_EQ(b.bytesAvailable(), 2u);
    EXPECT_EQ(b.data().size(), 6u);  // the consumed prefix is still there
    b.reset();
    EXPECT_FALSE(b.hasBytesAvailable());
    EXPECT_EQ(b.offset(), 0);
}

}  // namespace
}  // namespace skelv
