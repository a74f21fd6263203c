/*
 * Builds a TLS ClientHello record byte by byte for the sniffer tests, from a HelloSpec that sets
 * the server name, its name type, the session id length and whether the server name extension is
 * present. make_client_hello returns the bytes together with the offsets of the length fields, so
 * a test can overwrite one field and see how the parser treats it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::sniff::testing {

// A ClientHello record built field by field, with the positions of its length fields.
struct HelloSpec {
    std::string name = "example.com";
    std::uint8_t name_type = 0;
    // Written as a single byte, so only values up to 255 give a matching length byte.
    std::size_t sid_len = 32;
    bool with_sni = true;
};

struct Hello {
    std::vector<std::uint8_t> bytes;
    // Offsets into bytes; without the server name extension its three offsets stay 0 from the
    // value-initialised Hello.
    std::size_t rec_at, sid_at, cs_at, cm_at, el_at, first_ext_len_at, sni_len_at, list_len_at, name_len_at;
};

// Appends n big-endian in two bytes; bits above the low 16 are dropped.
inline void put16(std::vector<std::uint8_t>& v, std::size_t n) {
    v.push_back(static_cast<std::uint8_t>(n >> 8));
    v.push_back(static_cast<std::uint8_t>(n));
}

inline Hello make_client_hello(const HelloSpec& spec) {
    Hello h{};
    auto& v = h.bytes;
    v = {0x16, 0x03, 0x01, 0, 0};  // record header, length patched below
    h.rec_at = 3;
    v.insert(v.end(), {0x01, 0, 0, 0, 0x03, 0x03});  // handshake type, length (not examined), version
    for (int i = 0; i < 32; ++i) v.push_back(static_cast<std::uint8_t>(0xA0 + i));  // random
    h.sid_at = v.size();
    v.push_back(static_cast<std::uint8_t>(spec.sid_len));
    v.insert(v.end(), spec.sid_len, 0xFF);
    h.cs_at = v.size();
    put16(v, 4);
    v.insert(v.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    h.cm_at = v.size();
    v.insert(v.end(), {0x01, 0x00});
    h.el_at = v.size();
    put16(v, 0);
    const std::size_t ext_start = v.size();
    v.insert(v.end(), {0x00, 0x0b});  // ec_point_formats
    h.first_ext_len_at = v.size();
    put16(v, 2);
    v.insert(v.end(), {0x01, 0x00});
    if (spec.with_sni) {
        v.insert(v.end(), {0x00, 0x00});
        h.sni_len_at = v.size();
        // The extension body holds a 2-byte list length, a 1-byte name type and a 2-byte name
        // length before the name: 5 + name, so 16 for example.com.
        put16(v, 5 + spec.name.size());
        h.list_len_at = v.size();
        put16(v, 3 + spec.name.size());
        v.push_back(spec.name_type);
        h.name_len_at = v.size();
        put16(v, spec.name.size());
        v.insert(v.end(), spec.name.begin(), spec.name.end());
    }
    v.insert(v.end(), {0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x1d});  // supported_groups
    // Both outer lengths are patched once everything is appended; for the default spec the
    // extensions come to 34 bytes and the record to 115, which makes 120 bytes in all.
    const std::size_t el = v.size() - ext_start;
    v[h.el_at] = static_cast<std::uint8_t>(el >> 8);
    v[h.el_at + 1] = static_cast<std::uint8_t>(el);
    const std::size_t rec = v.size() - 5;
    v[3] = static_cast<std::uint8_t>(rec >> 8);
    v[4] = static_cast<std::uint8_t>(rec);
    return h;
}

}  // namespace tarn::sniff::testing
