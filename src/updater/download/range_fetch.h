// The byte ranges of a package that a build from blocks fetches: several
// ranges to a request, in batches no larger than the server has shown it
// serves; from a server that will not send several at once, one range to a
// request, a few at a time (streams of one connection where the server
// speaks HTTP/2). What has arrived is kept in a `Coverage`, so answers may
// hold the ranges in any order, coalesced, in part or twice.
//
// Threading: a RangeFetch runs on the download's thread; the bytes it
// fetches are handed to its caller there, as they arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "updater/download/package_transfer.h"
#include "updater/net/http_client.h"

namespace solvane {

// A stretch of the package: [begin, end).
struct ByteSpan {
    std::uint64_t begin, end;
};

// What has arrived of the stretches a build fetches. Answers may hold them
// in any order, coalesced with what lies between, in part, or twice.
class Coverage {
public:
    // `wanted`: in order, apart.
    explicit Coverage(std::vector<ByteSpan> wanted) : wanted_(std::move(wanted)) {}

    // [begin, end) has arrived: the bytes of wanted stretches it newly covers.
    std::uint64_t arrived(std::uint64_t begin, std::uint64_t end);
    // The wanted stretches' parts that have not arrived, in order.
    std::vector<ByteSpan> missing() const;
    std::uint64_t covered() const { return covered_; }
    // Whether all of `span` has arrived.
    bool holds(const ByteSpan& span) const;

private:
    // The bytes of wanted stretches within [begin, end).
    std::uint64_t wantedWithin(std::uint64_t begin, std::uint64_t end) const;

    std::vector<ByteSpan> wanted_;
    std::map<std::uint64_t, std::uint64_t> got_;  // begin -> end: apart, merged
    std::uint64_t covered_ = 0;
};

class RangeFetch {
public:
    // Bytes of the package at `position`, from any answer; an error ends the fetch.
    using Arrived = std::function<Result<void>(std::uint64_t position, std::span<const std::uint8_t> bytes)>;

    explicit RangeFetch(const PackageTransfer& transfer) : t_(transfer) {}

    // Fetches what `coverage` misses of the package (`fileLength` bytes, as
    // its map says), handing each byte that arrives to `arrived`, which
    // records it in `coverage`. Any failure ends the fetch.
    Result<void> fetch(std::uint64_t fileLength, Coverage& coverage, const Arrived& arrived);

    // What it took: requests of several ranges, requests of one, and why
    // ranges were asked for one at a time (when they were).
    std::size_t severalRangeRequests() const { return requests_; }
    std::size_t singleRangeRequests() const { return singleRequests_; }
    const std::optional<std::string>& refusal() const { return refusal_; }
    // Set when the fetch ended because the download must end (the page's
    // time is over, or the page went), not for a fault of the server: the
    // build then ends without a whole download.
    const std::optional<std::string>& fatal() const { return fatal_; }

private:
    struct Answer;
    struct Single;
    Result<Answer> ask(const std::vector<ByteSpan>& asked);
    Result<void> fetchSingly(const std::vector<ByteSpan>& rest, Coverage& coverage);

    static constexpr std::size_t kRangesPerRequest = 32;
    static constexpr std::size_t kSingleRangeRequests = 8;     // at once
    static constexpr std::size_t kSingleRangeConnections = 4;  // (without HTTP/2)

    const PackageTransfer& t_;
    const std::shared_ptr<HttpConnections> connections_ = std::make_shared<HttpConnections>();
    std::uint64_t fileLength_ = 0;
    const Arrived* arrived_ = nullptr;
    std::size_t requests_ = 0;  // of several ranges
    std::size_t singleRequests_ = 0;
    std::optional<std::string> refusal_;  // why ranges were asked for one at a time
    bool wholeAnswered_ = false;          // several ranges were answered with the whole file
    std::optional<std::string> fatal_;
};

}  // namespace solvane
