#include "app/router/mmdb.hpp"

#include <maxminddb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tarn::app {

struct MmdbDatabase::Impl {
    MMDB_s db{};
};

namespace {

std::string error_text(std::string_view kind, std::string_view message) {
    std::string out(kind);
    out += "(\"";
    out += message;
    out += "\")";
    return out;
}

std::string os_error(int err) {
    return error_text("IoError", std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

MmdbDatabase::MmdbDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MmdbDatabase::~MmdbDatabase() {
    MMDB_close(&impl_->db);
}

std::expected<std::shared_ptr<const MmdbDatabase>, std::string> MmdbDatabase::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(error_text("IoError", "data provided contains a nul byte"));
    }
    // The reader maps whatever it is given; an empty file is refused first with a clear text.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        return std::unexpected(error_text("MapError", "memory map must have a non-zero length"));
    }
    auto impl = std::make_unique<Impl>();
    errno = 0;
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &impl->db);
    if (status != MMDB_SUCCESS) {
        const int err = errno;
        switch (status) {
            case MMDB_FILE_OPEN_ERROR:
            case MMDB_IO_ERROR:
                if (err != 0) return std::unexpected(os_error(err));
                return std::unexpected(error_text("IoError", MMDB_strerror(status)));
            case MMDB_OUT_OF_MEMORY_ERROR: return std::unexpected(error_text("MapError", MMDB_strerror(status)));
            case MMDB_INVALID_METADATA_ERROR:
            case MMDB_UNKNOWN_DATABASE_FORMAT_ERROR:
            case MMDB_CORRUPT_SEARCH_TREE_ERROR:
            case MMDB_INVALID_DATA_ERROR:
            default: return std::unexpected(error_text("InvalidDatabaseError", MMDB_strerror(status)));
        }
    }
    const auto rs = impl->db.metadata.record_size;
    if (rs != 24 && rs != 28 && rs != 32) {
        MMDB_close(&impl->db);
        return std::unexpected(error_text("InvalidDatabaseError", "unknown record size: " + std::to_string(rs)));
    }
    return std::shared_ptr<const MmdbDatabase>(new MmdbDatabase(std::move(impl)));
}

int MmdbDatabase::ip_version() const {
    return impl_->db.metadata.ip_version;
}

std::optional<std::string_view> MmdbDatabase::country_code(const IpAddr& addr) const {
    sockaddr_storage ss{};
    if (addr.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        const auto b = addr.to_v4().to_bytes();
        std::memcpy(&sin->sin_addr, b.data(), b.size());
    } else {
        // An IPv4-only database has no IPv6 part: such an address is simply not in it.
        if (impl_->db.metadata.ip_version != 6) return std::nullopt;
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        const auto b = addr.to_v6().to_bytes();
        std::memcpy(&sin6->sin6_addr, b.data(), b.size());
    }
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&impl_->db, reinterpret_cast<const sockaddr*>(&ss), &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS || !res.found_entry) return std::nullopt;
    MMDB_entry_data_s data{};
    if (MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS) return std::nullopt;
    if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
    return std::string_view(data.utf8_string, data.data_size);
}

}  // namespace tarn::app
