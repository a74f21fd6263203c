/*
 * Keeps the route table as a vector that is searched in registration order. Paths are normalised
 * when added, and find compares method and path exactly, so callers must normalise a request path
 * the same way before looking it up.
 */
#include "WebService/QNRoutes.hpp"

#include <algorithm>

namespace tarn::host {

void QNRoutes::add(std::string method, std::string_view path, QNHandler handler) {
    routes_.push_back(Route{std::move(method), normalise_path(path), std::move(handler)});
}

// Linear search: when the same method and path were added twice, the first one added is returned.
// Method letter case must match.
const QNRoutes::Route* QNRoutes::find(std::string_view method, std::string_view path) const {
    for (const auto& r : routes_) {
        if (r.method == method && r.path == path) return &r;
    }
    return nullptr;
}

std::string QNRoutes::normalise_path(std::string_view target) {
    // The cut is taken at whichever of '?' or '#' comes first; with neither, min is npos and the
    // whole target stays.
    target = target.substr(0, std::min(target.find('?'), target.find('#')));
    std::string out;
    std::size_t i = 0;
    // Trace for "/a//b/": segments at 1..2 and 4..5 are appended as "/a" and "/b"; the empty
    // pieces before index 0, between "//" and after the final '/' are skipped. "a" with no leading
    // slash also becomes "/a".
    while (i < target.size()) {
        auto next = target.find('/', i);
        if (next == std::string_view::npos) next = target.size();
        if (next > i) {
            out.push_back('/');
            out.append(target.substr(i, next - i));
        }
        i = next + 1;
    }
    // A target made only of slashes, or an empty one, maps to "/".
    return out.empty() ? "/" : out;
}

std::string QNRoutes::describe() const {
    std::size_t mw = 0, pw = 0;
    for (const auto& r : routes_) {
        mw = std::max(mw, r.method.size());
        pw = std::max(pw, r.path.size());
    }
    // Column widths are the longest method and path plus one space each side; with only "POST" and
    // "/media/start" the rule is "+------+--------------+". With no routes, only the rule line is
    // returned.
    auto rule = "+" + std::string(mw + 2, '-') + "+" + std::string(pw + 2, '-') + "+\n";
    std::string out = rule;
    for (const auto& r : routes_) {
        out += "| " + r.method + std::string(mw - r.method.size(), ' ') + " | " + r.path +
               std::string(pw - r.path.size(), ' ') + " |\n";
        out += rule;
    }
    return out;
}

}  // namespace tarn::host
