#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarn::host {

// The control interface's replies. Members in this order: msg, code (and data).

struct QNGame {
    std::string msg = "ok";
    std::int64_t code = 0;
};

struct QNMedia {
    std::string msg = "ok";
    std::int64_t code = 0;
};

struct QNInterface {
    std::string msg = "ok";
    std::int64_t code = 0;
    std::string data;  // the address of the front end's interface, see interface_address()

    // A new reply reads the interface address when it is made.
    static QNInterface make();
};

nlohmann::ordered_json encode(const QNGame& m);
nlohmann::ordered_json encode(const QNMedia& m);
nlohmann::ordered_json encode(const QNInterface& m);

// The same keys back; none when a key is missing or has another JSON type.
std::optional<QNGame> decode_game(const nlohmann::json& j);
std::optional<QNMedia> decode_media(const nlohmann::json& j);
std::optional<QNInterface> decode_interface(const nlohmann::json& j);

}  // namespace tarn::host
