#pragma once
// A short, self-identifying statement that something on the computer needs
// attention. On the wire it is the dictionary {"kind", "id", "message"}.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/Value.hpp"

namespace skelv {

inline constexpr const char* kSkelvAlertSMART = "kSkelvAlertSMART";
inline constexpr const char* kSkelvAlertHardware = "kSkelvAlertHardware";
inline constexpr const char* kSkelvAlertRouterConnection = "kSkelvAlertRouterConnection";
inline constexpr const char* kSkelvAlertProcessUsage = "kSkelvAlertProcessUsage";
inline constexpr const char* kSkelvAlertDiskUsage = "kSkelvAlertDiskUsage";

class Alert {
public:
    Alert() = default;
    Alert(std::string kind, std::string alertID, std::string message)
        : kind_(std::move(kind)), alertID_(std::move(alertID)), message_(std::move(message)) {}

    /// The record from its dictionary form; nothing when "kind", "id" or
    /// "message" is missing or not a string (a record never lacks a field).
    static std::optional<Alert> initWithDictionnary(const Dictionary& dictionary);

    const std::string& kind() const { return kind_; }
    const std::string& alertID() const { return alertID_; }
    const std::string& message() const { return message_; }
    void setKind(std::string kind) { kind_ = std::move(kind); }
    void setAlertID(std::string alertID) { alertID_ = std::move(alertID); }
    void setMessage(std::string message) { message_ = std::move(message); }

    /// Rank; lower is more severe; 65535 for an unknown kind.
    std::int32_t priority() const;
    /// Display name of the kind, localised ("Unknown" for an unknown kind).
    std::string localizedKind() const;

    Dictionary dictionaryRepresentation() const;

    friend bool operator==(const Alert&, const Alert&) = default;

private:
    std::string kind_;
    std::string alertID_;
    std::string message_;
};

/// The most severe alert: smallest priority, the first met among equals;
/// nothing for an empty set.
const Alert* worstAlert(std::span<const Alert> alerts);

}  // namespace skelv
