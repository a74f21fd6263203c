#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tarn {

// A shared, immutable value that a reload replaces whole. Readers take the current snapshot and keep
// it for as long as they need (no lock is held while they use it, also across network waits); a reload
// builds the new value first and then swaps it in, so readers see the old or the new value, never a mix.
template <typename T>
class Snapshot {
public:
    Snapshot() = default;
    explicit Snapshot(std::shared_ptr<const T> v) : value_(std::move(v)) {}

    std::shared_ptr<const T> load() const {
        std::lock_guard g(lock_);
        return value_;
    }
    void store(std::shared_ptr<const T> v) {
        {
            std::lock_guard g(lock_);
            value_.swap(v);
        }
        // the old value (now in v) is released here, after the lock
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const T> value_;
};

}  // namespace tarn
