/*
 * Returns the caller's already-connected stream unchanged and refuses an empty one with IoError.
 */
#include "proxy/direct/tcp.hpp"

#include "common/io_error.hpp"

namespace tarn::proxy::direct {

asio::awaitable<AnyStream> TcpHandler::handle(const Session&, AnyStream stream) const {
    if (!stream) throw IoError::other("invalid input");
    co_return stream;
}

}  // namespace tarn::proxy::direct
