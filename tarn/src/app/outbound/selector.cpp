#include "app/outbound/selector.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <system_error>
#include <thread>

#include "common/owned_fd.hpp"
#include "config/proto/settings_codec.hpp"
#include "log/log.hpp"
#include "option/env.hpp"
#include "option/option.hpp"
#include "settings.pb.h"

namespace tarn::app {

namespace {

spdlog::logger& logger() {
    static auto& lg = log::get("tarn::app::outbound::selector");
    return lg;
}

constexpr std::string_view kCacheDirName = "com.vantro.tarn";
constexpr std::string_view kCacheFileName = "selector.cache";
// The file holds one short entry per select outbound; anything near this size is not ours.
constexpr off_t kMaxCacheFileSize = 16 * 1024 * 1024;

// Serialises the read-change-write of the cache file within the process.
std::mutex& file_lock() {
    static std::mutex lock;
    return lock;
}

std::string sys_error(std::string_view what, const std::filesystem::path& path, int err) {
    return fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(err));
}

// The whole file; none when it does not exist. Only a regular file is read: the open neither follows a
// symbolic link nor waits (a FIFO put at the path would block a plain open until a writer came, and the
// start or reload with it); whatever is not a regular file is refused before a byte is read.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(sys_error("open", path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_error("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("read {}: not a regular file", path.string()));
    if (st.st_size > kMaxCacheFileSize) return std::unexpected(fmt::format("read {}: file too large", path.string()));
    std::string data;
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) data.resize(data.size() + 4096);  // the file may have grown
        const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sys_error("read", path, errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got > static_cast<std::size_t>(kMaxCacheFileSize)) {
            return std::unexpected(fmt::format("read {}: file too large", path.string()));
        }
    }
    data.resize(got);
    return std::optional<std::string>(std::move(data));
}

[[nodiscard]] std::expected<config::SelectorCache, std::string> decode(const std::string& bytes) {
    auto msg = config::parse_from_bytes<config::SelectorCache>(bytes);
    if (!msg) return std::unexpected(fmt::format("invalid selector cache: {}", msg.error().message()));
    return std::move(*msg);
}

[[nodiscard]] std::expected<config::SelectorCache, std::string> load(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return config::SelectorCache();
    return decode(**bytes);
}

