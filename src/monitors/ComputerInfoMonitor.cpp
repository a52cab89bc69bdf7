/*
 * Gathers facts about the machine once, at construction, and reports them together with the uptime
 * under "kSkelvComputerInfo". Facts come from the ComputerFactsSource, sysctl reads, machine
 * identity, and the CPU and memory monitors' static helpers. A missing source leaves those fields
 * empty or zero. GPU details are read on the first getData call and cached; getStaticInfo clears
 * that cache so the next call reads them again.
 */
#include "monitors/ComputerInfoMonitor.hpp"

#include <cstdlib>
#include <sstream>

#include "monitors/CpuMonitor.hpp"
#include "monitors/DictionaryBuilder.hpp"
#include "monitors/MachineIdentity.hpp"
#include "monitors/MemoryMonitor.hpp"
#include "monitors/RvSysCtl.hpp"
#include "monitors/Task.hpp"

namespace skelv {

// For example, a minor of 6 gives "Snow Leopard", while 0 or 12 gives "Unknown".
std::string OSXReleaseName(int minor) {
    switch (minor) {
        case 1:
            return "Cheetah";
        case 2:
            return "Jaguar";
        case 3:
            return "Panther";
        case 4:
            return "Tiger";
        case 5:
            return "Leopard";
        case 6:
            return "Snow Leopard";
        case 7:
            return "Lion";
        case 8:
            return "Mountain Lion";
        case 9:
            return "Mavericks";
        case 10:
            return "Yosemite";
        case 11:
            return "El Capitan";
        default:
            return "Unknown";
    }
}

// For example, "1536 MB" gives 1536 × 1048576 = 1610612736 bytes, and "2 GB" gives 2 × 1073741824
// = 2147483648. A lone "4" counts as GiB, and empty text gives 0.
std::uint64_t vramSizeFromText(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return 0;
    const std::int64_t n = std::strtoll(words[0].c_str(), nullptr, 10);
    const bool mebibytes = words.size() >= 2 && words[1].starts_with("M");
    return static_cast<std::uint64_t>(n) * (mebibytes ? 1048576ULL : 1073741824ULL);
}

ComputerInfoMonitor::ComputerInfoMonitor(std::shared_ptr<ComputerFactsSource> source)
    : source_(std::move(source)) {
    // Static facts are read here, so getData can be called right away.
    getStaticInfo();
}

void ComputerInfoMonitor::getStaticInfo() {
    getOSVersion();
    model_ = getModel();
    cpuBrand_ = CpuMonitor::cpuBrandString();
    physicalMemory_ = MemoryMonitor::physicalRam();
    bootTime_ = source_ ? source_->bootTime() : 0;
    serial_ = SystemSerialNumber();
    getHostName();
    getStartupDisk();
    // Clearing the cache makes the next getData query the GPU again.
    gpuInfos_.reset();
}

void ComputerInfoMonitor::getOSVersion() {
    if (!source_) return;
    auto v = source_->osVersion();
    OSType_ = std::move(v.type);
    OSXVersion_ = std::move(v.version);
    OSXName_ = std::move(v.name);
}

std::string ComputerInfoMonitor::getModel() {
    return machineModelIdentifier();
}

void ComputerInfoMonitor::getHostName() {
    // On a failed read the host name is reported as an empty string.
    if (!RvSysCtl_Read_NSString("kern.hostname", &hostname_)) hostname_.reset();
}

void ComputerInfoMonitor::getStartupDisk() {
    startupDisk_ = source_ ? source_->startupDisk() : "";
}

// With no source, both now and bootTime_ are 0, so the result is 0.
double ComputerInfoMonitor::getTimeSinceBoot() const {
    return (source_ ? source_->now() : 0) - bootTime_;
}

Dictionary ComputerInfoMonitor::getGPUInfo() {
    GPUInfo gpu;
    if (source_) gpu = source_->gpuInfo();
    // A missing model or resolution becomes "" rather than null, since null entries are dropped
    // from a{sv} dictionaries.
    return Dictionary{{"model", Value(gpu.model.value_or(""))},
                      {"vramSize", Value(gpu.vramSize)},
                      {"screenResolution", Value(gpu.screenResolution.value_or(""))}};
}

std::string ComputerInfoMonitor::outputFromTask(const std::string& path,
                                                const std::vector<std::string>& arguments) {
    // The qualified name calls the free function instead of recursing into this static member.
    return skelv::outputFromTask(path, arguments);
}

// The "bootTime" key holds the elapsed seconds, recomputed on every call, while the other fields
// are cached values.
std::optional<Dictionary> ComputerInfoMonitor::getData(float) {
    if (!gpuInfos_) gpuInfos_ = getGPUInfo();
    return entry("kSkelvComputerInfo", DictionaryBuilder(11)
                                           .add("OSVersion", Value(OSXVersion_))
                                           .add("OSType", Value(OSType_))
                                           .add("OSName", Value(OSXName_))
                                           .add("CPUBrand", Value(cpuBrand_))
                                           .add("physicalMemory", Value(physicalMemory_))
                                           .add("serial", Value(serial_.value_or("")))
                                           .add("hostname", Value(hostname_.value_or("")))
                                           .add("startupDisk", Value(startupDisk_))
                                           .add("bootTime", Value(getTimeSinceBoot()))
                                           .add("model", Value(model_))
                                           .add("GPU", Value(*gpuInfos_))
                                           .take());
}

}  // namespace skelv
