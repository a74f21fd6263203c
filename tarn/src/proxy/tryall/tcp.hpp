#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "proxy/handler.hpp"
#include "proxy/resolver.hpp"

namespace tarn::proxy::tryall {

// The stream part of "tryall": each session is tried on every actor at once, the attempt of the actor
// at position i starting delay_base × i milliseconds late (all together when delay_base is 0); the
// first actor that hands back a stream serves the session and the other attempts are abandoned, which
// closes what they opened. An attempt that has not started when one wins never connects, so with a
// delay a fast first actor costs no other connection.
//
// Each attempt connects its actor's own transport (connect_stream_outbound) and runs its stream part,
// both through the one actor the session resolves to (an actor that picks per session picks once per
// attempt). The part itself connects nothing (connect_addr none) and dials its own connections, so a
// chain accepts it only as its first actor.
class TcpHandler final : public OutboundStreamHandler {
public:
    // `actors` is not empty.
    TcpHandler(std::vector<AnyOutboundHandler> actors, ResolverPtr dns,
               std::uint32_t delay_base)
        : actors_(std::move(actors)), dns_(std::move(dns)), delay_base_(delay_base) {}

    std::optional<OutboundConnect> connect_addr() const override { return std::nullopt; }
    // A stream given all the same is held unused until the handle completes. Throws IoError other "all
    // outbound attempts failed, last error: " followed by the error of the attempt that failed last.
    asio::awaitable<AnyStream> handle(const Session& sess, AnyStream stream) const override;
    bool dials_own_connection() const override { return true; }

private:
    std::vector<AnyOutboundHandler> actors_;
    ResolverPtr dns_;
    std::uint32_t delay_base_;
};

}  // namespace tarn::proxy::tryall
