/*
 * Runs connect_and_handle_stream for each actor as one first_success attempt, spaced by
 * delay_base, and returns the first stream won; the unused incoming stream is then dropped.
 */
#include "proxy/tryall/tcp.hpp"

#include "proxy/connect.hpp"
#include "proxy/tryall/race.hpp"

namespace tarn::proxy::tryall {

asio::awaitable<AnyStream> TcpHandler::handle(const Session& sess, AnyStream stream) const {
    auto make = [&](std::size_t i) { return connect_and_handle_stream(sess, dns_, actors_[i]); };
    AnyStream out = co_await first_success<AnyStream>(actors_.size(), delay_base_, make);
    stream.reset();
    co_return out;
}

}  // namespace tarn::proxy::tryall
