/*
 * Passes the given stream on unchanged and rejects a null one with IoError.
 */
#include "proxy/redirect/tcp.hpp"

#include "common/io_error.hpp"

namespace tarn::proxy::redirect {

asio::awaitable<AnyStream> TcpHandler::handle(const Session&, AnyStream stream) const {
    if (!stream) throw IoError::other("invalid input");
    co_return stream;
}

}  // namespace tarn::proxy::redirect
