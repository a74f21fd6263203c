#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/select/cell.hpp"

// The state of one "select" outbound (which of its actors takes new sessions) and the cache file that
// keeps every selector's choice across restarts.
//
// Cache file "selector.cache": one encoded SelectorCache message, its `selected` map from the select
// outbound's tag to the tag of its chosen actor. It lives in CACHE_LOCATION when that option is set,
// else in the per-user cache directory ($XDG_CACHE_HOME, else $HOME/.cache, else the home directory of
// the user database plus ".cache") under "com.vantro.tarn". Every update reads the file, changes its own
// entry (other selectors' entries and unknown fields are kept), writes a temporary file beside it and
// renames it over the old one, so a crash never leaves half a file; updates in this process are
// serialised, so two selectors changing at once both keep their entries.
namespace tarn::app {

class OutboundSelector {
public:
    // `actors`: the actor tags in configured order (the tag each actor's handler reports); `selected`:
    // the cell shared with the outbound's parts, at 0 (the first actor).
    OutboundSelector(std::string tag, std::vector<std::string> actors,
                     std::shared_ptr<proxy::select::SelectedCell> selected);

    const std::string& tag() const noexcept { return tag_; }
    const std::vector<std::string>& actors() const noexcept { return actors_; }
    std::size_t selected_index() const noexcept;
    // The tag of the selected actor (empty only for a selector without actors, which is never built).
    std::string selected() const;

    // Selects the first actor whose tag is `name` (byte for byte) and stores the choice in the cache
    // file; from now on new sessions of the outbound go to that actor. A failure to store the choice is
    // logged at warn "persist selector state failed: ..." and does not undo it. Error "handler not
    // exists" when no actor has that tag (nothing changes). Waits until the file is written.
    [[nodiscard]] std::expected<void, std::string> set_selected(std::string_view name);

    // The same without waiting, for the runtime's threads: the file is written on the cache writer's
    // thread, in the order of the changes, and `stored` runs there once the write has been tried. A
    // change made while an earlier one of this selector still waits to be written takes its place: one
    // write stores the later choice, and the `stored` of both run after it.
    [[nodiscard]] std::expected<void, std::string> set_selected(std::string_view name, std::function<void()> stored);

    // Building: selects without storing; false when no actor has that tag.
    bool select(std::string_view name);
    // Stores the current choice in the cache file (failures logged as above).
    void persist();

private:
    std::string tag_;
    std::vector<std::string> actors_;
    std::shared_ptr<proxy::select::SelectedCell> selected_;
    std::mutex change_;  // one change of this selector at a time, index and file in the same order
};

namespace selector {

// The directory of the cache file, from (in this order) CACHE_LOCATION, XDG_CACHE_HOME (an absolute
// path), HOME + "/.cache", the user database's home directory + "/.cache", each of the last three joined
// with "com.vantro.tarn". Error "no home directory" when there is none. Values given for testing.
struct CacheDirSources {
    std::string cache_location{};
    std::optional<std::string> xdg_cache_home{};
    std::optional<std::string> home{};
    std::optional<std::string> passwd_home{};
};
[[nodiscard]] std::expected<std::filesystem::path, std::string> cache_dir(const CacheDirSources& sources);

// The path of the cache file for this process's options and environment; creates the directory (and
// its parents) when it is missing. Errors: "no home directory", or the creation's error.
[[nodiscard]] std::expected<std::filesystem::path, std::string> cache_file_path();

// The stored choices: selector tag -> actor tag. No file gives an empty map; errors: the file cannot be
// read, or it is not a SelectorCache ("invalid selector cache: " and the decoder's text).
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> read_cache();

// Reads, changes the entry `tag` -> `actor` and writes the file back through a temporary file and a
// rename. The error leaves the file as it was.
[[nodiscard]] std::expected<void, std::string> store_choice(const std::string& tag, const std::string& actor);

}  // namespace selector

}  // namespace tarn::app
