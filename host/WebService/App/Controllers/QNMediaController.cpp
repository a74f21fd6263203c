#include "WebService/App/Controllers/QNMediaController.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "TunnelService/QNTunnelService.hpp"
#include "WebService/App/Models/QNModels.hpp"
#include "common/utf8.hpp"

namespace tarn::host {

namespace {

using Json = nlohmann::json;

// The bytes as UTF-8 text, read one character at a time: each bad sequence (or a sequence cut off at the
// end) reads as U+FFFD. The parser reads the body through it, so the body is parsed once, as it is,
// whatever it holds: no lossy copy of it is ever made.
class LossyUtf8Reader {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    LossyUtf8Reader() = default;  // the end
    explicit LossyUtf8Reader(std::string_view bytes) : rest_(bytes) { load(); }

    char operator*() const { return held_[pos_]; }
    LossyUtf8Reader& operator++() {
        if (++pos_ == len_) load();
        return *this;
    }
    LossyUtf8Reader operator++(int) {
        LossyUtf8Reader before = *this;
        ++*this;
        return before;
    }
    // Readers compare equal only at the end: the parser compares with the end alone.
    bool operator==(const LossyUtf8Reader& o) const { return at_end() && o.at_end(); }

private:
    bool at_end() const { return pos_ == len_; }

    // The next character into `held_`.
    void load() {
        pos_ = len_ = 0;
        if (rest_.empty()) return;
        if (static_cast<unsigned char>(rest_.front()) < 0x80) {  // the common case, ASCII
            held_[0] = rest_.front();
            len_ = 1;
            rest_.remove_prefix(1);
            return;
        }
        const Utf8Step step = utf8_step(rest_);
        if (step.valid) {
            rest_.copy(held_, step.length);
            len_ = static_cast<std::uint8_t>(step.length);
        } else {
            std::memcpy(held_, "\xEF\xBF\xBD", 3);  // U+FFFD
            len_ = 3;
        }
        rest_.remove_prefix(step.length);
    }

    std::string_view rest_;
    char held_[4] = {};
    std::uint8_t pos_ = 0;
    std::uint8_t len_ = 0;
};

// Whether the text, after an optional byte order mark and blanks, can begin a JSON object. Anything else
// is refused before the parser copies a single token of it (a top-level string would be copied whole).
bool may_be_object(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    const auto first = body.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && body[first] == '{';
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
    if (!may_be_object(*body)) return std::unexpected(412u);
    StartBodyReader reader;
    const bool parsed = Json::sax_parse(LossyUtf8Reader(*body), LossyUtf8Reader(), &reader);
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
