/*
 * Encodes the control replies as ordered JSON (msg, then code, then data for the interface reply)
 * and decodes them back with type checks. Game and media replies share one pair of templates for
 * these steps. The interface reply reads its address when it is made.
 */
#include "WebService/App/Models/QNModels.hpp"

#include "WebService/App/Controllers/QNToolsController.hpp"

namespace tarn::host {

namespace {

template <typename T>
nlohmann::ordered_json encode_status(const T& m) {
    nlohmann::ordered_json j;
    j["msg"] = m.msg;
    j["code"] = m.code;
    return j;
}

template <typename T>
std::optional<T> decode_status(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    auto msg = j.find("msg");
    auto code = j.find("code");
    // Both keys must be present with the right JSON type, so a code of 1.5 or "0" is refused and
    // only integer numbers pass.
    if (msg == j.end() || !msg->is_string() || code == j.end() || !code->is_number_integer()) return std::nullopt;
    T m;
    m.msg = msg->get<std::string>();
    m.code = code->get<std::int64_t>();
    return m;
}

}  // namespace

QNInterface QNInterface::make() {
    QNInterface m;
    // Each call walks the interface list again, so an interface that comes up later shows in the
    // next reply.
    m.data = QNToolsController::interface_address();
    return m;
}

nlohmann::ordered_json encode(const QNGame& m) {
    return encode_status(m);
}
nlohmann::ordered_json encode(const QNMedia& m) {
    return encode_status(m);
}
nlohmann::ordered_json encode(const QNInterface& m) {
    auto j = encode_status(m);
    j["data"] = m.data;
    return j;
}

std::optional<QNGame> decode_game(const nlohmann::json& j) {
    return decode_status<QNGame>(j);
}
std::optional<QNMedia> decode_media(const nlohmann::json& j) {
    return decode_status<QNMedia>(j);
}
std::optional<QNInterface> decode_interface(const nlohmann::json& j) {
    auto m = decode_status<QNInterface>(j);
    if (!m) return std::nullopt;
    auto data = j.find("data");
    if (data == j.end() || !data->is_string()) return std::nullopt;
    m->data = data->get<std::string>();
    return m;
}

}  // namespace tarn::host
