/*
 * Closes the held descriptor when it is replaced or its owner is destroyed; -1 means none is held.
 */
#include "common/owned_fd.hpp"

#include <unistd.h>

namespace tarn {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

OwnedFd::~OwnedFd() {
    reset();
}

void OwnedFd::reset(int fd) noexcept {
    // Resetting to the held descriptor keeps it open.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace tarn
