/*
 * Helpers shared by the model tests: they round-trip values through JSON text, list an object's
 * keys in their stored order, build time points from whole seconds and build one filled-in show
 * bundle. The bundle sets its ID, workspace, show, two setlists, two integrations, a plan with one
 * assignment and a sync time, so encoding tests reach nested and empty fields rather than only
 * defaults.
 */
#pragma once

#include "model/CoreModels.hpp"
#include "model/ShowAuthority.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vorne::testing {

// Goes through decodeJson, so bad text fails with that function's error.
template <class T>
T decodeText(const std::string& json) {
    return decodeJson<T>(json);
}

template <class T>
std::string encodeText(const T& value) {
    // Compact text as writeCompact lays it out; the store tests compare against the sorted writers
    // instead.
    return writeCompact(toJson(value));
}

// Keeps the object's iteration order, which lets a test check the order of fields and not only
// that they are present.
inline std::vector<std::string> keysOf(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Counts whole seconds from the Time epoch, so at(1) is one second after it.
inline Time at(long long seconds) { return Time{std::chrono::seconds{seconds}}; }

// Both clocks at `time`, the boot clock counting from the same zero as the wall clock.
inline Moment momentOf(Time time) { return {time, BootTime{time.time_since_epoch()}}; }

// Fixed IDs and values keep encoded text repeatable, and the empty key, date and duration strings
// show how empty text is stored.
inline OfflineShowBundle sampleBundle() {
    OfflineShowBundle bundle;
    bundle.bundleID = *Uuid::parse("6BA7B810-9DAD-41D1-80B4-00C04FD430C8");
    bundle.workspace = {3, "Bändi", "Tampere"};
    bundle.show = {42,      "Kevätkiertue", "2026-05-01", "Oulu",  "confirmed", "14:00",
                   "16:00", "19:00",        "21:00",      "Bändi", "Teatria"};
    bundle.setlists = {
        {"A", "Pääsetti", "2026-04-30", "P1", {{"s1", "Ensimmäinen", "D-duuri", "3:45"}, {"s2", "Toinen", "", "4:10"}}},
        {"B", "Encore", "", "", {{"s3", "Kolmas", "", ""}}}};
    bundle.integrations = {{IntegrationKey::tolv, {IntegrationConnectionState::connected, "ok"}},
                           {IntegrationKey::mixingStation, {IntegrationConnectionState::notConfigured, ""}}};
    VaskPlan plan;
    plan.version = 2;
    plan.updatedAt = "2026-04-29";
    plan.assignments["A"]["s1"] = {"Ensimmäinen", "v1", "Intro", {{"c1", 1500, "q1", "Blue", "src1", "Alku"}}, "x"};
    bundle.vaskPlan = plan;
    bundle.synchronizedAt = at(1777777777);
    return bundle;
}

} // namespace vorne::testing
