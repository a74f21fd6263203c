// The reading layer of the conf format: files and texts (decrypted when IS_ENCRYPT_CONF is on) cut
// into lines for the parser, and the loading of a whole configuration.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "common/owned_fd.hpp"
#include "common/utf8.hpp"
#include "config/conf/config.hpp"
#include "config/decrypt/decrypt.hpp"
#include "option/option.hpp"

namespace tarn::config::conf {
namespace {

// Returned when the extension isn't exactly "conf", and the match is case-sensitive, so "x.CONF"
// is refused too.
constexpr std::string_view kExtensionError = "config files use extension .json or .conf";

ConfigError os_error(int err) {
    return ConfigError::from_errno(err);
}

// A line that isn't valid UTF-8 is kept as an empty Line instead of failing the read, so the lines
// after it keep their positions.
Line to_line(std::string_view bytes) {
    if (!is_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

// The encrypted form, decrypted with the key file of CONF_KEY_FILE.
[[nodiscard]] std::expected<std::string, ConfigError> decrypt(std::string_view text) {
    // The decryptor reports a plain string, so it is wrapped with no error_code, since no OS call
    // failed.
    auto plain = decrypt_config(text);
    if (!plain) return std::unexpected(ConfigError{std::move(plain.error()), {}});
    return std::move(*plain);
}

[[nodiscard]] std::expected<OwnedFd, ConfigError> open_file(const std::string& path) {
    // The system call would stop at a NUL and open another file than the one named.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(
            ConfigError{"file name contained an unexpected NUL byte", std::error_code(EINVAL, std::system_category())});
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    return std::expected<OwnedFd, ConfigError>(std::in_place, fd);
}

// Reads through a fixed buffer, handing each chunk to `sink`; an error of read() ends the load.
template <class Sink>
[[nodiscard]] std::expected<void, ConfigError> read_chunks(const OwnedFd& fd, Sink&& sink) {
    // Each chunk handed to sink views this buffer, which the next read() overwrites, so a sink
    // must copy whatever it keeps.
    std::array<char, 8192> buf;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) return {};
        sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
}

[[nodiscard]] std::expected<Lines, ConfigError> read_plain_lines(const std::string& path) {
    auto fd = open_file(path);
    if (!fd) return std::unexpected(fd.error());
    Lines lines;
    std::string pending;
    // A line can straddle chunks: the unfinished tail of a chunk waits in pending until a later
    // chunk brings its '\n'. For "a\r\nb" in one chunk, "a" is pushed without its '\r' and "b"
    // stays pending.
    auto r = read_chunks(*fd, [&](std::string_view chunk) {
        for (;;) {
            const std::size_t lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                pending.append(chunk);
                return;
            }
            pending.append(chunk.substr(0, lf));
            // The '\r' is checked on pending, not on the chunk, so a "\r\n" split across two reads
            // is still stripped.
            if (!pending.empty() && pending.back() == '\r') pending.pop_back();
            lines.push_back(to_line(pending));
            pending.clear();
            chunk.remove_prefix(lf + 1);
        }
    });
    if (!r) return std::unexpected(r.error());
    // A last line with no trailing newline is still kept, while an empty tail after a final '\n'
    // adds no line.
    if (!pending.empty()) lines.push_back(to_line(pending));
    return lines;
}

[[nodiscard]] std::expected<std::string, ConfigError> read_text(const std::string& path) {
    auto fd = open_file(path);
    if (!fd) return std::unexpected(fd.error());
    std::string text;
    auto r = read_chunks(*fd, [&](std::string_view chunk) { text.append(chunk); });
    if (!r) return std::unexpected(r.error());
    // The encrypted file is read whole, and it must be UTF-8 text before it reaches the decryptor.
    if (!is_utf8(text)) return std::unexpected(ConfigError{"stream did not contain valid UTF-8", {}});
    return text;
}

}  // namespace

std::string ConfigError::to_string() const {
    return message;
}

ConfigError ConfigError::from_errno(int err) {
    std::error_code ec(err, std::system_category());
    return ConfigError{ec.message() + " (os error " + std::to_string(err) + ")", ec};
}

Lines split_lines(std::string_view text) {
    Lines lines;
    // "a\n\nb\n" gives "a", "", "b": blank lines stay, the final '\n' adds no empty line, and
    // empty text gives no lines.
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(to_line(text));
            break;
        }
        std::string_view line = text.substr(0, lf);
        // Only one '\r' directly before the '\n' is removed, and a '\r' anywhere else stays in the
        // line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(to_line(line));
        text.remove_prefix(lf + 1);
    }
    return lines;
}

std::optional<std::string_view> file_extension(std::string_view path) {
    // The last normal component: trailing '/' and "." components do not count.
    std::string_view name;
    // For "a/b.conf/.", the "." is dropped and the loop repeats on "a/b.conf", giving name
    // "b.conf" and extension "conf".
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        const std::size_t slash = path.rfind('/');
        name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name != "." || slash == std::string_view::npos) break;
        path = path.substr(0, slash);
    }
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    // A leading dot only marks a hidden name, so ".conf" has no extension.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

[[nodiscard]] std::expected<Lines, ConfigError> lines_from_string(std::string_view text) {
    // With IS_ENCRYPT_CONF on, the whole text is the encrypted form and must decrypt before it is
    // split.
    if (option::IS_ENCRYPT_CONF()) {
        auto plain = decrypt(text);
        if (!plain) return std::unexpected(plain.error());
        return split_lines(*plain);
    }
    return split_lines(text);
}

[[nodiscard]] std::expected<Lines, ConfigError> lines_from_file(const std::string& path) {
    // The name is checked before the file is opened, so a wrong extension fails without touching
    // the disk.
    if (file_extension(path) != std::optional<std::string_view>("conf")) {
        return std::unexpected(ConfigError{std::string(kExtensionError), {}});
    }
    if (option::IS_ENCRYPT_CONF()) {
        auto text = read_text(path);
        if (!text) return std::unexpected(text.error());
        auto plain = decrypt(*text);
        if (!plain) return std::unexpected(plain.error());
        return split_lines(*plain);
    }
    // The plain form is split as it streams in, while the encrypted form has to be read whole
    // first.
    return read_plain_lines(path);
}

[[nodiscard]] std::expected<config::Config, ConfigError> from_string(std::string_view text) {
    auto lines = lines_from_string(text);
    if (!lines) return std::unexpected(lines.error());
    return to_internal(from_lines(std::move(*lines)));
}

[[nodiscard]] std::expected<config::Config, ConfigError> from_file(const std::string& path) {
    auto lines = lines_from_file(path);
    if (!lines) return std::unexpected(lines.error());
    return to_internal(from_lines(std::move(*lines)));
}

}  // namespace tarn::config::conf
