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

void wire_session_keeper(const AccountActions& a, After<Part::host>) {
    const AccountPeers& p = a.peers;
    SharedServices& sv = p.shared;
    const AccountState& acct = p.account;
    account::KeeperDeps d;
    d.entries = std::make_shared<account::SessionEntries>([&account = p.account] { return credential_store(account); });
    d.load_session = [] { return auth::load_session(); };
    d.current_access_token = [] { return auth::current_access_token(auth::AuthSettings::current()); };
    d.mint_session = [](const std::string& token) { return auth::refresh_session(auth::AuthSettings::current(), token); };
    d.write_session = [](const auth::Session& s) { return auth::write_session_locked(s, auth::AuthSettings::current()); };
    d.session_file = [] { return auth::session_path(); };
    d.needs_sign_in = [gate = sv.gate] { return gate->needs_sign_in(); };
    d.onboarding_complete = onboarding_complete(p.onboarding);
    d.signed_in = acct.sign_in_state->flag();
    d.announce_signed_in = [a] { account::emit_auth_changed(sign_in_deps(a).auth, a.peers.shared.host.get(), true); };
    d.show_signed_in_ui = [a] { sign_in_deps(a).show_signed_in_ui(); };
    d.nudge_registration = [a] {
        a.peers.shared.workers.spawn("registration nudge", [a] { sign_in_deps(a).nudge_registration(); });
    };
    d.apply_signed_out_state = [a] { run_on_main([a] { a.apply_signed_out_state(); }); };
    d.wipe_local_auth = [a] { account::wipe_local_auth(sign_in_deps(a).auth, a.peers.shared.host.get(), true); };
    d.account_service_configured = [gate = sv.gate] { return gate->check().account_service; };
    d.sleep = [](std::stop_token st, std::chrono::milliseconds ms) { return sleep_unless_stopped(st, ms); };
    // An end-to-end test may shorten the period to see a refresh happen.
    if (config::is_e2e_mode())
        if (const char* v = std::getenv("TARNWICK_E2E_SESSION_CHECK_S"); v != nullptr && std::atoi(v) > 0)
            d.period = std::chrono::seconds(std::atoi(v));
    sv.workers.spawn("session keeper", [d = std::move(d)](std::stop_token st) { account::run_session_keeper(d, st); });
}

void start_referral_progress(const AccountPeers& p, After<Part::host>) {
    account::referrals::start_progress_loop(p.shared.workers, referral_progress_deps(p));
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
void register_referral_page_commands(const AccountPeers& p) {
    SharedServices& sv = p.shared;
    referrals::register_referral_commands(sv.commands, [folder = sv.app_data] { return folder; });
    account::referrals::register_referral_claim_command(
        sv.commands, {referral_progress_deps(p).service, [folder = sv.app_data] { return folder; }, analytics_capture(sv)});
}

// Invites, the referral status, sign-in by browser, e-mail and password, and
// the model gate's answer.
void register_sign_in_page_commands(const AccountActions& a) {
    const AccountPeers& p = a.peers;
    SharedServices& sv = p.shared;
    const AccountState& acct = p.account;
    account::referrals::register_invite_commands(sv.commands, invite_deps(p));
    account::referrals::register_referral_status_command(sv.commands, referral_progress_deps(p).service,
                                                         [folder = sv.app_data] { return folder; });
    account::register_auth_commands(sv.commands, sign_in_deps(a).auth);
    // The sign-in window and onboarding's sign-in step learn from it what the
    // user must set up; an answer that finds the features open (an endpoint
    // written meanwhile) leaves the signed-out state.
    account::register_model_gate_command(sv.commands, sv.gate, [tray = a.tray, &acct](const account::ModelAccess&) {
        if (acct.sign_in_state->set_signed_in()) tray.refresh_menu();
    });
    account::register_password_commands(sv.commands, sign_in_deps(a));
}

namespace {

// Holds a friend's invite code; true when it was a valid code.
bool hold_invite(const SharedServices& sv, const std::string& raw, referrals::Via via) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return referrals::accept_invite_code(sv.app_data, raw, via, now, analytics_capture(sv));
}

// After a sign-in link: the window the user needs next, on the main thread.
void surface_app(const AccountPeers& p) {
    run_on_main([p] {
        if (p.onboarding.store && !p.onboarding.store->is_complete() && p.shared.host->has_window("onboarding")) {
            p.shared.host->show_window("onboarding");
        } else if (p.shared.gate->needs_sign_in() && p.shared.host->has_window("login")) {
            p.shared.host->show_window("login");
        } else {
            show_companion(p.shared, p.companion);
        }
    });
}

}  // namespace

// Without a readable session the windows go back to the signed-out state,
// which leads the user to sign in.
void AccountActions::apply_signed_out_state() const {
    const AccountPeers& p = peers;
    p.account.sign_in_state->set_signed_out();
    // The chat surface closes, whichever this launch runs; the drop stays
    // off screen until the next sign-in.
    if (p.shared.generation->load() == 2) {
        p.companion.aquarium->signed_out();
    } else if (p.companion.panel) {
        (void)p.companion.panel->apply_state("hidden");
    }
    if (p.companion.panel) p.companion.panel->stop_proximity_poll();
    if (p.onboarding.flow) p.onboarding.flow->reset_guide();
    if (p.edit.pad && p.edit.pad->is_open()) p.edit.pad->close("signed_out");
    p.shared.host->hide_window("settings");
    p.shared.host->emit("tarnwick:dashboard-hidden", nullptr, std::string("settings"));
    tray.refresh_menu();
    for (const char* w : {"companion", "onboarding"})
        if (p.shared.host->has_window(w)) p.shared.host->hide_window(w);
    if (p.shared.host->has_window("login")) p.shared.host->show_window("login");
}

