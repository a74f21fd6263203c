/*
 * Forwards each of these operations to the inner stream unchanged; only shutdown also notifies
 * shut_.
 */
#include "support/shut_watch.hpp"

namespace tarn::test {

boost::asio::awaitable<std::size_t> ShutWatch::read(MutableBytes buf) {
    co_return co_await inner_->read(buf);
}

boost::asio::awaitable<std::size_t> ShutWatch::write(ConstBytes buf) {
    co_return co_await inner_->write(buf);
}

boost::asio::awaitable<void> ShutWatch::flush() {
    co_await inner_->flush();
}

boost::asio::awaitable<void> ShutWatch::shutdown() {
    // Tell's destructor runs when the inner shutdown returns or throws, so a waiter is woken
    // either way.
    struct Tell {
        async::Notify& shut;
        ~Tell() { shut.notify(); }
    } tell{shut_};
    co_await inner_->shutdown();
}

boost::asio::awaitable<std::size_t> ShutWatch::write_vectored(std::span<const ConstBytes> bufs) {
    co_return co_await inner_->write_vectored(bufs);
}

boost::asio::awaitable<void> ShutWatch::wait_readable() {
    co_await inner_->wait_readable();
}

}  // namespace tarn::test
