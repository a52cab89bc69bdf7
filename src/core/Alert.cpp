/*
 * Converts alerts between the record and its three-string dictionary form, ranks them by kind, and
 * picks the most severe of a set. Rank and display name both come from one fixed five-entry table,
 * searched by the kind string. An unknown kind ranks 65535 and displays as "Unknown", so it loses
 * to every kind in the table.
 */
#include "core/Alert.hpp"

#include "core/Localization.hpp"

namespace skelv {
namespace {
struct KindInfo {
    const char* kind;
    std::int32_t priority;
    const char* displayName;
};
// Order matters: it is the comparison order for both rank and display name.
constexpr KindInfo kKinds[] = {
    {kSkelvAlertSMART, 1, "HDD SMART"},
    {kSkelvAlertHardware, 2, "Fan"},
    {kSkelvAlertRouterConnection, 3, "Internet Connection"},
    {kSkelvAlertProcessUsage, 4, "Process"},
    {kSkelvAlertDiskUsage, 5, "Disk usage"},
};

// Linear search comparing the kind string with each table entry; nullptr when none of the five
// matches.
const KindInfo* lookup(const std::string& kind) {
    for (const auto& k : kKinds)
        if (kind == k.kind) return &k;
    return nullptr;
}
}  // namespace

// All three fields are required and each must be a string value; any other value type rejects the
// whole record rather than leaving a field empty.
std::optional<Alert> Alert::initWithDictionnary(const Dictionary& d) {
    const Value* kind = d.find("kind");
    const Value* id = d.find("id");
    const Value* message = d.find("message");
    if (!kind || !id || !message || !kind->isString() || !id->isString() || !message->isString())
        return std::nullopt;
    return Alert(*kind->string(), *id->string(), *message->string());
}

std::int32_t Alert::priority() const {
    const KindInfo* k = lookup(kind_);
    // 65535 puts an unknown kind after all the table ranks, which run from 1 to 5.
    return k ? k->priority : 65535;
}

std::string Alert::localizedKind() const {
    const KindInfo* k = lookup(kind_);
    // The lookup key is the English table name, or "Unknown", passed through SkelvLocalizedString.
    return SkelvLocalizedString(k ? k->displayName : "Unknown");
}

Dictionary Alert::dictionaryRepresentation() const {
    Dictionary d;
    d.reserve(3);
    d.appendUnique("kind", kind_);
    d.appendUnique("id", alertID_);
    d.appendUnique("message", message_);
    return d;
}

const Alert* worstAlert(std::span<const Alert> alerts) {
    const Alert* worst = nullptr;
    for (const Alert& a : alerts)
        if (!worst || a.priority() < worst->priority()) worst = &a;
    return worst;
}

}  // namespace skelv
