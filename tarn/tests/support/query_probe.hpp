#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/io/stream.hpp"

// A stream to put under a wrapper, which counts the queries of the stream contract that reach it: a
// test tells from it which queries a wrapper passes on to the stream under it.
namespace tarn::test {

// The queries of the contract that a wrapper passes on unless it answers them itself.
enum class Query : std::uint8_t {
    WriteProgress,
    WriteMark,
    Delivered,
    WaitsDelivery,
    WaitDelivery,
    WaitsReadable,
    WaitReadable,
    ReadReady,
    Flush,
    Abort,
    PlainTcp,
    NotePlainRead,
    NotePlainWritten,
    NotePlainShutdown,
};
inline constexpr std::size_t kQueryCount = 14;

std::string_view name_of(Query q);

// What reached a probe. The test keeps it: a relay drops its streams before the test looks.
struct ProbeLog {
    std::array<std::size_t, kQueryCount> counts{};
    // Called with every answer delivered() gives (over a stream: that stream's), before it is returned.
    std::function<void(const std::expected<bool, IoError>&)> on_delivered;

    std::size_t operator[](Query q) const { return counts[static_cast<std::size_t>(q)]; }
};

// The answers of a probe with nothing under it: none of them is what a wrapper answers of its own
// (ProxyStream's defaults included).
struct ProbeAnswers {
    static constexpr std::uint64_t kProgress = 1001;
    static constexpr std::uint64_t kMark = 2002;
    static constexpr bool kDelivered = false;
    static constexpr bool kWaitsDelivery = true;
    static constexpr bool kWaitsReadable = true;
    static constexpr bool kReadReady = false;
};

// Over `inner`: every operation and query passes on to `inner` and returns its answer, counted.
AnyStream probe_over(AnyStream inner, std::shared_ptr<ProbeLog> log);

// With nothing under it: the ProbeAnswers; the waits, flush and abort return at once; plain_tcp() is
// `plain`; reads hand out `incoming`, then the end; writes take everything.
AnyStream probe_alone(std::shared_ptr<ProbeLog> log, std::vector<std::uint8_t> incoming = {},
                      io::TcpStream* plain = nullptr);

}  // namespace tarn::test