// Writes `bytes` to a new file beside `path` and renames it over `path`: readers see the old file or
// the new one, never a part.
[[nodiscard]] std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                                            const std::string& bytes) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = path;
    tmp += fmt::format(".tmp.{}.{}", ::getpid(), counter.fetch_add(1));
    // The choice decides where the user's traffic goes: only the user may read or change it, whatever
    // the umask.
    OwnedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(sys_error("create", tmp, errno));
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        ::close(fd.release());
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(error));
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail(sys_error("chmod", tmp, errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error("write", tmp, errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(sys_error("sync", tmp, errno));
    if (::close(fd.release()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error("close", tmp, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(sys_error("rename", tmp, err));
    }
    return {};
}

// Creates the directories of `dir` that are missing, each 0700 whatever the umask (another local user
// must not be able to put a cache of their choosing there); existing ones are left as they are.
[[nodiscard]] std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.empty() || std::filesystem::exists(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = make_private_dirs(dir.parent_path()); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) return {};  // made meanwhile by another thread or process
        return std::unexpected(sys_error("create", dir, errno));
    }
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(sys_error("chmod", dir, errno));
    return {};
}

std::optional<std::string> passwd_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

// One thread that writes the choices to the cache file in the order they were made, so that the
// blocking writes (with their fsync) never hold a thread of a runtime. A choice of a selector whose
// earlier choice is still queued takes that one's place: only the last choice of a burst is written,
// once, and the process's exit (which drains the queue) waits for one write per selector at most.
class CacheWriter {
public:
    struct Job {
        std::string tag;
        std::string actor;
        std::vector<std::function<void()>> stored;  // each change's, run once the write has been tried
    };

    static CacheWriter& get() {
        static CacheWriter writer;
        return writer;
    }

    void push(std::string tag, std::string actor, std::function<void()> stored) {
        std::lock_guard g(lock_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        auto queued = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.tag == tag; });
        if (queued == jobs_.end()) {
            jobs_.push_back({std::move(tag), {}, {}});
            queued = std::prev(jobs_.end());
        }
        queued->actor = std::move(actor);
        if (stored) queued->stored.push_back(std::move(stored));
        wake_.notify_one();
    }

    ~CacheWriter() {
        {
            std::lock_guard g(lock_);
            stop_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    CacheWriter() = default;

    // Drains the queue before it stops.
    void run() {
        std::unique_lock g(lock_);
        for (;;) {
            wake_.wait(g, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            g.unlock();
            if (auto r = selector::store_choice(job.tag, job.actor); !r) {
                logger().warn("persist selector state failed: {}", r.error());
            }
            for (const auto& stored : job.stored) stored();
            g.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

OutboundSelector::OutboundSelector(std::string tag, std::vector<std::string> actors,
                                   std::shared_ptr<proxy::select::SelectedCell> selected)
    : tag_(std::move(tag)), actors_(std::move(actors)), selected_(std::move(selected)) {}

std::size_t OutboundSelector::selected_index() const noexcept {
    return selected_->load(std::memory_order_acquire);
}

std::string OutboundSelector::selected() const {
    const std::size_t i = selected_index();
    return i < actors_.size() ? actors_[i] : std::string();
}

bool OutboundSelector::select(std::string_view name) {
    for (std::size_t i = 0; i < actors_.size(); ++i) {
        if (actors_[i] == name) {
            selected_->store(i, std::memory_order_release);
            return true;
        }
    }
    return false;
}

std::expected<void, std::string> OutboundSelector::set_selected(std::string_view name) {
    auto done = std::make_shared<std::promise<void>>();
    auto r = set_selected(name, [done] { done->set_value(); });
    if (r) done->get_future().wait();
    return r;
}

std::expected<void, std::string> OutboundSelector::set_selected(std::string_view name, std::function<void()> stored) {
    // The index changes and the write is queued under one lock: the writes follow the changes' order.
    std::lock_guard g(change_);
    if (!select(name)) return std::unexpected(std::string("handler not exists"));
    CacheWriter::get().push(tag_, std::string(name), std::move(stored));
    return {};
}

void OutboundSelector::persist() {
    std::lock_guard g(change_);
    const std::string name = selected();
    if (auto r = selector::store_choice(tag_, name); !r) {
        logger().warn("persist selector state failed: {}", r.error());
    }
}

namespace selector {

[[nodiscard]] std::expected<std::filesystem::path, std::string> cache_dir(const CacheDirSources& s) {
    if (!s.cache_location.empty()) return std::filesystem::path(s.cache_location);
    if (s.xdg_cache_home && !s.xdg_cache_home->empty() && s.xdg_cache_home->front() == '/') {
        return std::filesystem::path(*s.xdg_cache_home) / kCacheDirName;
    }
    for (const auto* home : {&s.home, &s.passwd_home}) {
        if (*home && !(*home)->empty()) return std::filesystem::path(**home) / ".cache" / kCacheDirName;
    }
    return std::unexpected(std::string("no home directory"));
}

[[nodiscard]] std::expected<std::filesystem::path, std::string> cache_file_path() {
    CacheDirSources sources{.cache_location = option::CACHE_LOCATION()};
    if (sources.cache_location.empty()) {
        sources.xdg_cache_home = option::env_get("XDG_CACHE_HOME");
        sources.home = option::env_get("HOME");
        if (!sources.home || sources.home->empty()) sources.passwd_home = passwd_home();
    }
    auto dir = cache_dir(sources);
    if (!dir) return dir;
    if (auto made = make_private_dirs(*dir); !made) return std::unexpected(std::move(made.error()));
    return *dir / kCacheFileName;
}

[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> read_cache() {
    auto path = cache_file_path();
    if (!path) return std::unexpected(std::move(path.error()));
    auto msg = load(*path);
    if (!msg) return std::unexpected(std::move(msg.error()));
    return std::map<std::string, std::string>(msg->selected().begin(), msg->selected().end());
}

[[nodiscard]] std::expected<void, std::string> store_choice(const std::string& tag, const std::string& actor) {
    std::lock_guard g(file_lock());
    auto path = cache_file_path();
    if (!path) return std::unexpected(std::move(path.error()));
    auto msg = load(*path);
    if (!msg) return std::unexpected(std::move(msg.error()));
    (*msg->mutable_selected())[tag] = actor;
    return replace_file(*path, config::write_to_bytes(*msg));
}

}  // namespace selector

}  // namespace tarn::app
