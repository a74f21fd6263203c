#include "proxy/drop/tcp.hpp"

#include "common/io_error.hpp"

namespace tarn::proxy::drop {

asio::awaitable<AnyStream> TcpHandler::handle(const Session&, AnyStream) const {
    throw IoError::other("dropped");
    co_return nullptr;  // makes this a coroutine, so the error reaches the awaiting caller
}

}  // namespace tarn::proxy::drop
