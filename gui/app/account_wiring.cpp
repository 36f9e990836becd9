// The account: the session keeper, sign-in and sign-out, the sign-in and
// referral links, the referral programme and the credential store.
#include <cstdlib>
#include <stop_token>
#include "gui/app/context.h"
#include "core/account/auth.h"
#include "core/account/auth_session_write.h"
#include "core/account/auth_sign_in.h"
#include "core/settings/config.h"
#include "gui/account/auth_link.h"
#include "gui/account/auth_local.h"
#include "gui/account/auth_password.h"
#include "gui/account/model_gate.h"
#include "gui/account/referral_claim.h"
#include "gui/account/referral_invites.h"
#include "gui/account/referral_progress.h"
#include "gui/account/registration_nudge.h"
#include "gui/account/session_keeper.h"
#include "gui/account/signed_in.h"
#include "gui/aquarium/aquarium.h"
#include "gui/companion/panel.h"
#include "gui/edit_mode/edit_mode.h"
#include "gui/onboarding/flow.h"
#include "gui/client/factory.h"
#include "gui/handlers/flag_commands.h"
#include "gui/handlers/messages.h"
#include "gui/host/webview_host.h"
#include "gui/onboarding/state.h"
#include "gui/settings/source.h"
#include "gui/shell/account_commands.h"
#include "gui/shell/deep_link.h"
#include "gui/shell/referrals.h"
#include "platform/credentials.h"
#include "platform/linux/backend.h"

