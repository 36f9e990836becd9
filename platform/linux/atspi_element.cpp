// The element the automation interface hands out, and its value and action
// interfaces.
#include <atspi/atspi.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/linux/atspi_automation.h"
#include "platform/linux/atspi_context.h"
#include "platform/linux/atspi_element.h"

namespace tarnwick::platform::linux_backend {

namespace {

class AtspiValueInterface final : public ValueInterface {
public:
    explicit AtspiValueInterface(std::shared_ptr<AtspiElement> e) : e_(std::move(e)) {}
    Result<std::string> value() override {
        Guard g(e_->ctx()->mu);
        auto i = e_->info();
        if (!i) return std::unexpected(i.error());
        return read_value(e_->acc(), *i, e_->ctx().get());
    }
    Result<bool> is_read_only() override {
        Guard g(e_->ctx()->mu);
        auto i = e_->info();
        if (!i) return std::unexpected(i.error());
        if (i->ifaces & if_editable) return !i->has(ATSPI_STATE_EDITABLE);
        return !(i->ifaces & if_value) || i->has(ATSPI_STATE_READ_ONLY);
    }
    Result<void> set_value(const std::string& t) override {
        Guard g(e_->ctx()->mu);
        auto i = e_->info();
        if (!i) return std::unexpected(i.error());
        GError* e = nullptr;
        if (i->ifaces & if_editable) {
            if (!i->has(ATSPI_STATE_EDITABLE)) return fail("the field is read-only", std::string(errc::access_denied));
            AtspiEditableText* et = atspi_accessible_get_editable_text_iface(e_->acc());
            // An editable field whose program did not answer for its
            // interfaces has not refused anything.
            if (!et) return fail("the program did not answer for the field's editing", std::string(errc::timeout));
            gboolean ok = atspi_editable_text_set_text_contents(et, t.c_str(), &e);
            g_object_unref(et);
            e_->ctx()->forget_written(e_->acc());
            if (e) return fail(error_of(e, "writing the text"));
            if (!ok) return fail("the field refused the text", std::string(errc::access_denied));
            return {};
        }
        if (i->ifaces & if_value) {
            char* end = nullptr;
            double d = std::strtod(t.c_str(), &end);
            if (t.empty() || (end && *end)) return fail("not a number: " + t, std::string(errc::invalid_argument));
            AtspiValue* v = atspi_accessible_get_value_iface(e_->acc());
            gboolean ok = v ? atspi_value_set_current_value(v, d, &e) : FALSE;
            if (v) g_object_unref(v);
            e_->ctx()->forget_written(e_->acc());
            if (e) return fail(error_of(e, "writing the value"));
            if (!ok) return fail("the control refused the value", std::string(errc::access_denied));
            return {};
        }
        return fail("the element's value cannot be written", std::string(errc::not_supported));
    }

private:
    std::shared_ptr<AtspiElement> e_;
};

// AT-SPI's first action is the element's default one.
Result<void> do_first_action(AtspiContext& ctx, AtspiAccessible* acc) {
    Guard g(ctx.mu);
    AtspiAction* a = atspi_accessible_get_action_iface(acc);
    if (!a) return fail("the element has no action", std::string(errc::not_supported));
    GError* e = nullptr;
    gboolean ok = atspi_action_do_action(a, 0, &e);
    g_object_unref(a);
    if (e) return fail(error_of(e, "invoking the element"));
    if (!ok) return fail("the element refused the action", std::string(errc::access_denied));
    return {};
}

class AtspiActionInterface final : public ActionInterface {
public:
    explicit AtspiActionInterface(std::shared_ptr<AtspiElement> e) : e_(std::move(e)) {}
    Result<std::string> default_action() override { return as_string(e_->current(ElementProperty::default_action)); }
    Result<void> do_default_action() override { return do_first_action(*e_->ctx(), e_->acc()); }

private:
    std::shared_ptr<AtspiElement> e_;
};
}  // namespace

ElementPtr make_element(const std::shared_ptr<AtspiContext>& ctx, Acc a) {
    if (!a) return nullptr;
    return std::make_shared<AtspiElement>(ctx, std::move(a));
}

AtspiElement* as_atspi(Element& e) { return dynamic_cast<AtspiElement*>(&e); }


Result<std::shared_ptr<ValueInterface>> AtspiElement::value_interface() {
    Guard g(ctx_->mu);
    auto i = info();
    if (!i) return std::unexpected(i.error());
    if (!has_value_interface(*i)) return fail("the element has no value", std::string(errc::not_supported));
    return std::make_shared<AtspiValueInterface>(shared_from_this());
}

Result<std::shared_ptr<TextInterface>> AtspiElement::text_interface() {
    Guard g(ctx_->mu);
    auto i = info();
    if (!i) return std::unexpected(i.error());
    if (!(i->ifaces & if_text)) return fail("the element has no text", std::string(errc::not_supported));
    if (is_password(*i)) return fail("a password field's text is not readable", std::string(errc::password));
    return make_text_interface(ctx_, acc_);
}

Result<std::shared_ptr<ActionInterface>> AtspiElement::action_interface() {
    Guard g(ctx_->mu);
    auto i = info();
    if (!i) return std::unexpected(i.error());
    if (!(i->ifaces & if_action)) return fail("the element has no action", std::string(errc::not_supported));
    return std::make_shared<AtspiActionInterface>(shared_from_this());
}

}  // namespace tarnwick::platform::linux_backend
