#include "app/router/mmdb.hpp"

#include <fcntl.h>
#include <maxminddb.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "common/owned_fd.hpp"

namespace tarn::app {

struct MmdbDatabase::Impl {
    MMDB_s db{};
    // False for an IPv4 database whose record size no walk knows: it opened, but every lookup fails.
    bool walkable = true;
    int ip_version = 0;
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

// ---- metadata -----------------------------------------------------------------------------------
//
// The database reader refuses every record size it cannot walk and keeps nothing of a refused file, but
// an IPv4 database fails only at its first lookup (its walk starts at node 0 without reading a node),
// so the record size and IP version of such a file are read here from its metadata section.

struct RawMetadata {
    std::uint64_t record_size = 0;
    std::uint64_t ip_version = 0;
};

struct MetadataScan {
    bool has_marker = false;
    std::optional<RawMetadata> metadata;  // none when the section cannot be decoded
};

// A decoder for the metadata map, in the format's data-section encoding. It reads only as far as
// needed for the two numbers and refuses anything malformed (beyond the end, too deep, unknown type).
class MetadataDecoder {
public:
    explicit MetadataDecoder(std::string_view data) : data_(data) {}

    std::optional<RawMetadata> decode() {
        std::size_t pos = 0;
        auto head = control(pos);
        if (!head || head->type != kMap) return std::nullopt;
        RawMetadata out;
        bool have_size = false;
        bool have_version = false;
        for (std::uint32_t i = 0; i < head->size; ++i) {
            auto key = string_at(pos);
            if (!key) return std::nullopt;
            if (*key == "record_size" || *key == "ip_version") {
                auto v = uint_at(pos);
                if (!v) return std::nullopt;
                (*key == "record_size" ? out.record_size : out.ip_version) = *v;
                (*key == "record_size" ? have_size : have_version) = true;
            } else if (!skip(pos, 0)) {
                return std::nullopt;
            }
        }
        if (!have_size || !have_version) return std::nullopt;
        return out;
    }

private:
    static constexpr int kPointer = 1, kString = 2, kDouble = 3, kBytes = 4, kUint16 = 5, kUint32 = 6, kMap = 7,
                         kInt32 = 8, kUint64 = 9, kUint128 = 10, kArray = 11, kBool = 14, kFloat = 15;
    static constexpr int kMaxDepth = 32;

    struct Control {
        int type;
        std::uint32_t size;  // for a pointer: the offset it points at
    };

    bool take(std::size_t& pos, std::size_t n, std::uint64_t* value = nullptr) const {
        if (n > data_.size() - std::min(pos, data_.size())) return false;
        if (value != nullptr) {
            *value = 0;
            for (std::size_t i = 0; i < n; ++i) *value = (*value << 8) | static_cast<unsigned char>(data_[pos + i]);
        }
        pos += n;
        return true;
    }

    std::optional<Control> control(std::size_t& pos) const {
        std::uint64_t c = 0;
        if (!take(pos, 1, &c)) return std::nullopt;
        int type = static_cast<int>(c >> 5);
        if (type == kPointer) {
            const std::size_t n = ((c >> 3) & 3) + 1;
            std::uint64_t v = 0;
            if (!take(pos, n, &v)) return std::nullopt;
            static constexpr std::uint64_t kBias[] = {0, 2048, 526336, 0};
            if (n < 4) v |= (c & 7) << (8 * n);
            return Control{kPointer, static_cast<std::uint32_t>(v + kBias[n - 1])};
        }
        if (type == 0) {
            std::uint64_t ext = 0;
            if (!take(pos, 1, &ext) || ext == 0) return std::nullopt;
            type = static_cast<int>(ext + 7);
        }
        std::uint64_t size = c & 0x1f;
        if (size >= 29) {
            const std::size_t n = size - 28;
            std::uint64_t extra = 0;
            if (!take(pos, n, &extra)) return std::nullopt;
            static constexpr std::uint64_t kBase[] = {29, 285, 65821};
            size = kBase[n - 1] + extra;
        }
        return Control{type, static_cast<std::uint32_t>(size)};
    }

    // The value at `pos`, through one pointer if it is one (a pointer to a pointer is malformed). A
    // value read in place moves `pos` past it; one behind a pointer leaves `pos` after the pointer.
    struct Payload {
        Control c;
        std::size_t at;  // where the value's bytes begin
        bool in_place;
    };
    std::optional<Payload> resolve(std::size_t& pos) const {
        auto c = control(pos);
        if (!c) return std::nullopt;
        if (c->type != kPointer) return Payload{*c, pos, true};
        std::size_t at = c->size;
        c = control(at);
        if (!c || c->type == kPointer) return std::nullopt;
        return Payload{*c, at, false};
    }

