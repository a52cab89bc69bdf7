#pragma once
// A socket that records what the service asks of it; tests play the network's part
// by calling the delegate callbacks themselves.

#include <memory>
#include <vector>

#include "core/KeyedArchive.hpp"
#include "service/ServiceSocket.hpp"

namespace skelv::test {

class FakeServiceSocket : public ServiceSocket {
public:
    explicit FakeServiceSocket(ServiceURLRequest r) : request(std::move(r)) {}
    void setDelegate(ServiceSocketDelegate* d) override { delegate = d; }
    void open() override { ++openCalls; }
    void send(const Data& data) override { sent.push_back(data); }
    void close() override { ++closeCalls; }

    /// The i-th sent message, decoded.
    Dictionary sentMessage(std::size_t i) const {
        std::optional<Value> v = decodeKeyedArchive(sent.at(i));
        return v && v->isDictionary() ? *v->dictionary() : Dictionary();
    }

    ServiceURLRequest request;
    ServiceSocketDelegate* delegate = nullptr;
    int openCalls = 0;
    int closeCalls = 0;
    std::vector<Data> sent;
};

/// A factory that keeps every socket it made.
struct FakeSocketFactory {
    std::vector<std::shared_ptr<FakeServiceSocket>> made;
    ServiceSocketFactory factory() {
        return [this](const ServiceURLRequest& r) {
            auto s = std::make_shared<FakeServiceSocket>(r);
            made.push_back(s);
            return s;
        };
    }
    FakeServiceSocket& last() { return *made.back(); }
};

}  // namespace skelv::test
