#include "app/router/mmdb.hpp"

#include <fcntl.h>
#include <maxminddb.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "common/owned_fd.hpp"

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

// The marker in front of the metadata section (MaxMind DB format, "Database Metadata").
constexpr std::string_view kMetadataMarker{"\xab\xcd\xefMaxMind.com", 14};

// Whether the file holds the metadata marker anywhere; asked only after the reader refused the
// metadata, to tell a file without any from one with a broken section.
bool has_metadata_marker(const std::string& path) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return false;
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return false;
    const std::string_view bytes(static_cast<const char*>(map), size);
    const bool found = bytes.rfind(kMetadataMarker) != std::string_view::npos;
    ::munmap(map, size);
    return found;
}

// ---- country records ---------------------------------------------------------------------------
//
// A record is read as a whole, the way a typed reader reads it: the known keys must have their types
// (other keys are skipped), or the record is unreadable and no country comes out of it.
//   { continent: {code: text, geoname_id: u32, names: {text: text}},
//     country, registered_country: {geoname_id: u32, is_in_european_union: bool, iso_code: text,
//                                   names: {text: text}},
//     represented_country: the same plus type: text,
//     traits: {is_anonymous_proxy: bool, is_satellite_provider: bool} }

using Node = const MMDB_entry_data_list_s*;

enum class Shape { Text, U32, Bool, Names, Continent, Country, Represented, Traits, Record };

struct Field {
    std::string_view key;
    Shape shape;
};

constexpr Field kContinent[] = {{"code", Shape::Text}, {"geoname_id", Shape::U32}, {"names", Shape::Names}};
constexpr Field kCountry[] = {{"geoname_id", Shape::U32},
                              {"is_in_european_union", Shape::Bool},
                              {"iso_code", Shape::Text},
                              {"names", Shape::Names}};
constexpr Field kRepresented[] = {{"geoname_id", Shape::U32},
                                  {"is_in_european_union", Shape::Bool},
                                  {"iso_code", Shape::Text},
                                  {"names", Shape::Names},
                                  {"type", Shape::Text}};
constexpr Field kTraits[] = {{"is_anonymous_proxy", Shape::Bool}, {"is_satellite_provider", Shape::Bool}};
constexpr Field kRecord[] = {{"continent", Shape::Continent},
                             {"country", Shape::Country},
                             {"registered_country", Shape::Country},
                             {"represented_country", Shape::Represented},
                             {"traits", Shape::Traits}};

std::span<const Field> fields_of(Shape s) {
    switch (s) {
        case Shape::Continent: return kContinent;
        case Shape::Country: return kCountry;
        case Shape::Represented: return kRepresented;
        case Shape::Traits: return kTraits;
        case Shape::Record: return kRecord;
        default: return {};
    }
}

std::string_view text_of(const MMDB_entry_data_s& d) {
    return {d.utf8_string, d.data_size};
}

// The node after one whole value (a map or an array with everything inside it); null at the end.
Node skip(Node n) {
    if (n == nullptr) return nullptr;
    const auto& d = n->entry_data;
    Node next = n->next;
    if (d.type == MMDB_DATA_TYPE_MAP) {
        for (std::uint32_t i = 0; i < d.data_size && next != nullptr; ++i) next = skip(skip(next));
    } else if (d.type == MMDB_DATA_TYPE_ARRAY) {
        for (std::uint32_t i = 0; i < d.data_size && next != nullptr; ++i) next = skip(next);
    }
    return next;
}

bool is_u32(const MMDB_entry_data_s& d) {
    switch (d.type) {
        case MMDB_DATA_TYPE_UINT16:
        case MMDB_DATA_TYPE_UINT32: return true;
        case MMDB_DATA_TYPE_UINT64: return d.uint64 <= UINT32_MAX;
        case MMDB_DATA_TYPE_INT32: return d.int32 >= 0;
        default: return false;
    }
}

struct Checked {
    bool ok = false;
    Node next = nullptr;
};

// Checks the value at `n` against `shape`. `iso` (for the top-level record only) receives the
// "country" entry's "iso_code".
Checked check(Node n, Shape shape, std::optional<std::string_view>* iso) {
    if (n == nullptr) return {};
    const auto& d = n->entry_data;
    switch (shape) {
        case Shape::Text: return {d.type == MMDB_DATA_TYPE_UTF8_STRING, n->next};
        case Shape::U32: return {is_u32(d), n->next};
        case Shape::Bool: return {d.type == MMDB_DATA_TYPE_BOOLEAN, n->next};
        default: break;
    }
    if (d.type != MMDB_DATA_TYPE_MAP) return {};
    Node next = n->next;
    for (std::uint32_t i = 0; i < d.data_size; ++i) {
        if (next == nullptr || next->entry_data.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
        const std::string_view key = text_of(next->entry_data);
        Node value = next->next;
        if (shape == Shape::Names) {
            auto c = check(value, Shape::Text, nullptr);
            if (!c.ok) return {};
            next = c.next;
            continue;
        }
        const Field* field = nullptr;
        for (const auto& f : fields_of(shape)) {
            if (f.key == key) field = &f;
        }
        if (field == nullptr) {
            next = skip(value);
            continue;
        }
        auto c = check(value, field->shape, shape == Shape::Record && key == "country" ? iso : nullptr);
        if (!c.ok) return {};
        if (iso != nullptr && shape == Shape::Country && key == "iso_code") *iso = text_of(value->entry_data);
        next = c.next;
    }
    return {true, next};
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
                if (!has_metadata_marker(path)) {
                    return std::unexpected(
                        error_text("InvalidDatabaseError", "Could not find MaxMind DB metadata in file."));
                }
                return std::unexpected(error_text("InvalidDatabaseError", MMDB_strerror(status)));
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
    MMDB_entry_data_list_s* list = nullptr;
    if (MMDB_get_entry_data_list(&res.entry, &list) != MMDB_SUCCESS) {
        MMDB_free_entry_data_list(list);
        return std::nullopt;
    }
    std::optional<std::string_view> iso;
    const bool readable = check(list, Shape::Record, &iso).ok;
    MMDB_free_entry_data_list(list);
    if (!readable) return std::nullopt;
    return iso;
}

}  // namespace tarn::app
