#pragma once
// The login step the add-backend dialog is driving, if any. The main thread changes it;
// the backend start-up thread asks whether one is present, so it is kept under a mutex.

#include <memory>
#include <mutex>

#include "common/login.h"

namespace telmora {

class LoginSlot {
public:
    std::shared_ptr<BaseLogin> get() const {
        std::lock_guard lock(mutex_);
        return login_;
    }
    void set(std::shared_ptr<BaseLogin> login) {
        std::lock_guard lock(mutex_);
        login_ = std::move(login);
    }
    void reset() { set(nullptr); }
    bool present() const { return get() != nullptr; }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<BaseLogin> login_;
};

}  // namespace telmora
