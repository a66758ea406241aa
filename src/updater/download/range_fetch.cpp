#include "updater/download/range_fetch.h"

#include <algorithm>
#include <stdexcept>

#include "updater/net/byte_ranges.h"

namespace solvane {

std::uint64_t Coverage::arrived(std::uint64_t begin, std::uint64_t end) {
    std::uint64_t added = 0;
    // The parts of [begin, end) that had not arrived, merged into one stretch with what had.
    auto it = got_.upper_bound(begin);
    if (it != got_.begin() && std::prev(it)->second >= begin) --it;
    std::uint64_t at = begin, mergedBegin = begin, mergedEnd = end;
    while (it != got_.end() && it->first <= end) {
        if (it->first > at) added += wantedWithin(at, it->first);
        at = std::max(at, it->second);
        mergedBegin = std::min(mergedBegin, it->first);
        mergedEnd = std::max(mergedEnd, it->second);
        it = got_.erase(it);
    }
    if (at < end) added += wantedWithin(at, end);
    got_.emplace(mergedBegin, mergedEnd);
    covered_ += added;
    return added;
}

std::vector<ByteSpan> Coverage::missing() const {
    std::vector<ByteSpan> out;
    for (const ByteSpan& w : wanted_) {
        std::uint64_t at = w.begin;
        auto it = got_.upper_bound(at);
        if (it != got_.begin()) --it;
        for (; it != got_.end() && it->first < w.end && at < w.end; ++it) {
            if (it->second <= at) continue;
            if (it->first > at) out.push_back({at, it->first});
            at = std::max(at, it->second);
        }
        if (at < w.end) out.push_back({at, w.end});
    }
    return out;
}

bool Coverage::holds(const ByteSpan& span) const {
    auto it = got_.upper_bound(span.begin);
    if (it == got_.begin()) return false;
    --it;
    return it->first <= span.begin && it->second >= span.end;
}

std::uint64_t Coverage::wantedWithin(std::uint64_t begin, std::uint64_t end) const {
    std::uint64_t n = 0;
    auto it = std::upper_bound(wanted_.begin(), wanted_.end(), begin,
                               [](std::uint64_t at, const ByteSpan& w) { return at < w.begin; });
    if (it != wanted_.begin()) --it;
    for (; it != wanted_.end() && it->begin < end; ++it)
        if (it->end > begin) n += std::min(end, it->end) - std::max(begin, it->begin);
    return n;
}

struct RangeFetch::Answer {
    std::size_t parts = 0;               // the ranges (parts) it held
    std::optional<std::string> refused;  // why several ranges are not to be asked for again
};

// What the answer to one range has brought.
struct RangeFetch::Single {
    ByteSpan range;
    std::optional<ByteRangesReader> reader;
    std::optional<std::string> fault;
    std::uint64_t received = 0;

