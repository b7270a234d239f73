// The policy objects a session driver consults before it puts an approval before the user: whether
// the session's permission mode lets a call pass without asking, and whether the session is in
// manual mode (which switches off a goal's automatic approvals). On the desktop both read the
// session's permission mode ("plan", "manual", "accept_edits", "auto"), which the agent runtime
// changes while the driver runs.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace korvane::driver {

// One query: may this call pass without asking the user?
class AutoApprovePolicy {
public:
    virtual ~AutoApprovePolicy() = default;
    [[nodiscard]] virtual bool allows_without_prompt(std::string_view tool, std::string_view arguments) const = 0;
};

// One query: is the session in manual mode?
class ManualModeQuery {
public:
    virtual ~ManualModeQuery() = default;
    [[nodiscard]] virtual bool is_manual() const = 0;
};

// The session's permission mode, shared between the runtime (which sets it) and the policies.
class PermissionMode {
public:
    explicit PermissionMode(std::string mode) : mode_(std::move(mode)) {}
    [[nodiscard]] std::string get() const {
        std::shared_lock lock(lock_);
        return mode_;
    }
    void set(std::string mode) {
        std::unique_lock lock(lock_);
        mode_ = std::move(mode);
    }

private:
    mutable std::shared_mutex lock_;
    std::string mode_;
};

// "auto" lets every call pass except a shell call that deletes a root-like target.
class PermissionModeAutoApprove final : public AutoApprovePolicy {
public:
    explicit PermissionModeAutoApprove(std::shared_ptr<PermissionMode const> mode) : mode_(std::move(mode)) {}
    [[nodiscard]] bool allows_without_prompt(std::string_view tool, std::string_view arguments) const override;

private:
    std::shared_ptr<PermissionMode const> mode_;
};

// "manual" is manual.
class PermissionModeManual final : public ManualModeQuery {
public:
    explicit PermissionModeManual(std::shared_ptr<PermissionMode const> mode) : mode_(std::move(mode)) {}
    [[nodiscard]] bool is_manual() const override { return mode_->get() == "manual"; }

private:
    std::shared_ptr<PermissionMode const> mode_;
};

} // namespace korvane::driver
