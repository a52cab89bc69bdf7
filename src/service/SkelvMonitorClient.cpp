/*
 * Builds monitor clients from dictionary entries and keeps their identity, presence and alerts,
 * announcing each property change to registered observers with a will/did pair around the
 * assignment. Observers are held as raw pointers in a vector that a copy leaves empty, and each
 * announcement iterates a snapshot of that vector. Alerts live in a vector that insertAlert keeps
 * unique by identifier, and worstAlert hands the choice to the free function over the whole span.
 */
#include "service/SkelvMonitorClient.hpp"

#include <algorithm>

namespace skelv {
namespace {
// A missing key and a value that is not a string both yield an empty string, so a malformed entry
// still builds a client.
std::string stringEntry(const Dictionary& d, std::string_view key) {
    const Value* v = d.find(key);
    return v && v->isString() ? *v->string() : std::string();
}

Dictionary dictionaryEntry(const Dictionary& d, std::string_view key) {
    const Value* v = d.find(key);
    return v && v->isDictionary() ? *v->dictionary() : Dictionary();
}
}  // namespace

SkelvMonitorClient SkelvMonitorClient::initFromDictionnary(const Dictionary& entry) {
    return SkelvMonitorClient(stringEntry(entry, "serial"), stringEntry(entry, "name"),
                              dictionaryEntry(entry, "metadata"));
}

SkelvMonitorClient::SkelvMonitorClient(std::string serial, std::string name, Dictionary metadata)
    : serial_(std::move(serial)), name_(std::move(name)), metadata_(std::move(metadata)) {}

// observers_ is not copied, so the copy starts with no observers and announces its changes to
// nobody.
SkelvMonitorClient::SkelvMonitorClient(const SkelvMonitorClient& other)
    : isConnected_(other.isConnected_),
      isInitialized_(other.isInitialized_),
      serial_(other.serial_),
      name_(other.name_),
      metadata_(other.metadata_),
      alerts_(other.alerts_) {}

SkelvMonitorClient& SkelvMonitorClient::operator=(const SkelvMonitorClient& other) {
    if (this != &other) {
        isConnected_ = other.isConnected_;
        isInitialized_ = other.isInitialized_;
        serial_ = other.serial_;
        name_ = other.name_;
        metadata_ = other.metadata_;
        alerts_ = other.alerts_;
    }
    return *this;
}

// Null and duplicate pointers are ignored, so each observer hears each change once.
void SkelvMonitorClient::addObserver(SkelvMonitorClientObserver* observer) {
    if (observer && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
        observers_.push_back(observer);
}

void SkelvMonitorClient::removeObserver(SkelvMonitorClientObserver* observer) {
    std::erase(observers_, observer);
}

void SkelvMonitorClient::willChange(std::string_view key) {
    // A copy, so an observer may remove itself while being told.
    auto observers = observers_;
    for (auto* o : observers) o->willChangeValueForKey(*this, key);
}

void SkelvMonitorClient::didChange(std::string_view key) {
    auto observers = observers_;
    for (auto* o : observers) o->didChangeValueForKey(*this, key);
}

void SkelvMonitorClient::updateInfoFromDictionnary(const Dictionary& entry) {
    willChange("serial");
    serial_ = stringEntry(entry, "serial");
    didChange("serial");
    willChange("name");
    name_ = stringEntry(entry, "name");
    didChange("name");
    willChange("metadata");
    metadata_ = dictionaryEntry(entry, "metadata");
    didChange("metadata");
}

void SkelvMonitorClient::setIsConnected(bool connected) {
    willChange("isConnected");
    isConnected_ = connected;
    didChange("isConnected");
    // Going offline also announces a worstAlert change with an empty map, after the isConnected
    // pair.
    if (!connected) setAlerts({});
}

void SkelvMonitorClient::setIsInitialized(bool initialized) {
    willChange("isInitialized");
    isInitialized_ = initialized;
    didChange("isInitialized");
}

void SkelvMonitorClient::setAlerts(AlertMap alerts) {
    willChange("worstAlert");
    alerts_ = std::move(alerts);
    didChange("worstAlert");
}

const Alert* SkelvMonitorClient::alertWithID(std::string_view alertID) const {
    for (const Alert& a : alerts_)
        if (a.alertID() == alertID) return &a;
    return nullptr;
}

const Alert* SkelvMonitorClient::worstAlert() const {
    return skelv::worstAlert(std::span<const Alert>(alerts_));
}

// A linear search by identifier overwrites an existing alert in its slot and so keeps first-met
// order; e.g. inserting A, B, then a newer A leaves the order A, B with the newer A in the first
// slot.
void SkelvMonitorClient::insertAlert(AlertMap& map, Alert alert) {
    for (Alert& a : map) {
        if (a.alertID() == alert.alertID()) {
            a = std::move(alert);
            return;
        }
    }
    map.push_back(std::move(alert));
}

}  // namespace skelv
