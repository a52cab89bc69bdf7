#pragma once
// Kernel values by name. Every reader returns true when the value was read;
// on failure the output is left as the caller set it (strings become nothing).
// The requested width must hold the kernel value: a wider value fails, a
// narrower one fills only the leading bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace skelv {

struct RvTimeval {
    std::int64_t tv_sec = 0;
    std::int64_t tv_usec = 0;
};

struct RvVmtotal {
    std::int16_t t_rq = 0, t_dw = 0, t_pw = 0, t_sl = 0, t_sw = 0;
    std::int16_t pad_ = 0;
    std::int32_t t_vm = 0, t_avm = 0, t_rm = 0, t_arm = 0, t_vmshr = 0, t_avmshr = 0, t_rmshr = 0,
                 t_armshr = 0, t_free = 0;
};

struct RvXswUsage {
    std::uint64_t xsu_total = 0;
    std::uint64_t xsu_avail = 0;
    std::uint64_t xsu_used = 0;
    std::uint32_t xsu_pagesize = 0;
    std::uint32_t xsu_encrypted = 0;
};

static_assert(sizeof(RvTimeval) == 16);
static_assert(sizeof(RvVmtotal) == 48);
static_assert(sizeof(RvXswUsage) == 32);

/// Readers that only hold a place: they read nothing.
struct RvClockinfo {};
struct RvProc {};
struct RvVnode {};
struct RvLoadavg {};

bool RvSysCtl_Read_Int32(std::string_view name, std::int32_t* value);
bool RvSysCtl_Read_UnsignedInt32(std::string_view name, std::uint32_t* value);
bool RvSysCtl_Read_Int64(std::string_view name, std::int64_t* value);
bool RvSysCtl_Read_UnsignedInt64(std::string_view name, std::uint64_t* value);
bool RvSysCtl_Read_Float(std::string_view name, float* value);
bool RvSysCtl_Read_Double(std::string_view name, double* value);
bool RvSysCtl_Read_StructTimeval(std::string_view name, RvTimeval* value);
bool RvSysCtl_Read_StructVmtotal(std::string_view name, RvVmtotal* value);
bool RvSysCtl_Read_StructXsw_usage(std::string_view name, RvXswUsage* value);
bool RvSysCtl_Read_NSString(std::string_view name, std::optional<std::string>* value);
bool RvSysCtl_Read_NSString_MIB(std::span<const int> mib, std::optional<std::string>* value);

bool RvSysCtl_Read_StructClockinfo(std::string_view name, RvClockinfo* value);
bool RvSysCtl_Read_StructProc(std::string_view name, RvProc* value);
bool RvSysCtl_Read_StructVnode(std::string_view name, RvVnode* value);
bool RvSysCtl_Read_Dev_t(std::string_view name, std::uint64_t* value);
bool RvSysCtl_Read_StructLoadavg(std::string_view name, RvLoadavg* value);

}  // namespace skelv
