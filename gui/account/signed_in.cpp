#include "gui/account/signed_in.h"

namespace tarnwick::gui::account {

SignedInState::SignedInState(std::shared_ptr<const ModelGate> gate) : gate_(std::move(gate)) {}

bool SignedInState::get() {
    std::call_once(first_ask_, [this] { flag_->store(!gate_->needs_sign_in()); });
    if (!flag_->load() && gate_->check().route == ModelRoute::OwnEndpoint) flag_->store(true);
    return flag_->load();
}

}  // namespace tarnwick::gui::account
