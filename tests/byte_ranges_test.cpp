// The reading of ranged answers (a single range, multipart/byteranges):
// what the differential download fetches the missing blocks with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "updater/byte_ranges.h"

using namespace solvane;
using namespace solvane::testing;

TEST(ByteRanges, ReadsOneRangeOrSeveralInAnyPieces) {
    const auto bytesOf = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    const std::string multipart =
        "preamble\r\n--B\r\nContent-Type: application/octet-stream\r\ncontent-range: bytes 2-4/10\r\n\r\nabc\r\n"
        "--B\r\nContent-Range: bytes 8-9/10\r\n\r\nxy\r\n--B--\r\nepilogue";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, multipart.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        auto reader = ByteRangesReader::forAnswer({{"Content-Type", "multipart/byteranges; boundary=\"B\""}}, 10);
        ASSERT_TRUE(reader.ok()) << reader.error();
        std::map<std::uint64_t, std::string> got;
        std::uint64_t expectedNext = 0;
        const auto body = bytesOf(multipart);
        for (std::size_t at = 0; at < body.size(); at += piece) {
            const auto chunk = std::span(body).subspan(at, std::min(piece, body.size() - at));
            ASSERT_TRUE(reader
                            ->feed(chunk,
                                   [&](std::uint64_t position, std::span<const std::uint8_t> bytes) -> Result<void> {
                                       if (got.empty() || position != expectedNext) got[position];
                                       auto it = std::prev(got.upper_bound(position));
                                       it->second.append(bytes.begin(), bytes.end());
                                       expectedNext = position + bytes.size();
                                       return {};
                                   })
                            .ok());
        }
        EXPECT_TRUE(reader->complete());
        EXPECT_EQ(got, (std::map<std::uint64_t, std::string>{{2, "abc"}, {8, "xy"}}));
    }

    auto single = ByteRangesReader::forAnswer({{"Content-Range", "bytes 3-5/10"}}, 10);
    ASSERT_TRUE(single.ok());
    std::string data;
    std::uint64_t at = 0;
    const auto one = bytesOf("defg");
    ASSERT_TRUE(single
                    ->feed(std::span(one).first(2),
                           [&](std::uint64_t position, std::span<const std::uint8_t> bytes) -> Result<void> {
                               at = data.empty() ? position : at;
                               data.append(bytes.begin(), bytes.end());
                               return {};
                           })
                    .ok());
    EXPECT_FALSE(single->complete());  // an answer that ends here ended early
    EXPECT_EQ(at, 3u);

    // Answers that are no ranges of this file.
    EXPECT_EQ(ByteRangesReader::forAnswer({}, 10).error(), "a partial answer without Content-Range");
    EXPECT_EQ(ByteRangesReader::forAnswer({{"Content-Range", "bytes 3-5/11"}}, 10).error(),
              "a range of a file of another length: bytes 3-5/11");
    EXPECT_EQ(ByteRangesReader::forAnswer({{"Content-Range", "bytes 5-3/10"}}, 10).error(),
              "a range of another form: bytes 5-3/10");
    auto noRange = ByteRangesReader::forAnswer({{"Content-Type", "multipart/byteranges; boundary=B"}}, 10);
    const auto part = bytesOf("--B\r\nContent-Type: text/plain\r\n\r\nabc");
    EXPECT_EQ(
        noRange->feed(part, [](std::uint64_t, std::span<const std::uint8_t>) -> Result<void> { return {}; }).error(),
        "a part without Content-Range");
}
