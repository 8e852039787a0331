#pragma once

#include "app/VORNEAppModel.hpp"
#include "ui/VORNEBridge.hpp"

#include <memory>

namespace vorne {

// Connects the bridge to the application model: every announced assignment of a published
// property is copied into the bridge, and the bridge's writes and button actions call the model.
// Lives on the model's main executor, like the model itself.
class VORNEModelLink final : public VORNEBridgeActions {
public:
    explicit VORNEModelLink(std::shared_ptr<VORNEAppModel> model);
    ~VORNEModelLink() override;

    VORNEModelLink(const VORNEModelLink&) = delete;
    VORNEModelLink& operator=(const VORNEModelLink&) = delete;

    VORNEBridge& bridge() { return *bridge_; }

    void setUsername(std::string value) override;
    void setPassword(std::string value) override;
    void setSelectedBundleID(std::optional<Uuid> value) override;
    void setSelectedWorkspaceID(std::optional<std::int64_t> value) override;
    void signIn() override;
    void loadWorkspaces() override;
    void useOfflineMode() override;
    void loadShows() override;
    void synchronize(std::size_t cloudShowIndex) override;
    void signOut() override;
    void startLocalAgent() override;
    void stopLocalAgent() override;
    void rotateGignetPairingToken() override;
    void select(std::size_t bundleIndex) override;
    void refreshMixingStation() override;

private:
    void publish(VORNEAppModel::Property property);

    std::shared_ptr<VORNEAppModel> model_;
    std::unique_ptr<VORNEBridge> bridge_;
    VORNEAppModel::ObserverID observer_ = 0;
};

} // namespace vorne
