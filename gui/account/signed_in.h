// Whether the program shows itself signed in (the tray's menu, the windows a
// link brings forward): the model gate's answer when first asked, then what
// sign-in and sign-out set.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "gui/account/model_gate.h"

namespace tarnwick::gui::account {

class SignedInState {
public:
    explicit SignedInState(std::shared_ptr<const ModelGate> gate);

    // The first ask takes the gate's answer; later asks what sign-in and
    // sign-out set since, except that an endpoint of the user's own written
    // while the program runs stands in from then on (there is no sign-in to
    // announce it).
    bool get();
    // The flag the session keeper and the sign-in commands write.
    const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }
    // Signed in from now; true when it was not before.
    bool set_signed_in() { return !flag_->exchange(true); }
    void set_signed_out() { flag_->store(false); }

private:
    std::shared_ptr<const ModelGate> gate_;
    std::once_flag first_ask_;
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarnwick::gui::account
