/*
 * Reports the machine's batteries and whether an external adapter is online, from
 * /sys/class/power_supply under a root. refresh keeps one Supply per directory entry, reusing it
 * while the entry's inode is unchanged and dropping entries that vanish, so each Supply's
 * attribute handles outlive single calls. powerSources refreshes first, then walks the map in name
 * order and reads status, level and time estimates through those kept handles.
 * externalPowerAdapterAttached uses the same map but refreshes only when it is empty.
 */
#include "platform/linux/LinuxPowerSources.hpp"

#include <dirent.h>

#include <cmath>
#include <cstdlib>

#include "platform/linux/KeptFile.hpp"

namespace skelv::platform {

// One supply directory, rebuilt only when its entry's inode changes; seen marks it as present in
// the latest listing so refresh can prune it.
struct LinuxPowerSources::Supply {
    unsigned long ino = 0;
    std::string type;
    bool device = false;  // a peripheral's battery (mouse, headset): not the machine's
    KeptFile status, capacity, energyNow, energyFull, powerNow, chargeNow, chargeFull, currentNow,
        timeToEmpty, timeToFull, online;
    bool seen = false;
};

namespace {

bool value(KeptFile& f, long long& v) {
    return f.readInt64(v);
}

// Turns a ratio in hours into whole minutes: zero, negative, NaN and infinite ratios give 0, and
// huge values clamp to the int32 maximum; 1.5 hours gives 90.
std::int32_t minutes(double hours) {
    if (!(hours > 0) || !std::isfinite(hours)) return 0;
    return static_cast<std::int32_t>(std::min(hours * 60.0, 2147483647.0));
}

}  // namespace

LinuxPowerSources::LinuxPowerSources(std::string root)
    : dir_(underRoot(root, "/sys/class/power_supply")), directory_(dir_) {}
LinuxPowerSources::~LinuxPowerSources() = default;

void LinuxPowerSources::refresh() {
    // Clearing every mark first means a failed listing marks nothing, and the erase below then
    // empties the map.
    for (auto& [name, s] : supplies_) s->seen = false;
    std::vector<KeptDirectory::Entry> entries;
    if (directory_.list(entries)) {
        for (const auto& e : entries) {
            const std::string& name = e.name;
            auto& slot = supplies_[name];
            // Same name and inode means the same directory, so its open attribute handles stay in
            // use and type and scope are not re-read.
            if (slot && slot->ino == e.ino) {
                slot->seen = true;
                continue;
            }
            const std::string base = dir_ + "/" + name + "/";
            auto s = std::make_unique<Supply>();
            s->ino = e.ino;
            s->type = readTrimmed(base + "type");
            s->device = readTrimmed(base + "scope") == "Device";
            s->status = KeptFile(base + "status");
            s->capacity = KeptFile(base + "capacity");
            s->energyNow = KeptFile(base + "energy_now");
            s->energyFull = KeptFile(base + "energy_full");
            s->powerNow = KeptFile(base + "power_now");
            s->chargeNow = KeptFile(base + "charge_now");
            s->chargeFull = KeptFile(base + "charge_full");
            s->currentNow = KeptFile(base + "current_now");
            s->timeToEmpty = KeptFile(base + "time_to_empty_now");
            s->timeToFull = KeptFile(base + "time_to_full_now");
            s->online = KeptFile(base + "online");
            s->seen = true;
            slot = std::move(s);
        }
    }
    std::erase_if(supplies_, [](const auto& kv) { return !kv.second || !kv.second->seen; });
}

std::vector<PowerSourceDescription> LinuxPowerSources::powerSources() {
    refresh();
    std::vector<PowerSourceDescription> list;
    for (auto& [name, s] : supplies_) {
        if (s->type != "Battery" || s->device) continue;
        PowerSourceDescription p;
        std::string status;
        if (!s->status.read(status)) status.clear();
        // Prefix matches, so any status text beginning with these words counts.
        const bool discharging = status.rfind("Discharging", 0) == 0;
        const bool charging = status.rfind("Charging", 0) == 0;

        long long now = 0, full = 0, rate = 0;
        // The energy family is tried first; the charge family is used only when energy_now or
        // energy_full cannot be read, and the rate always comes from the same family as now and
        // full.
        bool haveNow = value(s->energyNow, now) && value(s->energyFull, full);
        bool haveRate = haveNow && value(s->powerNow, rate);
        if (!haveNow) {
            haveNow = value(s->chargeNow, now) && value(s->chargeFull, full);
            haveRate = haveNow && value(s->currentNow, rate);
        }
        rate = std::llabs(rate);  // some drivers sign the current by direction

        long long percent = 0;
        // The capacity attribute wins; otherwise now and full, e.g. 30000000 and 60000000, give
        // llround(50.0) = 50.
        if (value(s->capacity, percent))
            p.currentCapacity = static_cast<std::int32_t>(percent);
        else if (haveNow && full > 0)
            p.currentCapacity = static_cast<std::int32_t>(
                std::llround(100.0 * static_cast<double>(now) / static_cast<double>(full)));

        long long seconds = 0;
        if (discharging) {
            // The kernel estimate is in seconds, so 7200 becomes 120; otherwise now over rate is
            // hours, e.g. 30000000 / 15000000 = 2 hours, which minutes turns into 120.
            if (value(s->timeToEmpty, seconds) && seconds > 0)
                p.timeToEmpty = static_cast<std::int32_t>(seconds / 60);
            else if (haveRate && rate > 0)
                p.timeToEmpty = minutes(static_cast<double>(now) / static_cast<double>(rate));
        } else if (charging) {
            // Requiring full > now keeps a full or overfull battery from producing a zero or
            // negative remaining time.
            if (value(s->timeToFull, seconds) && seconds > 0)
                p.timeToFullCharge = static_cast<std::int32_t>(seconds / 60);
            else if (haveRate && rate > 0 && full > now)
                p.timeToFullCharge = minutes(static_cast<double>(full - now) / static_cast<double>(rate));
        }
        list.push_back(p);
    }
    return list;
}

bool LinuxPowerSources::externalPowerAdapterAttached() {
    // Refreshes only on an empty map, so a supply added after the last powerSources call is seen
    // only after that call runs again.
    if (supplies_.empty()) refresh();
    for (auto& [name, s] : supplies_) {
        // Mains and any type starting with USB count as adapters; an adapter counts only when its
        // online value is exactly 1.
        if (s->type != "Mains" && s->type.rfind("USB", 0) != 0) continue;
        long long online = 0;
        if (value(s->online, online) && online == 1) return true;
    }
    return false;
}

}  // namespace skelv::platform
