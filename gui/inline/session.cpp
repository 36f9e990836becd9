#include "gui/inline/session.h"

#include <algorithm>

namespace tarnwick::gui::inline_rewrite {

void CancelState::cancel() {
    std::vector<std::pair<std::uint64_t, std::stop_source>> linked;
    {
        MutexLock l(mu_);
        flag_.store(true);
        linked = linked_;
    }
    cv_.notify_all();
    for (auto& [id, source] : linked) source.request_stop();
}

void CancelState::supersede() {
    superseded_.store(true);
    cancel();
}

CancelState::Link CancelState::link(const std::shared_ptr<CancelState>& state, std::stop_source source) {
    std::uint64_t id = 0;
    bool now = false;
    {
        MutexLock l(state->mu_);
        id = ++state->next_link_;
        now = state->flag_.load();
        if (!now) state->linked_.emplace_back(id, source);
    }
    if (now) source.request_stop();
    return Link(state, id);
}

CancelState::Link::~Link() {
    if (!state_) return;
    MutexLock l(state_->mu_);
    std::erase_if(state_->linked_, [this](const auto& e) { return e.first == id_; });
}

bool CancelState::wait_for(std::chrono::milliseconds d) {
    MutexLock l(mu_);
    return cv_.wait_for(mu_, d, [this] { return flag_.load(); });
}

SessionSlot::SessionSlot(std::shared_ptr<SessionRegistry> registry, std::uint64_t number,
                         std::shared_ptr<CancelState> cancel)
    : registry_(std::move(registry)), number_(number), cancel_(std::move(cancel)) {}

SessionSlot::SessionSlot(SessionSlot&& o) noexcept
    : registry_(std::move(o.registry_)), number_(o.number_), cancel_(std::move(o.cancel_)) {
    o.registry_.reset();
}

SessionSlot& SessionSlot::operator=(SessionSlot&& o) noexcept {
    if (this != &o) {
        release();
        registry_ = std::move(o.registry_);
        number_ = o.number_;
        cancel_ = std::move(o.cancel_);
        o.registry_.reset();
    }
    return *this;
}

SessionSlot::~SessionSlot() { release(); }

void SessionSlot::release() {
    if (!registry_) return;
    if (cancel_) cancel_->cancel();
    registry_->release(number_);
    registry_.reset();
}

std::optional<SessionSlot> SessionRegistry::acquire(std::uint32_t pid) {
    MutexLock l(mu_);
    if (entries_.size() >= kMaxEntries) return std::nullopt;
    // One session at a time looks for its field; sessions that have bound
    // theirs (waiting for the model, say) do not hold the next one back.
    for (const auto& e : entries_)
        if (e.pending && !e.cancel->cancelled()) return std::nullopt;
    Entry e;
    e.number = next_++;
    e.cancel = std::make_shared<CancelState>();
    e.pid = pid;
    entries_.push_back(e);
    return SessionSlot(shared_from_this(), e.number, e.cancel);
}

bool SessionRegistry::bind_field(std::uint64_t session, std::string key, std::uint32_t pid) {
    MutexLock l(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.number == session; });
    if (it == entries_.end() || it->cancel->cancelled()) return false;
    for (const auto& e : entries_)
        if (e.number != session && e.field_key && *e.field_key == key) return false;
    it->field_key = std::move(key);
    it->pid = pid;
    it->pending = false;
    return true;
}

bool SessionRegistry::cancel(std::uint64_t session) {
    std::shared_ptr<CancelState> c;
    {
        MutexLock l(mu_);
        for (const auto& e : entries_)
            if (e.number == session) c = e.cancel;
    }
    if (!c) return false;
    c->cancel();
    return true;
}

bool SessionRegistry::supersede(std::uint64_t session) {
    std::shared_ptr<CancelState> c;
    {
        MutexLock l(mu_);
        for (const auto& e : entries_)
            if (e.number == session) c = e.cancel;
    }
    if (!c) return false;
    c->supersede();
    return true;
}

bool SessionRegistry::cancel_by_pid(std::int32_t pid) {
    if (pid <= 0) return false;
    std::vector<std::shared_ptr<CancelState>> hit;
    {
        MutexLock l(mu_);
        for (const auto& e : entries_)
            if (e.pid == static_cast<std::uint32_t>(pid)) hit.push_back(e.cancel);
    }
    for (auto& c : hit) c->cancel();
    return !hit.empty();
}

void SessionRegistry::cancel_all() {
    std::vector<std::shared_ptr<CancelState>> all;
    {
        MutexLock l(mu_);
        for (const auto& e : entries_) all.push_back(e.cancel);
    }
    for (auto& c : all) c->cancel();
}

std::size_t SessionRegistry::size() const {
    MutexLock l(mu_);
    return entries_.size();
}

void SessionRegistry::release(std::uint64_t number) {
    MutexLock l(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.number == number; });
}

bool SupersedeToken::register_session(std::uint64_t number) {
    MutexLock l(mu_);
    if (superseded_) return false;
    session_ = number;
    return true;
}

std::optional<std::uint64_t> SupersedeToken::supersede() {
    MutexLock l(mu_);
    superseded_ = true;
    return session_;
}

bool SupersedeToken::superseded() const {
    MutexLock l(mu_);
    return superseded_;
}

std::optional<std::chrono::steady_clock::time_point> SupersedeToken::instant() const {
    MutexLock l(mu_);
    return instant_;
}

void SupersedeToken::set_instant(std::chrono::steady_clock::time_point t) {
    MutexLock l(mu_);
    instant_ = t;
}

void CaretOverlaySlot::put(OverlayShown v) {
    MutexLock l(mu_);
    value_ = v;
}

std::optional<OverlayShown> CaretOverlaySlot::take() {
    MutexLock l(mu_);
    auto v = value_;
    value_.reset();
    return v;
}

}  // namespace tarnwick::gui::inline_rewrite
