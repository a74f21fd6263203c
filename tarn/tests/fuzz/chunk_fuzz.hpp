// The shared part of the harnesses over chunk openers of sealed streams (Shadowsocks AEAD, VMess): an
// opener has next(MutableBytes) -> Step {status, need, consumed, payload_offset, payload_len} and
// at_boundary(). Raw input must never make it read past its input or report impossible sizes; input
// used as a plan (flip position, read slice length, flags, payload) drives a round trip.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace tarn::fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// Runs the opener over all of `in` as one buffer. With `progress`, every opened step must take bytes.
template <class Opener>
void open_raw(Opener opener, std::vector<std::uint8_t> in, bool progress) {
    using Status = typename decltype(opener.next(std::span(in)))::Status;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t left = in.size() - pos;
        auto step = opener.next(std::span(in).subspan(pos));
        if (step.status == Status::Invalid) return;
        if (step.status == Status::NeedMore) {
            check(step.need > left);
            return;
        }
        check(step.consumed <= left && (!progress || step.consumed > 0));
        check(step.payload_offset + step.payload_len <= step.consumed);
        pos += step.consumed;
    }
}

// The head of the input: a flip position, a read slice length (1 to 64), flag bits, then the payload.
struct Plan {
    std::size_t flip;
    std::size_t slice;
    std::uint8_t flags;
    std::span<const std::uint8_t> payload;
};

inline std::optional<Plan> plan_of(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return std::nullopt;
    return Plan{(std::size_t{data[0]} << 8) | data[1], std::size_t{data[2]} % 64 + 1, data[3],
                std::span<const std::uint8_t>(data + 4, size - 4)};
}

// What the opener made of the wire bytes, fed in reads of `slice` bytes as a stream receives them.
struct Opened {
    bool invalid = false;
    bool clean_end = false;  // everything taken and the opener between two chunks
    std::vector<std::uint8_t> payload;
};

template <class Opener>
Opened feed(Opener& opener, const std::vector<std::uint8_t>& wire, std::size_t slice) {
    Opened r;
    std::vector<std::uint8_t> buf;
    std::size_t fed = 0;
    for (;;) {
        auto step = opener.next(std::span(buf));
        using Status = typename decltype(step)::Status;
        if (step.status == Status::Invalid) {
            r.invalid = true;
            return r;
        }
        if (step.status == Status::Done) {
            bool carries = true;
            if constexpr (requires { step.chunk; }) carries = step.chunk;  // a step may be padding only
            if (carries) {
                r.payload.insert(r.payload.end(), buf.begin() + static_cast<std::ptrdiff_t>(step.payload_offset),
                                 buf.begin() + static_cast<std::ptrdiff_t>(step.payload_offset + step.payload_len));
            }
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(step.consumed));
            continue;
        }
        if (fed == wire.size()) break;
        const std::size_t take = std::min(slice, wire.size() - fed);
        buf.insert(buf.end(), wire.begin() + static_cast<std::ptrdiff_t>(fed),
                   wire.begin() + static_cast<std::ptrdiff_t>(fed + take));
        fed += take;
    }
    r.clean_end = buf.empty() && opener.at_boundary();
    return r;
}

inline bool same(const std::vector<std::uint8_t>& got, std::span<const std::uint8_t> want) {
    return got.size() == want.size() && (got.empty() || std::memcmp(got.data(), want.data(), got.size()) == 0);
}

}  // namespace tarn::fuzz
