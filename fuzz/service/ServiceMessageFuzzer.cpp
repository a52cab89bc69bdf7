// Server messages into a logged-in viewer connection: decoding, the envelope and
// every handler, with the roster alive so that joins, pushes and leaves meet.

#include <cstddef>
#include <cstdint>

#include "core/Log.hpp"
#include "service/SkelvService.hpp"

namespace {

struct NullSocket : skelv::ServiceSocket {
    void setDelegate(skelv::ServiceSocketDelegate*) override {}
    void open() override {}
    void send(const skelv::Data&) override {}
    void close() override {}
};

struct Reader : skelv::SkelvServiceDelegate {
    void hasNewAlert(skelv::SkelvService&, const skelv::Alert& alert,
                     const skelv::SkelvMonitorClientRef& c) override {
        sink += alert.priority() + (c && c->worstAlert() ? 1 : 0);
    }
    std::size_t sink = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        skelv::log::setSink([](skelv::log::Level, std::string_view) {});
        return true;
    }();
    (void)quiet;
    auto socket = std::make_shared<NullSocket>();
    skelv::SkelvService service([&](const skelv::ServiceURLRequest&) { return socket; });
    Reader reader;
    service.setDelegate(&reader);
    service.connectAsViewer(skelv::ServiceURLRequest{"ws://127.0.0.1:1", {}, 60}, "e", "p");
    service.didOpen(*socket);
    service.didReceiveMessage(*socket, skelv::SkelvService::archivedMessage("login:success", {}), false);
    skelv::Data message(data, data + size);
    // Twice: the second time the roster already knows what the first one added.
    service.didReceiveMessage(*socket, message, false);
    service.didReceiveMessage(*socket, message, false);
    return 0;
}