account::referrals::ServiceDeps referral_service(const SharedServices& sv) {
    account::referrals::ServiceDeps d;
    d.auth_settings = [] { return auth::AuthSettings::current(); };
    d.app_base = [settings = sv.settings_source] { return account_app_base(*settings); };
    return d;
}

// The referral progress loop's view of this run.
account::referrals::ProgressDeps referral_progress_deps(const AccountPeers& p) {
    if (!p.account.invite_claimer) {
        account::referrals::ClaimDeps d;
        d.service = referral_service(p.shared);
        d.app_data = [folder = p.shared.app_data] { return folder; };
        d.capture = analytics_capture(p.shared);
        p.account.invite_claimer = std::make_shared<account::referrals::HeldInviteClaimer>(std::move(d));
    }
    account::referrals::ProgressDeps d;
    d.service = referral_service(p.shared);
    d.app_data = [folder = p.shared.app_data] { return folder; };
    d.claim_held_invite = [c = p.account.invite_claimer] { c->claim(); };
    d.onboarding_finished = onboarding_complete(p.onboarding);
    d.nudges_enabled = [daemons = p.shared.daemons] {
        return account::referrals::nudges_enabled(daemons->settings_reader(),
                                                  [daemons](std::uint16_t port) { return daemons->for_port(port); });
    };
    d.show_message = [hub = p.shared.messages](const std::string& text) { hub->post(text, std::string("referral_progress")); };
    d.capture = analytics_capture(p.shared);
    return d;
}

// Inviting friends from the dashboard.
account::referrals::InviteDeps invite_deps(const AccountPeers& p) {
    account::referrals::InviteDeps d;
    d.service = referral_progress_deps(p).service;
    d.app_data = [folder = p.shared.app_data] { return folder; };
    d.capture = analytics_capture(p.shared);
    d.now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    return d;
}

std::shared_ptr<platform::CredentialStore> credential_store(AccountState& account) {
    MutexLock l(account.credentials_mu);
    if (!account.credentials) account.credentials = platform::linux_backend::open_credentials();
    return *account.credentials;
}

// What the account commands and the sign-in links reach of this run.
account::SignInDeps sign_in_deps(const AccountActions& a) {
    const AccountPeers& p = a.peers;
    account::AuthDeps ad;
    ad.app_base = [settings = p.shared.settings_source] { return account_app_base(*settings); };
    ad.credentials = [&account = p.account] { return credential_store(account); };
    ad.signed_in = p.account.sign_in_state->flag();
    ad.onboarding_complete = onboarding_complete(p.onboarding);
    ad.apply_signed_out_state = [a] { run_on_main([a] { a.apply_signed_out_state(); }); };
    // A change of sign-in state may change the remote flags: fetch them at once.
    ad.auth_changed = [&sv = p.shared, &daemon = p.daemon](bool signed_in_now) {
        if (!daemon.services.flags) return;
        handlers::refresh_on_auth_change(daemon.services.flag_deps(), sv.host.get(), [&sv](std::function<void()> f) {
            sv.workers.spawn("flags after sign-in change", std::move(f));
        })(signed_in_now);
    };
    ad.spawn = [&sv = p.shared](std::function<void()> f) { sv.workers.spawn("sign-in", std::move(f)); };
    account::SignInDeps sid;
    sid.auth = std::move(ad);
    sid.app_data = [folder = p.shared.app_data] { return folder; };
    sid.email_flow = p.account.email_flow;
    // With an account, the daemon registers the bridge with the assistants.
    sid.nudge_registration = [&sv = p.shared] {
        account::nudge_registration([d = sv.daemons] { return d->get(); }, sv.workers.token());
    };
    sid.claim_held_invite = [&account = p.account] {
        if (account.invite_claimer) account.invite_claimer->claim();
    };
    // The windows in their signed-in form: the sign-in window goes, the
    // companion's signed-out hold is lifted and it comes forward.
    sid.show_signed_in_ui = [p, tray = a.tray] {
        run_on_main([p, tray] {
            p.shared.host->close_window("login");
            if (p.shared.generation->load() == 2 && p.companion.aquarium) p.companion.aquarium->signed_in();
            show_companion(p.shared, p.companion);
            tray.refresh_menu();
        });
    };
    return sid;
}

// A link of the program's scheme, from the start arguments or a second start.
void LinkActions::handle_deep_link(const std::string& url) const {
    const AccountPeers& p = account.peers;
    // Sign-in and referral links carry one-time codes: never logged whole.
    app_log().info("deep link: received {}", deep_link_for_log(url));
    if (account::is_auth_link(url)) {
        auto hold = [&sv = p.shared](const std::string& code) { (void)hold_invite(sv, code, referrals::Via::SignIn); };
        account::handle_auth_link({sign_in_deps(account), p.account.pending_sign_in, [p] { surface_app(p); }, hold},
                                  p.shared.host.get(), url);
        return;
    }
    if (auto code = account::referrals::referral_link_code(url)) {
        if (!hold_invite(p.shared, *code, referrals::Via::Link)) return;
        if (p.account.invite_claimer)
            p.shared.workers.spawn("invite claim", [c = p.account.invite_claimer] { c->claim(); });
        surface_app(p);
        return;
    }
    if (auto page = dashboard_link_page(url)) {
        dashboard.request_open_settings(page->empty() ? std::nullopt : std::optional<std::string>(*page));
        return;
    }
    app_log().warn("unhandled deep link path: {}", deep_link_for_log(url));
}

}  // namespace tarnwick::gui