    // Whether the answer's head lets its body be read: a 206 of a range
    // of a file of the map's length.
    bool reads(std::uint64_t fileLength, const HttpHead& h) {
        if (h.status != 206) {
            fault = "the server answered a range request with status " + std::to_string(h.status);
            return false;
        }
        auto r = ByteRangesReader::forAnswer(h.headers, fileLength);
        if (!r) {
            fault = r.error();
            return false;
        }
        reader.emplace(std::move(*r));
        return true;
    }
};

// The missing ranges: several to a request, in batches no larger than
// the server has shown it serves, what each answer holds kept and the
// rest asked again; from a server that does not send several ranges at
// once, one range to a request, a few at a time.
Result<void> RangeFetch::fetch(std::uint64_t fileLength, Coverage& coverage, const Arrived& arrived) {
    fileLength_ = fileLength;
    arrived_ = &arrived;
    std::size_t batch = kRangesPerRequest;
    bool singly = false;
    for (std::vector<ByteSpan> rest = coverage.missing(); !rest.empty(); rest = coverage.missing()) {
        if (rest.size() == 1 || singly) break;
        const std::vector<ByteSpan> asked(rest.begin(),
                                          rest.begin() + static_cast<std::ptrdiff_t>(std::min(batch, rest.size())));
        const std::uint64_t before = coverage.covered();
        const auto answer = TRY(ask(asked));
        ++requests_;
        if (answer.refused) {
            // The server will not send several ranges at once: it is asked for one at a time.
            singly = true;
            refusal_ = answer.refused;
            break;
        }
        if (coverage.covered() == before) return fail("a range answer that held none of the ranges asked for");
        // Bits of ranges and no range whole: asking again could take a
        // request per bit, so the ranges are asked one at a time.
        if (std::none_of(asked.begin(), asked.end(), [&](const ByteSpan& a) { return coverage.holds(a); })) {
            singly = true;
            refusal_ = "no range whole in an answer";
            break;
        }
        if (answer.parts < asked.size()) batch = std::max<std::size_t>(1, answer.parts);
    }
    const std::vector<ByteSpan> rest = coverage.missing();
    if (rest.empty()) return {};
    return fetchSingly(rest, coverage);
}

// One request for `asked`. An answer that is no answer to several ranges
// (a whole file, a refusal, a single range that does not cover them) is
// not read past its head.
Result<RangeFetch::Answer> RangeFetch::ask(const std::vector<ByteSpan>& asked) {
    std::string ranges = "bytes=";
    for (std::size_t i = 0; i < asked.size(); ++i)
        ranges += (i > 0 ? "," : "") + std::to_string(asked[i].begin) + "-" + std::to_string(asked[i].end - 1);
    HttpGetOptions get = t_.request(t_.update.downloadUrl.toString());
    get.headers.push_back({"Range", ranges});
    get.connections = connections_;
    get.http1 = true;  // (its answer may be left unread)
    Answer answer;
    std::optional<ByteRangesReader> reader;
    std::optional<std::string> fault;
    // No answer holds more than the stretch from the first range asked to the last.
    std::uint64_t budget = asked.back().end - asked.front().begin, received = 0;
    auto head = httpGet(
        get,
        [&](const HttpHead& h) {
            if (h.status != 206) {
                answer.refused = "status " + std::to_string(h.status);
                wholeAnswered_ = h.status == 200;
                return false;
            }
            auto r = ByteRangesReader::forAnswer(h.headers, fileLength_);
            if (!r) {
                fault = r.error();
                return false;
            }
            if (!r->multipart()) {
                // One range: read when it holds every range asked (coalesced), else refused.
                const auto [first, last] = r->range();
                if (first > asked.front().begin || last + 1 < asked.back().end) {
                    answer.refused = "a single range (" + std::to_string(first) + "-" + std::to_string(last) + ")";
                    return false;
                }
            }
            reader.emplace(std::move(*r));
            return true;
        },
        [&](std::span<const std::uint8_t> chunk) {
            // Every part and the closing delimiter had come: what the
            // server sends after them is not read. (An answer that ends
            // where its length says is read to its end, and its
            // connection serves the next request.)
            if (reader->complete()) throw EndTransfer{};
            auto fed = reader->feed(chunk, [&](std::uint64_t position, std::span<const std::uint8_t> bytes) {
                received += bytes.size();
                if (received > budget) return Result<void>(fail("more bytes than the ranges asked for"));
                return (*arrived_)(position, bytes);
            });
            if (!fed) {
                fault = fed.error();
                throw std::runtime_error(fed.error());
            }
            answer.parts = reader->partsBegun();
        });
    if (fatal_) return fail(*fatal_);
    if (fault) return fail(*fault);
    if (!head) {
        if (t_.mustEnd()) fatal_ = head.error();  // (the HTTP client's own words for a time limit)
        return fail(head.error());
    }
    if (answer.refused) return answer;
    if (!reader || !reader->complete()) return fail("a range answer that ended early");
    return answer;
}

// One range to a request, kSingleRangeRequests at a time on this
// thread: streams of one connection where the server speaks HTTP/2,
// otherwise a few connections, each reused. Any failure ends the build.
Result<void> RangeFetch::fetchSingly(const std::vector<ByteSpan>& rest, Coverage& coverage) {
    std::vector<Single> singles(rest.size());  // (each request's callbacks point into its own)
    // A server that answered several ranges with the whole file may not
    // read ranges at all: a first range alone, over HTTP/1.1, tells
    // whether it does before several answers could bring whole files.
    // (Alone: a connection of HTTP/1.1 beside those of HTTP/2 in one
    // pool confuses this libcurl.)
    const std::size_t probe = wholeAnswered_ ? 1 : 0;
    // (Made as it is sent: its time limit is what is left of the page's then.)
    const auto make = [&](std::size_t i) {
        Single& one = singles[i];
        one.range = rest[i];
        HttpGetOptions get = t_.request(t_.update.downloadUrl.toString());
        get.headers.push_back(
            {"Range", "bytes=" + std::to_string(one.range.begin) + "-" + std::to_string(one.range.end - 1)});
        get.http1 = i < probe;
        const auto onChunk = [this, &one](std::span<const std::uint8_t> chunk) {
            if (one.reader->complete()) throw EndTransfer{};  // (as for several ranges)
            auto fed = one.reader->feed(chunk, [&](std::uint64_t position, std::span<const std::uint8_t> bytes) {
                one.received += bytes.size();
                if (one.received > one.range.end - one.range.begin)
                    return Result<void>(fail("more bytes than the range asked for"));
                return (*arrived_)(position, bytes);
            });
            if (!fed) {
                one.fault = fed.error();
                throw std::runtime_error(fed.error());
            }
        };
        return HttpGetRequest{std::move(get), [this, &one](const HttpHead& h) { return one.reads(fileLength_, h); },
                              onChunk};
    };
    std::optional<std::string> failure;  // the first
    const auto onDone = [&](std::size_t i, Result<HttpHead> head) {
        const Single& one = singles[i];
        if (fatal_) {
            failure = *fatal_;
        } else if (one.fault) {
            failure = *one.fault;
        } else if (!head) {
            if (t_.mustEnd()) fatal_ = head.error();  // (the HTTP client's own words for a time limit)
            failure = head.error();
        } else if (!one.reader || !one.reader->complete()) {
            failure = "a range answer that ended early";
        }
        return !failure;
    };
    const HttpGetAllOptions several{.inFlight = kSingleRangeRequests, .connections = kSingleRangeConnections};
    httpGetAll(probe, make, several, onDone);
    if (!failure)
        httpGetAll(
            rest.size() - probe, [&](std::size_t i) { return make(probe + i); }, several,
            [&](std::size_t i, Result<HttpHead> head) { return onDone(probe + i, std::move(head)); });
    singleRequests_ = rest.size();
    if (fatal_) return fail(*fatal_);
    if (failure) return fail(*failure);
    if (!coverage.missing().empty()) return fail("a range answer that ended early");
    return {};
}

}  // namespace solvane
