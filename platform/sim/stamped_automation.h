// An automation service whose windows report a change stamp that the driver
// (a test or benchmark) moves by hand, standing for a backend whose programs
// report their changes. Every other call goes to the wrapped service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/automation.h"

namespace tarnwick::platform::sim {

class StampedAutomation final : public Automation {
public:
    // `beyond_typing`, when given, stands for the stamp of the changes other
    // than the user's typing into the focused field.
    StampedAutomation(std::shared_ptr<Automation> inner, std::shared_ptr<std::atomic<std::uint64_t>> stamp,
                      std::shared_ptr<std::atomic<std::uint64_t>> beyond_typing = nullptr)
        : in_(std::move(inner)), stamp_(std::move(stamp)), beyond_(std::move(beyond_typing)) {}
    Result<ElementPtr> focused_element() override { return in_->focused_element(); }
    Result<ElementPtr> element_from_window(WindowHandle w) override { return in_->element_from_window(w); }
    Result<ElementPtr> element_from_point(std::int32_t x, std::int32_t y) override {
        return in_->element_from_point(x, y);
    }
    Result<std::vector<ElementPtr>> find_all(Element& root, TreeScope scope, const Condition& c) override {
        return in_->find_all(root, scope, c);
    }
    Result<std::vector<ElementPtr>> find_all_build_cache(Element& root, TreeScope scope, const Condition& c,
                                                         const CacheRequest& r) override {
        return in_->find_all_build_cache(root, scope, c, r);
    }
    Result<ElementPtr> find_first(Element& root, TreeScope scope, const Condition& c) override {
        return in_->find_first(root, scope, c);
    }
    Result<ElementPtr> find_first_build_cache(Element& root, TreeScope scope, const Condition& c,
                                              const CacheRequest& r) override {
        return in_->find_first_build_cache(root, scope, c, r);
    }
    Result<ElementPtr> build_updated_cache(Element& e, const CacheRequest& r) override {
        return in_->build_updated_cache(e, r);
    }
    Result<bool> compare_elements(Element& a, Element& b) override { return in_->compare_elements(a, b); }
    Result<std::unique_ptr<TreeWalker>> tree_walker(TreeView v) override { return in_->tree_walker(v); }
    Result<SubtreeNames> subtree_names(Element& root, std::size_t limit) override {
        return in_->subtree_names(root, limit);
    }
    bool above_windows(Element& e) override { return in_->above_windows(e); }
    std::optional<std::uint64_t> change_stamp(WindowHandle) override { return stamp_->load(); }
    std::optional<std::uint64_t> change_stamp_beyond_typing(WindowHandle) override {
        if (!beyond_) return std::nullopt;
        return beyond_->load();
    }

private:
    std::shared_ptr<Automation> in_;
    std::shared_ptr<std::atomic<std::uint64_t>> stamp_;
    std::shared_ptr<std::atomic<std::uint64_t>> beyond_;
};

class StampedAutomationFactory final : public AutomationFactory {
public:
    StampedAutomationFactory(std::shared_ptr<AutomationFactory> inner,
                             std::shared_ptr<std::atomic<std::uint64_t>> stamp,
                             std::shared_ptr<std::atomic<std::uint64_t>> beyond_typing = nullptr)
        : in_(std::move(inner)), stamp_(std::move(stamp)), beyond_(std::move(beyond_typing)) {}
    Result<std::shared_ptr<Automation>> create_automation(const AutomationOptions& o) override {
        auto a = in_->create_automation(o);
        if (!a) return a;
        return std::shared_ptr<Automation>(std::make_shared<StampedAutomation>(*a, stamp_, beyond_));
    }

private:
    std::shared_ptr<AutomationFactory> in_;
    std::shared_ptr<std::atomic<std::uint64_t>> stamp_;
    std::shared_ptr<std::atomic<std::uint64_t>> beyond_;
};

}  // namespace tarnwick::platform::sim