    std::optional<std::string_view> string_at(std::size_t& pos) const {
        auto p = resolve(pos);
        if (!p || p->c.type != kString) return std::nullopt;
        std::size_t end = p->at;
        if (!take(end, p->c.size)) return std::nullopt;
        if (p->in_place) pos = end;
        return data_.substr(p->at, p->c.size);
    }

    std::optional<std::uint64_t> uint_at(std::size_t& pos) const {
        auto p = resolve(pos);
        if (!p || (p->c.type != kUint16 && p->c.type != kUint32 && p->c.type != kUint64) || p->c.size > 8) {
            return std::nullopt;
        }
        std::size_t end = p->at;
        std::uint64_t v = 0;
        if (!take(end, p->c.size, &v)) return std::nullopt;
        if (p->in_place) pos = end;
        return v;
    }

    bool skip(std::size_t& pos, int depth) const {
        if (depth > kMaxDepth) return false;
        auto c = control(pos);
        if (!c) return false;
        switch (c->type) {
            case kPointer: return c->size < data_.size();
            case kString:
            case kBytes:
            case kUint16:
            case kUint32:
            case kInt32:
            case kUint64:
            case kUint128:
            case kDouble:
            case kFloat: return take(pos, c->size);
            case kBool: return true;
            case kMap:
                for (std::uint32_t i = 0; i < c->size; ++i) {
                    if (!skip(pos, depth + 1) || !skip(pos, depth + 1)) return false;
                }
                return true;
            case kArray:
                for (std::uint32_t i = 0; i < c->size; ++i) {
                    if (!skip(pos, depth + 1)) return false;
                }
                return true;
            default: return false;
        }
    }

    std::string_view data_;
};

// Searches the file backwards for the metadata marker and decodes what follows it.
MetadataScan scan_metadata(const std::string& path) {
    MetadataScan scan;
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return scan;
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return scan;
    const std::string_view bytes(static_cast<const char*>(map), size);
    const auto at = bytes.rfind(kMetadataMarker);
    if (at != std::string_view::npos) {
        scan.has_marker = true;
        scan.metadata = MetadataDecoder(bytes.substr(at + kMetadataMarker.size())).decode();
    }
    ::munmap(map, size);
    return scan;
}

bool known_record_size(std::uint64_t size) {
    return size == 24 || size == 28 || size == 32;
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
    if (impl_->walkable) MMDB_close(&impl_->db);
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
                if (!scan_metadata(path).has_marker) {
                    return std::unexpected(
                        error_text("InvalidDatabaseError", "Could not find MaxMind DB metadata in file."));
                }
                return std::unexpected(error_text("InvalidDatabaseError", MMDB_strerror(status)));
            case MMDB_UNKNOWN_DATABASE_FORMAT_ERROR: {
                auto meta = scan_metadata(path).metadata;
                if (meta && !known_record_size(meta->record_size)) {
                    // An IPv6 database reads its tree at once (the IPv4 start node); an IPv4 one
                    // fails at its first lookup instead, so it opens and never matches.
                    if (meta->ip_version == 6) {
                        return std::unexpected(error_text("InvalidDatabaseError",
                                                          "unknown record size: " + std::to_string(meta->record_size)));
                    }
                    impl->walkable = false;
                    impl->ip_version = static_cast<int>(meta->ip_version);
                    return std::shared_ptr<const MmdbDatabase>(new MmdbDatabase(std::move(impl)));
                }
                return std::unexpected(error_text("InvalidDatabaseError", MMDB_strerror(status)));
            }
            case MMDB_CORRUPT_SEARCH_TREE_ERROR:
            case MMDB_INVALID_DATA_ERROR:
            default: return std::unexpected(error_text("InvalidDatabaseError", MMDB_strerror(status)));
        }
    }
    impl->ip_version = impl->db.metadata.ip_version;
    return std::shared_ptr<const MmdbDatabase>(new MmdbDatabase(std::move(impl)));
}

int MmdbDatabase::ip_version() const {
    return impl_->ip_version;
}

std::optional<std::string_view> MmdbDatabase::country_code(const IpAddr& addr) const {
    if (!impl_->walkable) return std::nullopt;
    sockaddr_storage ss{};
    if (addr.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        const auto b = addr.to_v4().to_bytes();
        std::memcpy(&sin->sin_addr, b.data(), b.size());
    } else {
        // An IPv4-only database has no IPv6 part: such an address is simply not in it.
        if (impl_->ip_version != 6) return std::nullopt;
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