namespace tarnwick::gui {

namespace {

// The account service's application address (the test endpoint in test
// mode), without a trailing slash.
std::string account_app_base(const settings::SettingsSource& settings) {
    std::string base = config::service_base_url(settings.or_defaults());
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

void wire_session_keeper(AppContext& cx, SharedServices& sv, const AccountState& acct, After<Part::host>) {
    account::KeeperDeps d;
    d.entries = std::make_shared<account::SessionEntries>([&cx] { return cx.credential_store(); });
    d.load_session = [] { return auth::load_session(); };
    d.current_access_token = [] { return auth::current_access_token(auth::AuthSettings::current()); };
    d.mint_session = [](const std::string& token) { return auth::refresh_session(auth::AuthSettings::current(), token); };
    d.write_session = [](const auth::Session& s) { return auth::write_session_locked(s, auth::AuthSettings::current()); };
    d.session_file = [] { return auth::session_path(); };
    d.needs_sign_in = [gate = sv.gate] { return gate->needs_sign_in(); };
    d.onboarding_complete = cx.onboarding_complete();
    d.signed_in = acct.sign_in_state->flag();
    d.announce_signed_in = [&cx, &sv] { account::emit_auth_changed(cx.sign_in_deps().auth, sv.host.get(), true); };
    d.show_signed_in_ui = [&cx] { cx.sign_in_deps().show_signed_in_ui(); };
    d.nudge_registration = [&cx, &sv] {
        sv.workers.spawn("registration nudge", [&cx] { cx.sign_in_deps().nudge_registration(); });
    };
    d.apply_signed_out_state = [&cx] { run_on_main([&cx] { cx.apply_signed_out_state(); }); };
    d.wipe_local_auth = [&cx, &sv] { account::wipe_local_auth(cx.sign_in_deps().auth, sv.host.get(), true); };
    d.account_service_configured = [gate = sv.gate] { return gate->check().account_service; };
    d.sleep = [](std::stop_token st, std::chrono::milliseconds ms) { return sleep_unless_stopped(st, ms); };
    // An end-to-end test may shorten the period to see a refresh happen.
    if (config::is_e2e_mode())
        if (const char* v = std::getenv("TARNWICK_E2E_SESSION_CHECK_S"); v != nullptr && std::atoi(v) > 0)
            d.period = std::chrono::seconds(std::atoi(v));
    sv.workers.spawn("session keeper", [d = std::move(d)](std::stop_token st) { account::run_session_keeper(d, st); });
}

void start_referral_progress(AppContext& cx, SharedServices& sv, After<Part::host>) {
    account::referrals::start_progress_loop(sv.workers, cx.referral_progress_deps());
}

// The sign-in window's commands: the pending browser sign-in, its window.
void register_account_window_commands(SharedServices& sv, const AccountState& acct) {
    AccountCommandDeps ad;
    ad.pending = acct.pending_sign_in;
    ad.window_exists = [&sv](const std::string& label) {
        // The window table belongs to the main thread.
        return on_main_and_wait([&sv, label] { return sv.host->has_window(label); });
    };
    ad.present_window = [&sv](const std::string& label) -> Result<void> {
        run_on_main([&sv, label] { sv.host->show_window(label); });
        return {};
    };
    ad.open_url = [](const std::string& url) { return WebviewHost::open_external(url); };
    register_account_commands(sv.commands, std::move(ad));
}

// The referral programme's links and the claim of a held invite.
void register_referral_page_commands(AppContext& cx, SharedServices& sv) {
    referrals::register_referral_commands(sv.commands, [folder = sv.app_data] { return folder; });
    account::referrals::register_referral_claim_command(
        sv.commands, {cx.referral_progress_deps().service, [folder = sv.app_data] { return folder; }, cx.capture()});
}

// Invites, the referral status, sign-in by browser, e-mail and password, and
// the model gate's answer.
void register_sign_in_page_commands(AppContext& cx, SharedServices& sv, const AccountState& acct) {
    account::referrals::register_invite_commands(sv.commands, cx.invite_deps());
    account::referrals::register_referral_status_command(sv.commands, cx.referral_progress_deps().service,
                                                         [folder = sv.app_data] { return folder; });
    account::register_auth_commands(sv.commands, cx.sign_in_deps().auth);
    // The sign-in window and onboarding's sign-in step learn from it what the
    // user must set up; an answer that finds the features open (an endpoint
    // written meanwhile) leaves the signed-out state.
    account::register_model_gate_command(sv.commands, sv.gate, [&cx, &acct](const account::ModelAccess&) {
        if (acct.sign_in_state->set_signed_in()) cx.refresh_menu();
    });
    account::register_password_commands(sv.commands, cx.sign_in_deps());
}

bool AppContext::signed_in() { return s.account.sign_in_state->get(); }

// Without a readable session the windows go back to the signed-out state,
// which leads the user to sign in.
void AppContext::apply_signed_out_state() {
    s.account.sign_in_state->set_signed_out();
    // The chat surface closes, whichever this launch runs; the drop stays
    // off screen until the next sign-in.
    if (s.shared.generation->load() == 2) {
        s.companion.aquarium->signed_out();
    } else if (s.companion.panel) {
        (void)s.companion.panel->apply_state("hidden");
    }
    if (s.companion.panel) s.companion.panel->stop_proximity_poll();
    if (s.onboarding.flow) s.onboarding.flow->reset_guide();
    if (s.edit.pad && s.edit.pad->is_open()) s.edit.pad->close("signed_out");
    s.shared.host->hide_window("settings");
    s.shared.host->emit("tarnwick:dashboard-hidden", nullptr, std::string("settings"));
    refresh_menu();
    for (const char* w : {"companion", "onboarding"})
        if (s.shared.host->has_window(w)) s.shared.host->hide_window(w);
    if (s.shared.host->has_window("login")) s.shared.host->show_window("login");
}

// After a sign-in link: the window the user needs next, on the main thread.
void AppContext::surface_app() {
    run_on_main([this] {
        if (s.onboarding.store && !s.onboarding.store->is_complete() && s.shared.host->has_window("onboarding")) {
            s.shared.host->show_window("onboarding");
        } else if (s.shared.gate->needs_sign_in() && s.shared.host->has_window("login")) {
            s.shared.host->show_window("login");
        } else {
            show_companion();
        }
    });
}

account::referrals::HeldInviteClaimer& AppContext::claimer() {
    return *s.account.invite_claimer;
}

// The referral progress loop's view of this run.
account::referrals::ProgressDeps AppContext::referral_progress_deps() {
    if (!s.account.invite_claimer) {
        account::referrals::ClaimDeps d;
        d.service.auth_settings = [] { return auth::AuthSettings::current(); };
        d.service.app_base = [settings = s.shared.settings_source] { return account_app_base(*settings); };
        d.app_data = [folder = s.shared.app_data] { return folder; };
        d.capture = capture();
        s.account.invite_claimer = std::make_shared<account::referrals::HeldInviteClaimer>(std::move(d));
    }
    account::referrals::ProgressDeps d;
    d.service.auth_settings = [] { return auth::AuthSettings::current(); };
    d.service.app_base = [settings = s.shared.settings_source] { return account_app_base(*settings); };
    d.app_data = [folder = s.shared.app_data] { return folder; };
    d.claim_held_invite = [c = s.account.invite_claimer] { c->claim(); };
    d.onboarding_finished = onboarding_complete();
    d.nudges_enabled = [daemons = s.shared.daemons] {
        return account::referrals::nudges_enabled(daemons->settings_reader(),
                                                  [daemons](std::uint16_t p) { return daemons->for_port(p); });
    };
    d.show_message = [hub = s.shared.messages](const std::string& text) { hub->post(text, std::string("referral_progress")); };
    d.capture = capture();
    return d;
}

// Inviting friends from the dashboard.
account::referrals::InviteDeps AppContext::invite_deps() {
    account::referrals::InviteDeps d;
    d.service = referral_progress_deps().service;
    d.app_data = [folder = s.shared.app_data] { return folder; };
    d.capture = capture();
    d.now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    return d;
}

// Holds a friend's invite code; true when it was a valid code.
bool AppContext::hold_invite(const std::string& raw, referrals::Via via) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return referrals::accept_invite_code(
        s.shared.app_data, raw, via, now, capture());
}

std::shared_ptr<platform::CredentialStore> AppContext::credential_store() {
    MutexLock l(s.account.credentials_mu);
    if (!s.account.credentials) s.account.credentials = platform::linux_backend::open_credentials();
    return *s.account.credentials;
}

// What the account commands and the sign-in links reach of this run.
account::SignInDeps AppContext::sign_in_deps() {
    account::AuthDeps ad;
    ad.app_base = [settings = s.shared.settings_source] { return account_app_base(*settings); };
    ad.credentials = [this] { return credential_store(); };
    ad.signed_in = s.account.sign_in_state->flag();
    ad.onboarding_complete = onboarding_complete();
    ad.apply_signed_out_state = [this] { run_on_main([this] { apply_signed_out_state(); }); };
    // A change of sign-in state may change the remote flags: fetch them at once.
    ad.auth_changed = [this](bool signed_in_now) {
        if (!s.daemon.services.flags) return;
        handlers::refresh_on_auth_change(s.daemon.services.flag_deps(), s.shared.host.get(), [this](std::function<void()> f) {
            s.shared.workers.spawn("flags after sign-in change", std::move(f));
        })(signed_in_now);
    };
    ad.spawn = [this](std::function<void()> f) { s.shared.workers.spawn("sign-in", std::move(f)); };
    account::SignInDeps sid;
    sid.auth = std::move(ad);
    sid.app_data = [folder = s.shared.app_data] { return folder; };
    sid.email_flow = s.account.email_flow;
    // With an account, the daemon registers the bridge with the assistants.
    sid.nudge_registration = [this] {
        account::nudge_registration([d = s.shared.daemons] { return d->get(); }, s.shared.workers.token());
    };
    sid.claim_held_invite = [this] {
        if (s.account.invite_claimer) s.account.invite_claimer->claim();
    };
    // The windows in their signed-in form: the sign-in window goes, the
    // companion's signed-out hold is lifted and it comes forward.
    sid.show_signed_in_ui = [this] {
        run_on_main([this] {
            s.shared.host->close_window("login");
            if (s.shared.generation->load() == 2 && s.companion.aquarium) s.companion.aquarium->signed_in();
            show_companion();
            refresh_menu();
        });
    };
    return sid;
}

// A link of the program's scheme, from the start arguments or a second start.
void AppContext::handle_deep_link(const std::string& url) {
    // Sign-in and referral links carry one-time codes: never logged whole.
    app_log().info("deep link: received {}", deep_link_for_log(url));
    if (account::is_auth_link(url)) {
        auto hold = [this](const std::string& code) { (void)hold_invite(code, referrals::Via::SignIn); };
        account::handle_auth_link({sign_in_deps(), s.account.pending_sign_in, [this] { surface_app(); }, hold},
                                  s.shared.host.get(), url);
        return;
    }
    if (auto code = account::referrals::referral_link_code(url)) {
        if (!hold_invite(*code, referrals::Via::Link)) return;
        if (s.account.invite_claimer)
            s.shared.workers.spawn("invite claim", [c = s.account.invite_claimer] { c->claim(); });
        surface_app();
        return;
    }
    if (auto page = dashboard_link_page(url)) {
        request_open_settings(page->empty() ? std::nullopt : std::optional<std::string>(*page));
        return;
    }
    app_log().warn("unhandled deep link path: {}", deep_link_for_log(url));
}

}  // namespace tarnwick::gui
