#include "common/sniff/tls_sniff.hpp"

#include <string_view>

#include "common/sniff/text.hpp"

namespace tarn::sniff {

namespace {

TlsSniffResult need_more() {
    return {TlsSniffStatus::NeedMore, {}};
}
TlsSniffResult no_name() {
    return {TlsSniffStatus::NoName, {}};
}

}  // namespace

TlsSniffResult parse_tls_client_hello(std::span<const std::uint8_t> b) {
    const std::size_t size = b.size();
    auto has = [&](std::size_t pos, std::size_t n) { return pos <= size && n <= size - pos; };
    auto u16 = [&](std::size_t pos) { return static_cast<std::size_t>((b[pos] << 8) | b[pos + 1]); };

    // A first byte other than a handshake record's can never start a ClientHello: no need to wait for
    // the rest of the header (a short first write would otherwise cost the whole sniff wait).
    if (size >= 1 && b[0] != 0x16) return no_name();
    if (size >= 2 && b[1] != 3) return no_name();
    if (size < 5) return need_more();

    const std::size_t rec = u16(3);
    if (rec < 42 || !has(5, rec)) return need_more();
    // From here every read lies inside the record, which is whole in the buffer.
    const std::size_t end = 5 + rec;
    auto in_rec = [&](std::size_t pos, std::size_t n) { return pos <= end && n <= end - pos; };

    const std::size_t sid = b[43];
    if (sid > 32 || rec < 39 + sid) return need_more();
    std::size_t left = rec - 39 - sid;  // bytes after the session id

    if (left < 2 || !in_rec(44 + sid, 2)) return need_more();
    const std::size_t cs = u16(44 + sid);
    if (left < cs + 2) return need_more();
    left -= cs + 2;
    if (left == 0) return need_more();

    const std::size_t cm_pos = 46 + sid + cs;
    if (!in_rec(cm_pos, 1)) return need_more();
    const std::size_t cm = b[cm_pos];
    if (left <= cm) return need_more();
    left -= cm + 1;
    if (left < 2) return need_more();

    const std::size_t el_pos = 47 + sid + cs + cm;
    if (!in_rec(el_pos, 2)) return need_more();
    const std::size_t el = u16(el_pos);
    if (left < el + 2 || el == 0) return need_more();

    std::size_t p = el_pos + 2;
    std::size_t r = el;
    if (!in_rec(p, r)) return need_more();
    for (;;) {
        if (r < 4) return need_more();  // also when the extensions end without a server name
        const std::size_t type = u16(p);
        const std::size_t len = u16(p + 2);
        if (len > r - 4) return need_more();
        if (type == 0) {
            const std::size_t q = p + 4;  // the extension's data, len bytes
            if (len < 3) return need_more();
            if (u16(q) > len - 2) return need_more();
            if (b[q + 2] != 0) return no_name();
            if (len < 5) return need_more();
            const std::size_t nl = u16(q + 3);
            if (nl > len - 5) return need_more();
            std::string_view raw(reinterpret_cast<const char*>(b.data() + q + 5), nl);
            std::string text = utf8_lossy(raw);
            std::string_view name = trim_space(text);
            if (name.empty()) return no_name();
            return {TlsSniffStatus::Found, std::string(name)};
        }
        p += 4 + len;
        r -= 4 + len;
    }
}

}  // namespace tarn::sniff
