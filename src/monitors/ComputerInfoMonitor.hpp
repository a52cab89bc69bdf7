#pragma once
// The facts that identify the machine, under "kSkelvComputerInfo".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitors/ComputerFactsSource.hpp"
#include "monitors/DataMonitor.hpp"

namespace skelv {

class ComputerInfoMonitor : public DataMonitor {
public:
    explicit ComputerInfoMonitor(std::shared_ptr<ComputerFactsSource> source);

    std::optional<Dictionary> getData(float interval) override;
    std::vector<Alert> getAlerts() override { return {}; }

    void getStaticInfo();
    void getOSVersion();
    static std::string getModel();
    void getHostName();
    void getStartupDisk();
    double getTimeSinceBoot() const;
    Dictionary getGPUInfo();

    static std::string outputFromTask(const std::string& path, const std::vector<std::string>& arguments);

private:
    std::shared_ptr<ComputerFactsSource> source_;
    std::string OSType_;
    std::string OSXVersion_;
    std::string OSXName_;
    std::string model_;
    std::string cpuBrand_;
    std::uint64_t physicalMemory_ = 0;
    double bootTime_ = 0;
    std::optional<std::string> serial_;
    std::optional<std::string> hostname_;
    std::string startupDisk_;
    std::optional<Dictionary> gpuInfos_;
};

/// Release name of a macOS 10.x version by its minor number ("Unknown" outside 1..11).
std::string OSXReleaseName(int minor);

/// Bytes of a graphics-memory text such as "1536 MB" or "2 GB": a second word
/// starting with "M" means MiB, anything else GiB.
std::uint64_t vramSizeFromText(const std::string& text);

}  // namespace skelv
