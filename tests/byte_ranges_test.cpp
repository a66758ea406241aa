// The reading of ranged answers (a single range, multipart/byteranges):
// what the differential download fetches the missing blocks with.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "updater/net/byte_ranges.h"

using namespace solvane;
using namespace solvane::testing;

// One body goes through a fresh reader at three chunk sizes and must give the same map from start
// position to bytes, so no result may depend on where a chunk ends. After that come a single range
// that stops early and the answers that are refused with an exact error text.
TEST(ByteRanges, ReadsOneRangeOrSeveralInAnyPieces) {
    const std::string multipart =
        "preamble\r\n--B\r\nContent-Type: application/octet-stream\r\ncontent-range: bytes 2-4/10\r\n\r\nabc\r\n"
        "--B\r\nContent-Range: bytes 8-9/10\r\n\r\nxy\r\n--B--\r\nepilogue";
    // Pieces of one byte split every delimiter, header line and line break across feeds; the last
    // size hands over the whole body in one call.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, multipart.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        // The 10 is the length of the whole file, which has to agree with the "/10" in the part
        // headers. The boundary is quoted here and has to match the bare B in the body.
        auto reader = ByteRangesReader::forAnswer({{"Content-Type", "multipart/byteranges; boundary=\"B\""}}, 10);
        ASSERT_TRUE(reader.ok()) << reader.error();
        std::map<std::uint64_t, std::string> got;
        std::uint64_t expectedNext = 0;
        const auto body = bytesOf(multipart);
        for (std::size_t at = 0; at < body.size(); at += piece) {
            // The last piece may be shorter, and subspan must not be asked for more than remains.
            const auto chunk = std::span(body).subspan(at, std::min(piece, body.size() - at));
            ASSERT_TRUE(reader
                            ->feed(chunk,
                                   [&](std::uint64_t position, std::span<const std::uint8_t> bytes) -> Result<void> {
                                       // A position that doesn't follow on from the previous bytes
                                       // opens a new entry. After "abc" at 2 the next expected
                                       // position is 5, so 8 starts a second one. The empty check
                                       // covers a range starting at 0, which equals the initial
                                       // expectedNext and would leave no entry for std::prev to
                                       // step back to.
                                       if (got.empty() || position != expectedNext) got[position];
                                       // Finds the greatest start not above this position: a byte
                                       // at 3 goes to the entry that began at 2.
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
    // The range 3-5 holds three bytes and two are fed, so the feed succeeds while the answer stays
    // incomplete.
    ASSERT_TRUE(single
                    ->feed(std::span(one).first(2),
                           [&](std::uint64_t position, std::span<const std::uint8_t> bytes) -> Result<void> {
                               // Keeps the position of the first delivery, however many calls the
                               // bytes arrive in.
                               at = data.empty() ? position : at;
                               data.append(bytes.begin(), bytes.end());
                               return {};
                           })
                    .ok());
    EXPECT_FALSE(single->complete());  // an answer that ends here ended early
    EXPECT_EQ(at, 3u);

    // Answers that are no ranges of this file.
    EXPECT_EQ(ByteRangesReader::forAnswer({}, 10).error(), "a partial answer without Content-Range");
    // These headers are judged before any body is read: here the total is 11 against a file of 10,
    // and below, the range ends before it starts.
    EXPECT_EQ(ByteRangesReader::forAnswer({{"Content-Range", "bytes 3-5/11"}}, 10).error(),
              "a range of a file of another length: bytes 3-5/11");
    EXPECT_EQ(ByteRangesReader::forAnswer({{"Content-Range", "bytes 5-3/10"}}, 10).error(),
              "a range of another form: bytes 5-3/10");
    // A multipart answer carries its ranges inside the body, so the missing header shows up in
    // feed rather than in forAnswer.
    auto noRange = ByteRangesReader::forAnswer({{"Content-Type", "multipart/byteranges; boundary=B"}}, 10);
    const auto part = bytesOf("--B\r\nContent-Type: text/plain\r\n\r\nabc");
    EXPECT_EQ(
        noRange->feed(part, [](std::uint64_t, std::span<const std::uint8_t>) -> Result<void> { return {}; }).error(),
        "a part without Content-Range");
}

// multipart/byteranges as servers write it: what each form delivers, read in
// pieces of every size.
TEST(ByteRanges, ReadsTheMultipartFormsServersWrite) {
    struct Case {
        std::string name;
        std::string body;
        std::map<std::uint64_t, std::string> parts;  // none: refused
        bool complete = true;
    };
    // The line break after the data belongs to the next delimiter, not to the part, which is why
    // the expected texts end without it. The total is fixed at 26, the length of the alphabet
    // below.
    const auto part = [](std::string range, std::string data, std::string head = "Content-Range") {
        return "--B\r\n" + head + ": bytes " + range + "/26\r\n\r\n" + data + "\r\n";
    };
    // Stands for the whole file: the byte at position p is letter p, so 10-11 is "kl" and any
    // delivery can be checked from its position alone.
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    // For the cut body, the delimiter, header and blank line take 36 bytes, so the first 40 leave
    // four bytes of data, "abcd". Parts within a case have gaps between them, since the callback
    // below would join adjacent ones into a single entry.
    const std::vector<Case> cases = {
        {"a preamble, padding after the delimiters, an epilogue",
         "this is the preamble\r\n--B  \r\nContent-Range: bytes 0-1/26\r\n\r\nab\r\n--B\t\r\n"
         "Content-Range: bytes 4-5/26\r\n\r\nef\r\n--B-- \r\nthe epilogue, not read\r\n--B\r\n",
         {{0, "ab"}, {4, "ef"}}},
        {"header names in any case, other headers, bare line feeds",
         "--B\nCONTENT-TYPE: application/octet-stream\ncontent-RANGE:bytes 2-3/26\n\ncd\n--B--\n",
         {{2, "cd"}}},
        {"the first 3 of 5 ranges asked for (a server's limit)",
         part("0-0", "a") + part("2-2", "c") + part("4-4", "e") + "--B--\r\n",
         {{0, "a"}, {2, "c"}, {4, "e"}}},
        {"parts in another order", part("10-11", "kl") + part("0-1", "ab") + "--B--\r\n", {{0, "ab"}, {10, "kl"}}},
        {"two ranges coalesced into one part", part("0-5", "abcdef") + "--B--\r\n", {{0, "abcdef"}}},
        {"a body cut inside a part", part("0-5", "abcdef").substr(0, 40), {{0, "abcd"}}, false},
        {"a body without its closing delimiter", part("0-1", "ab"), {{0, "ab"}}, false},
        {"a delimiter of another boundary is not one", "--BB\r\nContent-Range: bytes 0-1/26\r\n\r\nab\r\n", {}, false},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, c.body.size()}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            // Each piece size needs its own reader, because a reader carries its progress from one
            // feed to the next.
            auto reader = ByteRangesReader::forAnswer({{"Content-Type", "multipart/byteranges;boundary=B"}}, 26);
            ASSERT_TRUE(reader.ok()) << reader.error();
            std::map<std::uint64_t, std::string> got;
            for (std::size_t at = 0; at < c.body.size(); at += piece) {
                // substr shortens the last piece by itself at the end of the body.
                const auto chunk = bytesOf(c.body.substr(at, piece));
                auto fed = reader->feed(chunk, [&](std::uint64_t position, std::span<const std::uint8_t> bytes) {
                    // (A part's bytes come in order; a new part starts a new entry.)
                    auto it = got.empty() ? got.end() : std::prev(got.end());
                    bool continues = false;
                    // Looks for an entry whose text ends exactly where these bytes begin. With
                    // "kl" stored at 10, that entry ends at 12, so bytes at 0 don't continue it
                    // and get their own entry, though they arrive later.
                    for (auto& [start, text] : got)
                        if (start + text.size() == position) it = got.find(start), continues = true;
                    if (!continues) it = got.emplace(position, std::string()).first;
                    it->second.append(bytes.begin(), bytes.end());
                    // This has to be an EXPECT: an ASSERT returns without a value, which doesn't
                    // compile in a lambda that returns a Result.
                    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
                              letters.substr(static_cast<std::size_t>(position), bytes.size()));
                    return Result<void>();
                });
                // Cut bodies and a foreign delimiter must feed without error too; that they ended
                // early shows only in complete().
                ASSERT_TRUE(fed.ok()) << fed.error();
            }
            // Having all the bytes of a part isn't enough: "ab" without the closing delimiter is
            // delivered in full and still counts as incomplete.
            EXPECT_EQ(reader->complete(), c.complete);
            EXPECT_EQ(got, c.parts);
        }
    }
}
