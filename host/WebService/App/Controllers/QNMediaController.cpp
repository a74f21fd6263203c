#include "WebService/App/Controllers/QNMediaController.hpp"

#include <cstdio>
#include <string_view>

#include "TunnelService/QNTunnelService.hpp"
#include "WebService/App/Models/QNModels.hpp"

namespace tarn::host {

namespace {

using Json = nlohmann::json;

// The bytes as UTF-8 text, each bad sequence (or a sequence cut off at the end) replaced by U+FFFD: the
// JSON library's own replacement, used when it writes the bytes as a JSON string, read back.
std::string to_utf8_lossy(const std::string& bytes) {
    return Json::parse(Json(bytes).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

// Reads the body as a stream of JSON events and keeps only the top-level member "data": no document is
// built, so a large or deeply nested body costs no more memory than its own text.
class StartBodyReader final : public nlohmann::json_sax<Json> {
public:
    bool top_is_object = false;
    std::optional<std::string> data;  // the last "data" member, when it was a string

    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t) override { return scalar(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
    bool string(string_t& val) override { return scalar(&val); }
    bool binary(binary_t&) override { return scalar(nullptr); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) top_is_object = true;
        if (depth_ == 1) member_value(nullptr);
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return false;  // not an object: nothing more to learn
        if (depth_ == 1) member_value(nullptr);
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 1) data_next_ = k == "data";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool scalar(string_t* s) {
        if (depth_ == 0) return false;
        if (depth_ == 1) member_value(s);
        return true;
    }
    void member_value(string_t* s) {
        if (!data_next_) return;
        data_next_ = false;
        if (s) {
            data = std::move(*s);
        } else {
            data.reset();
        }
    }

    std::size_t depth_ = 0;
    bool data_next_ = false;
};

}  // namespace

std::expected<std::string, unsigned> QNMediaController::start_config_text(const std::optional<std::string>& body) {
    if (!body || body->empty()) return std::unexpected(400u);
    StartBodyReader reader;
    bool parsed = Json::sax_parse(*body, &reader);
    if (!parsed) {
        // Bytes that are not UTF-8 stop the parser: read them as U+FFFD and try once more. Valid text
        // (the usual case, up to 50 MiB) is parsed without a copy.
        reader = StartBodyReader();
        parsed = Json::sax_parse(to_utf8_lossy(*body), &reader);
    }
    if (!parsed || !reader.top_is_object) return std::unexpected(412u);
    if (!reader.data || reader.data->find('\0') != std::string::npos) return std::unexpected(422u);
    return std::move(*reader.data);
}

void QNMediaController::boot(QNRoutes& routes) {
    routes.add("POST", "/media/stop", [&tunnel = tunnel_](QNRequest& req) { return stop(tunnel, req); });
    routes.add("POST", "/media/start", [&tunnel = tunnel_](QNRequest& req) { return start(tunnel, req); });
}

boost::asio::awaitable<QNResult> QNMediaController::stop(QNTunnelService& tunnel, QNRequest&) {
    co_await tunnel.async_stop(kStopReplyBound);
    co_return encode(QNMedia{});
}

boost::asio::awaitable<QNResult> QNMediaController::start(QNTunnelService& tunnel, QNRequest& req) {
    std::puts("收到启动");
    // The body is converted and parsed on the tunnel's worker, not on the one HTTP thread: a large body
    // would hold up every other request meanwhile.
    QNTunnelService::Prepare prepare = [body = std::move(req.body)] { return start_config_text(body); };
    auto started = co_await tunnel.async_run(std::move(prepare));
    if (!started) co_return std::unexpected(QNAbort{started.error()});
    std::puts("启动成功");
    co_return encode(QNMedia{});
}

}  // namespace tarn::host
