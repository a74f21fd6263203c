#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <vector>

#include "lib/error.hpp"
#include "lib/runtime_manager.hpp"

namespace tarn {

// One long-running job of a runtime (a listener, the statistics clean-up, ...): a coroutine that serves
// until it is cancelled or released; releasing it closes what it holds.
using Runner = boost::asio::awaitable<void>;

// Starts a core runtime and blocks the calling thread until it has been shut down and torn down.
[[nodiscard]] std::expected<void, Error> start(RuntimeId rt_id, StartOptions opts);

// The runtime's tasks. Each reload task serves its channel until the runtime ends; run_runners ends when
// every runner has ended; wait_shutdown ends when the shutdown message arrives.
boost::asio::awaitable<void> reload_task(std::shared_ptr<ReloadChannel> rx, std::shared_ptr<RuntimeManager> mgr);
boost::asio::awaitable<void> reload_with_content_task(std::shared_ptr<ReloadContentChannel> rx,
                                                      std::shared_ptr<RuntimeManager> mgr);
boost::asio::awaitable<void> run_runners(std::vector<Runner> runners);
boost::asio::awaitable<void> wait_shutdown(std::shared_ptr<ShutdownChannel> rx);

// Reloads the runtime's configuration from its file, or from a text: routing, DNS and outbounds are
// replaced in that order, then the log level is applied. Reloads of one runtime run one at a time.
boost::asio::awaitable<ReloadResult> reload_from_file(RuntimeManager& mgr);
boost::asio::awaitable<ReloadResult> reload_from_text(RuntimeManager& mgr, std::string text);

}  // namespace tarn
