#pragma once
// A remote monitor as a viewer connection sees it: identity, presence and the
// alerts of its last push. Observers hear about each change before and after it
// is made, so a user interface bound to a client can follow it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Alert.hpp"
#include "core/Value.hpp"

namespace skelv {

class SkelvMonitorClient;

/// Receives change announcements of a client. The names are the property names:
/// "serial", "name", "metadata", "worstAlert" (every replacement of the alerts),
/// "isConnected", "isInitialized".
class SkelvMonitorClientObserver {
public:
    virtual ~SkelvMonitorClientObserver() = default;
    virtual void willChangeValueForKey(SkelvMonitorClient& /*client*/, std::string_view /*key*/) {}
    virtual void didChangeValueForKey(SkelvMonitorClient& /*client*/, std::string_view /*key*/) {}
};

class SkelvMonitorClient {
public:
    /// Alerts keyed by their identifier: identifiers are unique, kept in the order
    /// they were first met (the enumeration order for the worst alert and for new alerts).
    using AlertMap = std::vector<Alert>;

    /// From a monitor entry {"serial", "name", "metadata"}; entries of the wrong type count as empty.
    static SkelvMonitorClient initFromDictionnary(const Dictionary& entry);
    explicit SkelvMonitorClient(std::string serial = {}, std::string name = {}, Dictionary metadata = {});

    // Observers are not owned and must be removed before they go away. Copies of a
    // client start without observers.
    SkelvMonitorClient(const SkelvMonitorClient& other);
    SkelvMonitorClient& operator=(const SkelvMonitorClient& other);
    void addObserver(SkelvMonitorClientObserver* observer);
    void removeObserver(SkelvMonitorClientObserver* observer);

    /// Replaces serial, name and metadata from a monitor entry, announcing each.
    void updateInfoFromDictionnary(const Dictionary& entry);

    bool isConnected() const { return isConnected_; }
    /// False also empties the alerts: a disconnected monitor has no worst alert.
    void setIsConnected(bool connected);
    bool isInitialized() const { return isInitialized_; }
    void setIsInitialized(bool initialized);

    const std::string& serial() const { return serial_; }
    const std::string& name() const { return name_; }
    const Dictionary& metadata() const { return metadata_; }

    const AlertMap& alerts() const { return alerts_; }
    /// Replaces the alert map (announced as a change of "worstAlert").
    void setAlerts(AlertMap alerts);
    /// The alert of the map's identifier, or null.
    const Alert* alertWithID(std::string_view alertID) const;
    /// Most severe alert (smallest priority, first met among equals); null when none.
    const Alert* worstAlert() const;

    /// Clients are the same monitor when their serials are equal.
    bool isEqual(const SkelvMonitorClient& other) const { return serial_ == other.serial_; }
    friend bool operator==(const SkelvMonitorClient& a, const SkelvMonitorClient& b) { return a.isEqual(b); }

    /// Puts alert into map under its identifier: a later alert with the same
    /// identifier replaces the earlier one in place.
    static void insertAlert(AlertMap& map, Alert alert);

private:
    void willChange(std::string_view key);
    void didChange(std::string_view key);

    bool isConnected_ = false;
    bool isInitialized_ = false;
    std::string serial_;
    std::string name_;
    Dictionary metadata_;
    AlertMap alerts_;
    std::vector<SkelvMonitorClientObserver*> observers_;
};

}  // namespace skelv
