#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/net.hpp"

namespace tarn::app {

// An opened GeoIP database (MaxMind DB format), memory-mapped read-only for its whole life and shared
// by every rule that names its file. Immutable after opening: lookups from many threads need no lock.
class MmdbDatabase {
public:
    // Opens and maps the file. The error text is the reader's error kind followed by its message in
    // parentheses and quotes, e.g. IoError("No such file or directory (os error 2)").
    [[nodiscard]] static std::expected<std::shared_ptr<const MmdbDatabase>, std::string> open(const std::string& path);

    ~MmdbDatabase();
    MmdbDatabase(const MmdbDatabase&) = delete;
    MmdbDatabase& operator=(const MmdbDatabase&) = delete;

    // The "country" / "iso_code" of the record that holds the address; none when the address is not in
    // the database, the record has no such value, or the database is damaged. An IPv6 address in an
    // IPv4-only database is never found. The text points into the mapping and lives as long as this.
    std::optional<std::string_view> country_code(const IpAddr& addr) const;

    // 4 or 6, from the metadata.
    int ip_version() const;

private:
    struct Impl;
    explicit MmdbDatabase(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::app
