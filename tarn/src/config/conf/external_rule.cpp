// External rule files: the GeoIP form (a database and a country code) and the domain-list file
// site.dat, whose groups are read one at a time.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/owned_fd.hpp"
#include "common/text_case.hpp"
#include "config/conf/config.hpp"
#include "config/proto/settings_codec.hpp"
#include "option/option.hpp"
#include "site.pb.h"

namespace tarn::config::conf {
namespace {

using Unexpected = std::unexpected<ConfigError>;

ConfigError decode_error(DecodeFault f) {
    return ConfigError{std::string(DecodeError{f}.message()), {}};
}

// ---- streaming reader ----------------------------------------------------------------------------

class FileReader {
public:
    explicit FileReader(int fd) : fd_(fd) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // The next byte, or none at the end of the file.
    std::expected<std::optional<std::uint8_t>, ConfigError> byte() {
        if (pos_ == end_) {
            if (auto r = fill(); !r) return Unexpected(r.error());
            if (pos_ == end_) return std::nullopt;
        }
        return buf_[pos_++];
    }

    // Exactly `n` bytes into `out`; the end of the file before that is a truncated entry. The buffer
    // grows with what arrives, so a length prefix larger than the file costs no memory.
    std::expected<void, ConfigError> read(std::string& out, std::size_t n) {
        out.clear();
        out.reserve(std::min<std::size_t>(n, buf_.size()));
        while (out.size() < n) {
            if (pos_ == end_) {
                if (auto r = fill(); !r) return r;
                if (pos_ == end_) return Unexpected(decode_error(DecodeFault::Truncated));
            }
            const std::size_t take = std::min(n - out.size(), end_ - pos_);
            out.append(reinterpret_cast<const char*>(buf_.data() + pos_), take);
            pos_ += take;
        }
        return {};
    }

private:
    std::expected<void, ConfigError> fill() {
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Unexpected(ConfigError::from_errno(errno));
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
            return {};
        }
    }

    OwnedFd fd_;
    // On the heap: the reader lives on the stack of whoever loads the conf, and a reload may run on a
    // worker thread started with a small stack.
    std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(64 * 1024);
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

[[nodiscard]] std::expected<std::uint64_t, ConfigError> read_length(FileReader& in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        auto b = in.byte();
        if (!b) return Unexpected(b.error());
        if (!*b) return Unexpected(decode_error(DecodeFault::UnexpectedEof));
        v |= static_cast<std::uint64_t>(**b & 0x7f) << (7 * i);
        if ((**b & 0x80) == 0) return v;
    }
    return Unexpected(decode_error(DecodeFault::IncorrectVarint));
}

[[nodiscard]] std::expected<FileReader, ConfigError> open_list(const std::string& path) {
    if (path.find('\0') != std::string::npos) return Unexpected(ConfigError::from_errno(EINVAL));
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Unexpected(ConfigError::from_errno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return Unexpected(ConfigError::from_errno(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // A device or pipe could stream without end and hold the load forever.
        if (S_ISDIR(st.st_mode)) return Unexpected(ConfigError::from_errno(EISDIR));
        return Unexpected(ConfigError{"domain-list file " + path + " is not a regular file", {}});
    }
    return std::expected<FileReader, ConfigError>(std::in_place, fd);
}

void append_domains(Router_Rule& rule, const SiteGroup& group) {
    for (const SiteDomain& d : group.domains()) {
        Router_Rule_Domain_Type type;
        switch (d.type()) {
            case SiteDomain::PLAIN: type = Router_Rule_Domain::PLAIN; break;
            case SiteDomain::DOMAIN: type = Router_Rule_Domain::DOMAIN; break;
            case SiteDomain::FULL: type = Router_Rule_Domain::FULL; break;
            default: continue;  // regular expressions of the list are not taken over
        }
        Router_Rule_Domain* out = rule.add_domains();
        out->set_field_type(type);
        out->set_value(d.value());
    }
}

// site.dat is one SiteGroupList; each of its `groups` entries is a tag byte, a length and a SiteGroup.
// Groups are decoded one at a time and dropped until the first whose name matches.
[[nodiscard]] std::expected<void, ConfigError> load_site(Router_Rule& rule, const std::string& path,
                                                         const std::string& code) {
    auto in = open_list(path);
    if (!in) return Unexpected(in.error());
    const std::string wanted = unicode_upper(code);
    std::string entry;
    SiteGroup group;
    for (;;) {
        auto tag = in->byte();
        if (!tag) return Unexpected(tag.error());
        if (!*tag) return {};  // no group of that name
        auto len = read_length(*in);
        if (!len) return Unexpected(len.error());
        if (*len > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            return Unexpected(decode_error(DecodeFault::Truncated));
        }
        if (auto r = in->read(entry, static_cast<std::size_t>(*len)); !r) return r;
        if (auto r = parse_into(group, std::span(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()));
            !r) {
            return Unexpected(ConfigError{std::string(r.error().message()), {}});
        }
        if (group.country_code() != wanted) continue;
        append_domains(rule, group);
        fmt::print("loaded {} domain rules from [{}] for tag [{}]\n", rule.domains_size(), path, code);
        std::fflush(stdout);
        return {};
    }
}

}  // namespace

std::string asset_path(std::string_view name) {
    const std::string& dir = option::ASSET_LOCATION();
    if (dir.empty()) return std::string(name);
    std::string out = dir;
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> parse_external_rule(
    std::string_view filter, std::string_view default_file) {
    std::vector<std::string_view> parts;
    for (std::string_view rest = filter;;) {
        const std::size_t colon = rest.find(':');
        parts.push_back(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (parts.size() == 2) return std::pair{asset_path(default_file), std::string(parts[1])};
    if (parts.size() == 3) {
        const std::string_view file = parts[1];
        std::string path = !file.empty() && file.front() == '/' ? std::string(file) : asset_path(file);
        return std::pair{std::move(path), std::string(parts[2])};
    }
    return std::unexpected("invalid external rule: " + std::string(filter));
}

[[nodiscard]] std::expected<void, ConfigError> load_external_rule(Router_Rule& rule, std::string_view filter) {
    if (filter.size() < 4) return {};
    const std::string_view kind = filter.substr(0, 4);
    if (kind == "mmdb") {
        auto parsed = parse_external_rule(filter, "geo.mmdb");
        if (!parsed) return Unexpected(ConfigError{"load mmdb rule failed: " + parsed.error(), {}});
        // The database is opened by the router, which looks the country up for each connection.
        Router_Rule_Mmdb* m = rule.add_mmdbs();
        m->set_file(std::move(parsed->first));
        m->set_country_code(std::move(parsed->second));
        return {};
    }
    if (kind == "site") {
        auto parsed = parse_external_rule(filter, "site.dat");
        if (!parsed) return Unexpected(ConfigError{"load site rule failed: " + parsed.error(), {}});
        return load_site(rule, parsed->first, parsed->second);
    }
    return {};
}

}  // namespace tarn::config::conf
